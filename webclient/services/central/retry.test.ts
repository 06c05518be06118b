import { describe, expect, it } from "vitest";
import { harnessForFile } from "./test/bridge";
import { SimScope } from "../../../tools/central-simulator/control";
import { httpDate } from "../../../tools/central-simulator/server";
import { centralFetch } from "./transport";
import { nextRunDelay, parseHttpDate, retryAfterMs, retryPolicy, type Clock } from "./retry";

const NOW = Date.UTC(2026, 11, 13, 12, 0, 0);

/** A clock at NOW whose random numbers come from the given list (then 0). */
function clock(...randoms: number[]): Clock {
  return { agora: () => NOW, aleatorio: () => randoms.shift() ?? 0 };
}

const headers = (h: Record<string, string>) => new Headers(h);
const almostOne = 1 - Number.EPSILON;

describe("retryPolicy", () => {
  it.each([
    [0, 2_000, 3_999],
    [1, 2_000, 3_999],
    [2, 4_000, 7_999],
    [7, 128_000, 255_999],
    [8, 150_000, 299_999],
    [40, 150_000, 299_999],
  ])("after failure %i waits from %i to %i ms", (n, low, high) => {
    expect(retryPolicy(n, clock(0)) - NOW).toBe(low);
    expect(retryPolicy(n, clock(almostOne)) - NOW).toBe(high);
  });

  it("raises the wait to a Retry-After plus up to 15 s", () => {
    const after120 = headers({ "Retry-After": "120" });
    expect(retryPolicy(2, clock(0, 0), after120) - NOW).toBe(120_000);
    expect(retryPolicy(2, clock(almostOne, almostOne), after120) - NOW).toBe(134_999);
    const after5 = headers({ "Retry-After": "5" });
    expect(retryPolicy(2, clock(0, 0), after5) - NOW).toBe(5_000);
    expect(retryPolicy(2, clock(almostOne, almostOne), after5) - NOW).toBe(19_999);
  });

  it("ignores unusable Retry-After values and never passes the largest date", () => {
    for (const value of ["99999999999999999999", "", "   ", "amanhã", "Sun, 31 Apr 2026 08:00:00 GMT"]) {
      expect(retryAfterMs(headers({ "Retry-After": value }), NOW)).toBeUndefined();
    }
    expect(retryAfterMs(headers({ "Retry-After": String(9e12) }), NOW)).toBeUndefined();
    const farClock: Clock = { agora: () => 8.64e15 - 10, aleatorio: () => 0.5 };
    expect(retryPolicy(3, farClock)).toBe(8.64e15);
  });

  it("measures a Retry-After date against the reply's Date header, not the local clock", () => {
    const serverNow = NOW - 3_600_000;
    const h = headers({ Date: httpDate(serverNow), "Retry-After": httpDate(serverNow + 30_000) });
    expect(retryAfterMs(h, NOW)).toBe(30_000);
    expect(retryAfterMs(headers({ Date: "lixo", "Retry-After": httpDate(NOW + 30_000) }), NOW)).toBe(30_000);
    expect(retryAfterMs(headers({ "Retry-After": httpDate(NOW - 30_000) }), NOW)).toBe(0);
  });
});

describe("Retry-After is capped at one hour", () => {
  const HOUR = 3_600_000;
  it.each([
    ["3000 seconds", { "Retry-After": "3000" }, 3_000_000],
    ["3599 seconds", { "Retry-After": "3599" }, 3_599_000],
    ["3600 seconds", { "Retry-After": "3600" }, HOUR],
    ["3601 seconds", { "Retry-After": "3601" }, HOUR],
    ["99999999 seconds", { "Retry-After": "99999999" }, HOUR],
    [
      "a date 59 minutes after the reply's Date",
      { Date: httpDate(NOW), "Retry-After": httpDate(NOW + 59 * 60_000) },
      59 * 60_000,
    ],
    ["a date two hours ahead", { "Retry-After": httpDate(NOW + 2 * HOUR) }, HOUR],
    ["a date in year 9999", { "Retry-After": "Fri, 31 Dec 9999 23:59:59 GMT" }, HOUR],
    [
      "an RFC 850 date a day after the reply's Date",
      { Date: httpDate(NOW), "Retry-After": "Monday, 14-Dec-26 12:00:00 GMT" },
      HOUR,
    ],
    ["an asctime date a year ahead", { "Retry-After": "Tue Dec 14 12:00:00 2027" }, HOUR],
  ])("%s", (_name, h, wait) => {
    expect(retryAfterMs(headers(h), NOW)).toBe(wait);
    // the jitter never carries the next attempt past the hour either
    const next = retryPolicy(8, clock(almostOne, almostOne), headers(h)) - NOW;
    expect(next).toBe(Math.min(wait + 14_999, HOUR));
  });
});

describe("parseHttpDate", () => {
  const ref = Date.UTC(2026, 0, 1);
  const expected = Date.UTC(1994, 10, 6, 8, 49, 37);
  it.each([
    ["Sun, 06 Nov 1994 08:49:37 GMT", expected],
    ["Sunday, 06-Nov-94 08:49:37 GMT", expected],
    ["Sun Nov  6 08:49:37 1994", expected],
    ["Sun, 06 Nov 1994 08:49:60 GMT", expected + 23_000],
    ["Thu, 31 Dec 1998 23:59:60 GMT", Date.UTC(1999, 0, 1)],
    ["Mon, 06 Nov 1994 08:49:37 GMT", undefined],
    ["Sat, 31 Apr 2026 08:00:00 GMT", undefined],
    ["Sun, 06 Nov 1994 24:00:00 GMT", undefined],
    ["Sun, 06 Nov 1994 08:60:00 GMT", undefined],
    ["Sun, 06 Nov 1994 08:49:61 GMT", undefined],
    ["Sun, 06 Xyz 1994 08:49:37 GMT", undefined],
    ["sun, 06 Nov 1994 08:49:37 GMT", undefined],
    ["Sun, 06 Nov 1994 08:49:37 UTC", undefined],
    [" Sun, 06 Nov 1994 08:49:37 GMT", undefined],
    ["Sun Nov 6 08:49:37 1994", undefined],
    ["", undefined],
  ])("%j", (text, result) => {
    expect(parseHttpDate(text, ref)).toBe(result);
  });

  it("takes a two-digit year within fifty years of the reference", () => {
    const ref2026 = Date.UTC(2026, 0, 1);
    expect(parseHttpDate("Wednesday, 01-Jan-70 00:00:00 GMT", ref2026)).toBe(Date.UTC(2070, 0, 1));
    expect(parseHttpDate("Tuesday, 01-Jan-80 00:00:00 GMT", ref2026)).toBe(Date.UTC(1980, 0, 1));
    expect(parseHttpDate("Thursday, 01-Jan-70 00:00:00 GMT", ref2026)).toBeUndefined();
  });
});

describe("nextRunDelay", () => {
  it("waits for a scheduled retry, capped for the timer, else 5 to 25 s", () => {
    expect(nextRunDelay(clock(), NOW + 600_000)).toBe(600_000);
    expect(nextRunDelay(clock(), NOW + 1e13)).toBe(2_147_483_647);
    expect(nextRunDelay(clock(0), NOW - 1)).toBe(5_000);
    expect(nextRunDelay(clock(almostOne), null)).toBe(24_999);
  });
});

describe("Retry-After from the central service over the HTTP bridge", () => {
  harnessForFile();

  it("schedules a 503 with Retry-After 120 no earlier than 120 s later", async () => {
    const sim = new SimScope();
    await sim.addRules({ path: "/salvarRespostasCorrecao", status: 503, headers: { "Retry-After": "120" }, body: {} });
    const res = await centralFetch(`${sim.baseUrl()}/salvarRespostasCorrecao`, {
      method: "POST",
      body: "{}",
      redirect: "manual",
    });
    expect(res.status).toBe(503);
    const at = retryPolicy(1, clock(almostOne, 0), res.headers);
    expect(at - NOW).toBe(120_000);
  });

  it("honours a Retry-After date against a central clock one hour behind", async () => {
    const sim = new SimScope();
    await sim.setClockOffset(-3_600_000);
    const serverNow = Date.now() - 3_600_000;
    await sim.addRules({
      path: "/health",
      status: 429,
      date: httpDate(serverNow),
      headers: { "Retry-After": httpDate(serverNow + 30_000) },
      body: {},
    });
    const res = await centralFetch(`${sim.baseUrl()}/health`);
    const local = Date.now();
    const at = retryPolicy(2, { agora: () => local, aleatorio: () => 0 }, res.headers);
    expect(at - local).toBeGreaterThanOrEqual(30_000);
    expect(at - local).toBeLessThan(31_000);
  });
});
