// The SQL bridge bindings against the real native core (headless harness).
import { statSync } from "node:fs";
import { afterEach, describe, expect, it } from "vitest";
import { installHarnessBridge, startHarness, type Harness } from "../../test/harness";
import { invoke } from "./core";
import { Database } from "./sql";

let harness: Harness | undefined;
let uninstall: (() => void) | undefined;
afterEach(async () => {
  uninstall?.();
  await harness?.stop();
  harness = undefined;
});

async function openNative(): Promise<string> {
  harness = await startHarness();
  uninstall = installHarnessBridge(harness);
  const storage = await invoke<{ databasePath: string }>("open_native_database");
  return storage.databasePath;
}

describe("SQL bridge bindings", () => {
  it("run plain statements on the natively registered database", async () => {
    const path = await openNative();
    expect(statSync(path).mode & 0o777).toBe(0o600);
    const db = await Database.load(`sqlite:${path}`);
    expect(db.path).toBe(`sqlite:${path}`);

    await db.execute("CREATE TABLE notas (id INTEGER PRIMARY KEY, questao TEXT, valor REAL)");
    const inserted = await db.execute("INSERT INTO notas (questao, valor) VALUES (?, ?), (?, ?)", [
      "Q1",
      2.5,
      "Q2",
      null,
    ]);
    expect(inserted).toEqual({ rowsAffected: 2, lastInsertId: 2 });
    const rows = await db.select<Record<string, unknown>[]>(
      "SELECT valor, questao FROM notas WHERE id >= ? ORDER BY id",
      [1],
    );
    expect(rows).toEqual([
      { valor: 2.5, questao: "Q1" },
      { valor: null, questao: "Q2" },
    ]);
    expect(Object.keys(rows[0])).toEqual(["valor", "questao"]);
    await expect(db.select("SELECT * FROM ausente")).rejects.toBe(
      "error returned from database: (code: 1) no such table: ausente",
    );
    expect(await db.close()).toBe(true);
    // Still usable: connections are opened again on demand.
    expect(await db.select("SELECT count(*) AS n FROM notas")).toEqual([{ n: 2 }]);
  });

  it("refuse a database the native core did not open", async () => {
    const path = await openNative();
    await expect(Database.load(`sqlite:${path}.outro`)).rejects.toMatch(/não aberto pelo núcleo nativo/);
    await expect(Database.get("sqlite:/tmp/qualquer.sqlite").execute("CREATE TABLE x (a)")).rejects.toMatch(
      /não aberto pelo núcleo nativo/,
    );
    await expect(harness!.invoke("plugin:sql|load", { db: `sqlite:${path}` }, "outra")).rejects.toMatch(/not allowed/);
  });
});
