import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { failureOf, run, startStation, type Station } from "./test/station";
import { normalise, readSchema } from "./test/introspect";
import {
  EXPECTED_INDEXES,
  EXPECTED_MIGRATION_NAMES,
  EXPECTED_TABLES,
  EXPECTED_TRIGGERS,
  EXPECTED_VIEWS,
} from "./test/expectedSchema";
import type { DatabaseHandle } from "./types";

describe("first start on an empty folder", () => {
  let station: Station;
  let db: DatabaseHandle;
  let databasePath: string;
  let migrations: Array<{ version: number; name: string; applied_at: string }>;

  beforeAll(async () => {
    station = await startStation();
    db = await station.layer.initDatabase();
    ({ databasePath } = await station.harness.invoke<{ databasePath: string }>("open_native_database"));
    migrations = await db.select("SELECT version, name, applied_at FROM _migrations ORDER BY version");
  });
  afterAll(() => station?.stop());

  it("creates mirtande.sqlite in WAL mode with the 27 migrations, each in its own transaction", async () => {
    expect(databasePath).toMatch(/mirtande\.sqlite$/);
    expect(existsSync(databasePath)).toBe(true);
    expect(await db.select("PRAGMA journal_mode;")).toEqual([{ journal_mode: "wal" }]);
    expect(migrations.map((m) => [m.version, m.name])).toEqual(EXPECTED_MIGRATION_NAMES.map((n, i) => [i + 1, n]));
    for (const m of migrations) expect(m.applied_at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    // One guarded transaction per migration, nothing else written natively.
    expect(station.calls.filter((c) => c === "execute_sqlite_transaction")).toHaveLength(27);
    expect(await db.select("SELECT id, versao FROM controle_distribuicao")).toEqual([{ id: "especial", versao: 0 }]);
  });

  it("has exactly the tables, columns, keys, indexes, triggers and view of the schema", async () => {
    const shape = await readSchema(db.select.bind(db));
    expect(shape.tables).toEqual(normalise(EXPECTED_TABLES));
    expect(shape.indexes).toEqual(EXPECTED_INDEXES);
    expect(shape.triggers).toEqual(EXPECTED_TRIGGERS);
    expect(shape.views).toEqual(EXPECTED_VIEWS);
    expect([Object.keys(shape.tables).length, Object.keys(shape.views).length]).toEqual([32, 1]);
    expect([Object.keys(shape.triggers).length, Object.keys(shape.indexes).length]).toEqual([18, 23]);
    expect(await db.select("PRAGMA foreign_key_check;")).toEqual([]);
  });

  it("migrated on connections that cannot reach beyond the database", async () => {
    // Every connection of the pool and of the guarded transactions carries the
    // reach guard from its creation, so the 27 migrations above ran under it.
    const elsewhere = `${databasePath}.copia`;
    expect(await failureOf(db.execute("PRAGMA journal_mode = DELETE;"))).toBe(
      "Instrução SQLite recusada: PRAGMA journal_mode não pode ser alterado nesta conexão.",
    );
    expect(await failureOf(run(db, `ATTACH DATABASE '${elsewhere}' AS copia`))).toMatch(
      /^Instrução SQLite recusada: ATTACH e VACUUM INTO/,
    );
    expect(await failureOf(db.execute(`VACUUM INTO '${elsewhere}'`))).toMatch(/^Instrução SQLite recusada/);
    expect(existsSync(elsewhere)).toBe(false);
    expect(await db.select("PRAGMA journal_mode;")).toEqual([{ journal_mode: "wal" }]);
  });

  it("applies nothing at the next start", async () => {
    const configHome = station.harness.configHome;
    await station.stop();
    station = await startStation(configHome);
    const again = await station.layer.initDatabase();
    expect(await station.layer.runMigrations(again)).toEqual([]);
    expect(await again.select("SELECT version, name, applied_at FROM _migrations ORDER BY version")).toEqual(
      migrations,
    );
    expect(station.calls).not.toContain("execute_sqlite_transaction");
  });
});
