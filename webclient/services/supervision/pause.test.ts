// The pause store: memory and local storage, clock-back shortening, invalid
// records removed, storage failures ignored.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { clearPauseMemory, extendPause, pauseError, pauseKey, readPause, setPauseClock } from "./pause";

class MemoryStorage {
  items = new Map<string, string>();
  failWrites = false;
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    if (this.failWrites) throw new DOMException("full", "QuotaExceededError");
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

let storage: MemoryStorage;
let now = 1_800_000_000_000;
const key = pauseKey("https://central.test/api");
const userKey = pauseKey("https://central.test/api", "7");

beforeEach(() => {
  storage = new MemoryStorage();
  (globalThis as { localStorage?: unknown }).localStorage = storage;
  now = 1_800_000_000_000;
  setPauseClock(() => now);
  clearPauseMemory();
});

afterEach(() => {
  delete (globalThis as { localStorage?: unknown }).localStorage;
  setPauseClock(null);
});

describe("pause store", () => {
  it("keys the per-server and per-user pauses", () => {
    expect(key).toBe("mirtandex.painel.pausa.https://central.test/api");
    expect(userKey).toBe("mirtandex.painel.pausa.https://central.test/api#usuario:7");
  });

  it("extends, survives a restart through local storage and ends on time", () => {
    expect(extendPause(userKey, now + 120_000, "7")).toBe(now + 120_000);
    expect(JSON.parse(storage.getItem(userKey)!)).toEqual({ ate: now + 120_000, concedidoEm: now, usuario: "7" });
    expect(extendPause(userKey, now + 5_000, "7")).toBe(now + 120_000);
    clearPauseMemory();
    expect(readPause(userKey, "7")).toBe(now + 120_000);
    expect(readPause(key)).toBe(0);
    now += 120_000;
    expect(readPause(userKey, "7")).toBe(0);
    expect(storage.getItem(userKey)).toBeNull();
  });

  it("a clock set back never lengthens a pause; set forward ends it early", () => {
    storage.setItem(key, JSON.stringify({ ate: now + 60_000, concedidoEm: now }));
    now -= 3_600_000;
    expect(readPause(key)).toBe(now + 60_000);
    expect(JSON.parse(storage.getItem(key)!)).toEqual({ ate: now + 60_000, concedidoEm: now });
    now += 3_600_000 + 61_000;
    expect(readPause(key)).toBe(0);
  });

  it.each([
    ["not JSON", "{"],
    ["a list", "[1,2]"],
    ["ate before concedidoEm", JSON.stringify({ ate: 5, concedidoEm: 10 })],
    ["a fractional time", JSON.stringify({ ate: 2_000_000.5, concedidoEm: 1_000_000 })],
    ["a negative grant time", JSON.stringify({ ate: 2_000_000, concedidoEm: -1 })],
    ["a user on the server key", JSON.stringify({ ate: 2_000_000, concedidoEm: 1_000_000, usuario: "7" })],
  ])("removes a stored record: %s", (_name, text) => {
    storage.setItem(key, text);
    expect(readPause(key)).toBe(0);
    expect(storage.getItem(key)).toBeNull();
  });

  it("removes a record of another user", () => {
    storage.setItem(userKey, JSON.stringify({ ate: 2_000_000, concedidoEm: 1_000_000, usuario: "8" }));
    expect(readPause(userKey, "7")).toBe(0);
    expect(storage.getItem(userKey)).toBeNull();
  });

  it("a storage that refuses writes leaves the in-memory pause in force", () => {
    storage.failWrites = true;
    expect(extendPause(key, now + 30_000)).toBe(now + 30_000);
    expect(readPause(key)).toBe(now + 30_000);
    delete (globalThis as { localStorage?: unknown }).localStorage;
    expect(readPause(key)).toBe(now + 30_000);
  });

  it("the pause error carries its end", () => {
    const e = pauseError(now + 90_000);
    expect(e.aguardarAte).toBe(now + 90_000);
    expect(e.message).toMatch(/^A central pediu uma pausa nas consultas\. Tente novamente após \d{2}:\d{2}:\d{2}\.$/);
  });
});
