// The central clock and the watermark on a real local database file, through
// the native core (headless harness) and the SQL bridge.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { failureOf, run, startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle } from "../../database/types";
import {
  CLOCK_MOVED_BACK,
  CLOCK_REFERENCE_INVALID,
  LOCAL_CLOCK_INVALID,
  centralNow,
  checkTimeWatermark,
  timeWatermarkOp,
} from "./clock";

let station: Station;
let db: DatabaseHandle;

beforeAll(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
});

afterAll(() => station?.stop());

beforeEach(() => run(db, "DELETE FROM configuracoes_locais;"));

function setSetting(key: string, valor: string) {
  return db.transaction([
    {
      query: "INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES (?, ?, ?)",
      bindValues: [key, valor, "2026-01-01T00:00:00.000Z"],
    },
  ]);
}

async function watermark(): Promise<{ valor: string; atualizado_em: string } | undefined> {
  const rows = await db.select<{ valor: string; atualizado_em: string }>(
    "SELECT valor, atualizado_em FROM configuracoes_locais WHERE chave = 'ultimo_instante_visto'",
  );
  return rows[0];
}

describe("centralNow", () => {
  it("is the local time without a reference and the shifted central time with one", async () => {
    expect(await centralNow(db, 2_000)).toBe(2_000);
    await setSetting("referencia_relogio_central", JSON.stringify({ central: 1000, local: 500 }));
    expect(await centralNow(db, 2_000)).toBe(2_500);
  });

  it.each([
    ['{"central":"1000","local":500}', CLOCK_REFERENCE_INVALID],
    ['{"central":1000}', CLOCK_REFERENCE_INVALID],
    ["não é json", CLOCK_REFERENCE_INVALID],
    ['{"central":8.64e15,"local":-1e15}', CLOCK_REFERENCE_INVALID],
  ])("refuses the reference %s", async (valor, message) => {
    await setSetting("referencia_relogio_central", valor);
    expect(await failureOf(centralNow(db, 2_000))).toBe(message);
  });

  it("refuses a local time that is not a finite number", async () => {
    expect(await failureOf(centralNow(db, Number.NaN))).toBe(LOCAL_CLOCK_INVALID);
  });
});

describe("time watermark", () => {
  it("passes any finite time without a row and returns the later of the two", async () => {
    expect(await checkTimeWatermark(db, 10)).toBe(10);
    await setSetting("ultimo_instante_visto", "5000");
    expect(await checkTimeWatermark(db, 6000)).toBe(6000);
    expect(await checkTimeWatermark(db, 4000, false)).toBe(5000);
    expect(await failureOf(checkTimeWatermark(db, 4000))).toBe(CLOCK_MOVED_BACK);
    expect(await failureOf(checkTimeWatermark(db, Number.POSITIVE_INFINITY, false))).toBe(CLOCK_MOVED_BACK);
  });

  it.each(["abc", "   "])("refuses a stored %j even when not strict", async (valor) => {
    await setSetting("ultimo_instante_visto", valor);
    expect(await failureOf(checkTimeWatermark(db, 1, false))).toBe(CLOCK_MOVED_BACK);
  });

  it("never moves back unless forced, and fails the transaction that tries", async () => {
    const t = Date.UTC(2026, 11, 13, 12, 0, 0);
    await db.transaction([timeWatermarkOp(t)]);
    expect(await watermark()).toEqual({ valor: String(t), atualizado_em: new Date(t).toISOString() });

    await setSetting("marcador", "1");
    const failed = await failureOf(
      db.transaction([
        { query: "UPDATE configuracoes_locais SET valor = 'tocado' WHERE chave = 'marcador'" },
        timeWatermarkOp(t - 1),
      ]),
    );
    expect(failed).toMatch(/^Falha de concorrência na transação SQLite/);
    expect(await watermark()).toMatchObject({ valor: String(t) });
    expect((await db.select("SELECT valor FROM configuracoes_locais WHERE chave = 'marcador'"))[0]).toEqual({
      valor: "1",
    });

    await db.transaction([timeWatermarkOp(t - 60_000, true)]);
    expect(await watermark()).toMatchObject({ valor: String(t - 60_000) });
  });
});
