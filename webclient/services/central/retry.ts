// Retry policy of central requests, Retry-After, HTTP dates and the delay of
// the synchronisation timer.

export interface Clock {
  /** current epoch milliseconds */
  agora(): number;
  /** a random number in [0, 1) */
  aleatorio(): number;
}

export const systemClock: Clock = {
  agora: () => Date.now(),
  aleatorio: () => {
    const word = crypto.getRandomValues(new Uint32Array(1))[0];
    return word / 2 ** 32;
  },
};

/** The largest time a date can hold. */
export const MAX_DATE_MS = 8.64e15;
const BASE_MS = 4_000;
const CAP_MS = 300_000;
const RETRY_AFTER_JITTER_MS = 15_000;
/**
 * The longest wait a Retry-After may impose. One wrong header (from the central service or a proxy in between)
 * must not keep the grades on the station for longer than this.
 */
export const RETRY_AFTER_CAP_MS = 3_600_000;
const MAX_TIMER_MS = 2_147_483_647;

/** Anything with a case-insensitive `get`, such as the reply's Headers. */
export interface HeaderSource {
  get(name: string): string | null;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const MONTH = MONTHS.join("|");
const IMF_FIXDATE = new RegExp(`^(${DAYS.join("|")}), (\\d{2}) (${MONTH}) (\\d{4}) (\\d{2}):(\\d{2}):(\\d{2}) GMT$`);
const RFC_850 = new RegExp(
  `^(Sunday|Monday|Tuesday|Wednesday|Thursday|Friday|Saturday), (\\d{2})-(${MONTH})-(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2}) GMT$`,
);
const ASCTIME = new RegExp(`^(${DAYS.join("|")}) (${MONTH}) ( [1-9]|\\d{2}) (\\d{2}):(\\d{2}):(\\d{2}) (\\d{4})$`);

function utc(year: number, month: number, day: number, h: number, m: number, s: number): number {
  const d = new Date(0);
  d.setUTCFullYear(year, month, day);
  d.setUTCHours(h, m, s, 0);
  return d.getTime();
}

/** Epoch milliseconds of an HTTP date (IMF-fixdate, RFC 850 or asctime), or undefined. */
export function parseHttpDate(text: string | null | undefined, reference: number = Date.now()): number | undefined {
  if (!text) return undefined;
  let weekday: string, day: number, month: number, year: number, hh: number, mm: number, ss: number;
  let twoDigitYear = false;
  let m: RegExpExecArray | null;
  if ((m = IMF_FIXDATE.exec(text))) {
    [weekday, day, month, year] = [m[1], +m[2], MONTHS.indexOf(m[3]), +m[4]];
    [hh, mm, ss] = [+m[5], +m[6], +m[7]];
  } else if ((m = RFC_850.exec(text))) {
    [weekday, day, month, year] = [m[1], +m[2], MONTHS.indexOf(m[3]), +m[4]];
    [hh, mm, ss] = [+m[5], +m[6], +m[7]];
    twoDigitYear = true;
  } else if ((m = ASCTIME.exec(text))) {
    [weekday, month, day] = [m[1], MONTHS.indexOf(m[2]), +m[3].trim()];
    [hh, mm, ss, year] = [+m[4], +m[5], +m[6], +m[7]];
  } else {
    return undefined;
  }
  if (hh > 23 || mm > 59 || ss > 60) return undefined;
  const leap = ss === 60 ? 1_000 : 0;
  if (leap) ss = 59;
  if (twoDigitYear) {
    if (!Number.isFinite(reference)) return undefined;
    const refYear = new Date(reference).getUTCFullYear();
    year += Math.floor((refYear + 50) / 100) * 100;
    const limit = new Date(reference);
    limit.setUTCFullYear(refYear + 50);
    if (utc(year, month, day, hh, mm, ss) > limit.getTime()) year -= 100;
  }
  const at = utc(year, month, day, hh, mm, ss);
  const check = new Date(at);
  if (
    !Number.isFinite(at) ||
    check.getUTCFullYear() !== year ||
    check.getUTCMonth() !== month ||
    check.getUTCDate() !== day
  ) {
    return undefined;
  }
  if (DAYS[check.getUTCDay()] !== weekday.slice(0, 3)) return undefined;
  return at + leap;
}

/** The wait in milliseconds that a Retry-After header demands (at most one hour), or undefined. */
export function retryAfterMs(headers: HeaderSource | null | undefined, now: number): number | undefined {
  const value = headers?.get("Retry-After")?.trim();
  if (!value) return undefined;
  if (/^[0-9]+$/.test(value)) {
    const wait = Number(value) * 1_000;
    return Number.isSafeInteger(wait) && now + wait <= MAX_DATE_MS ? Math.min(wait, RETRY_AFTER_CAP_MS) : undefined;
  }
  const base = parseHttpDate(headers?.get("Date"), now) ?? now;
  const date = parseHttpDate(value, base);
  return date === undefined ? undefined : Math.min(Math.max(0, date - base), RETRY_AFTER_CAP_MS);
}

/** Epoch milliseconds at which the attempt after the n-th consecutive failure may start. */
export function retryPolicy(n: number, clock: Clock = systemClock, headers?: HeaderSource | null): number {
  const now = clock.agora();
  const k = Number.isFinite(n) ? Math.min(7, Math.max(0, Math.floor(n) - 1)) : 0;
  const base = Math.min(CAP_MS, BASE_MS * 2 ** k);
  let wait = base / 2 + Math.floor(clock.aleatorio() * (base / 2));
  if (headers) {
    const demanded = retryAfterMs(headers, now);
    if (demanded !== undefined) {
      const demandedWait = demanded + Math.floor(clock.aleatorio() * RETRY_AFTER_JITTER_MS);
      wait = Math.max(wait, Math.min(demandedWait, RETRY_AFTER_CAP_MS));
    }
  }
  return Math.min(now + wait, MAX_DATE_MS);
}

/** Delay before the synchronisation engine's next run. */
export function nextRunDelay(clock: Clock = systemClock, nextRetryAt?: number | null): number {
  const now = clock.agora();
  if (nextRetryAt !== undefined && nextRetryAt !== null && nextRetryAt > now) {
    return Math.min(nextRetryAt - now, MAX_TIMER_MS);
  }
  return 5_000 + Math.floor(clock.aleatorio() * 20_000);
}
