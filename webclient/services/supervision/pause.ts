// The pauses the central service asked for (429, or 503 with Retry-After):
// one process-wide in-memory map mirrored in the web view's local storage, so
// that every caller honours a pause at once and it survives a restart until it
// ends. Setting the clock back never lengthens a pause beyond what was granted;
// setting it forward ends it early. Local-storage failures are ignored.
import { PainelPauseError } from "./errors";

const PREFIX = "mirtandex.painel.pausa.";

interface PauseRecord {
  ate: number;
  concedidoEm: number;
  usuario?: string;
}

const memory = new Map<string, PauseRecord>();

let now: () => number = () => Date.now();

/** Test hook: the time source of the pause store (the real clock by default). */
export function setPauseClock(clock: (() => number) | null): void {
  now = clock ?? (() => Date.now());
}

/** Test hook: forgets every in-memory pause. */
export function clearPauseMemory(): void {
  memory.clear();
}

export function pauseKey(base: string, usuario?: string | null): string {
  return usuario === undefined || usuario === null ? PREFIX + base : `${PREFIX}${base}#usuario:${usuario}`;
}

function storage(): Storage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

function readStored(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeStored(key: string, record: PauseRecord): void {
  try {
    storage()?.setItem(key, JSON.stringify(record));
  } catch {
    // full or unavailable: the in-memory record still applies
  }
}

function removeStored(key: string): void {
  try {
    storage()?.removeItem(key);
  } catch {
    // ignored
  }
}

function validRecord(value: unknown, user: string | undefined): PauseRecord | undefined {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const r = value as Record<string, unknown>;
  if (!Number.isSafeInteger(r.ate) || !Number.isSafeInteger(r.concedidoEm)) return undefined;
  const ate = r.ate as number;
  const concedidoEm = r.concedidoEm as number;
  if (concedidoEm < 0 || ate < concedidoEm) return undefined;
  if (user === undefined ? "usuario" in r : r.usuario !== user) return undefined;
  return user === undefined ? { ate, concedidoEm } : { ate, concedidoEm, usuario: user };
}

/** Epoch ms at which the pause under `key` ends, or 0 when none is active. */
export function readPause(key: string, user?: string | null): number {
  const u = user ?? undefined;
  const t = now();
  let result = 0;
  const consider = (record: PauseRecord, store: (r: PauseRecord) => void): boolean => {
    const granted = record.ate - record.concedidoEm;
    const remaining = Math.min(record.ate - t, granted);
    if (remaining <= 0) return false;
    if (t < record.concedidoEm) store({ ...record, concedidoEm: t, ate: t + granted });
    result = Math.max(result, t + remaining);
    return true;
  };
  let active = false;
  const inMemory = memory.get(key);
  if (inMemory && consider(inMemory, (r) => memory.set(key, r))) active = true;
  const text = readStored(key);
  if (text !== null) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = undefined;
    }
    const stored = validRecord(parsed, u);
    if (!stored) removeStored(key);
    else if (consider(stored, (r) => writeStored(key, r))) active = true;
  }
  if (!active) {
    memory.delete(key);
    removeStored(key);
    return 0;
  }
  return result;
}

/** Extends the pause under `key` to at least `until`; returns its end. */
export function extendPause(key: string, until: number, user?: string | null): number {
  const end = Math.max(readPause(key, user), until);
  const record: PauseRecord = { ate: end, concedidoEm: now() };
  if (user !== undefined && user !== null) record.usuario = user;
  memory.set(key, record);
  writeStored(key, record);
  return end;
}

/** The local time of day of an epoch time, "HH:MM:SS". */
export function localTimeOfDay(ms: number): string {
  return new Date(ms).toLocaleTimeString("pt-BR", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

export function pauseError(end: number): PainelPauseError {
  return new PainelPauseError(
    `A central pediu uma pausa nas consultas. Tente novamente após ${localTimeOfDay(end)}.`,
    end,
  );
}
