import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { failureOf, run, startStation, type Station } from "./test/station";
import type { DatabaseHandle, SqlOperation } from "./types";

const CONCURRENCY = "Falha de concorrência na transação SQLite.";
const SLOW = {
  query: "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) SELECT count(*) FROM c",
};
const setting = (key: string): SqlOperation => ({
  query: "INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES (?, ?, ?)",
  bindValues: [key, "1", "2025-01-31T12:00:00.000Z"],
  expectedRowsAffected: 1,
});

describe("opening", () => {
  let station: Station | undefined;
  afterEach(async () => {
    await station?.stop();
    station = undefined;
  });

  it("shares one opening between concurrent callers and then answers the open handle", async () => {
    station = await startStation();
    const { initDatabase, getDatabase } = station.layer;
    const [a, b] = await Promise.all([initDatabase(), getDatabase()]);
    expect(a).toBe(b);
    expect(await initDatabase()).toBe(a);
    expect(station.calls.filter((c) => c === "open_native_database")).toHaveLength(1);
  });

  it("does not remember a failed opening", async () => {
    station = await startStation();
    let refuse = true;
    station.hook = (cmd, _args, forward) =>
      cmd === "open_native_database" && refuse ? Promise.reject("Caminho do banco recusado.") : forward();
    const { initDatabase } = station.layer;
    expect(await failureOf(initDatabase())).toBe("Caminho do banco recusado.");
    refuse = false;
    await expect(initDatabase()).resolves.toBeDefined();
  });

  it("refuses outside the desktop window", async () => {
    station = await startStation();
    const w = (globalThis as unknown as { window: Record<string, unknown> }).window;
    const internals = w.__MIRTANDEX_INTERNALS__;
    delete w.__MIRTANDEX_INTERNALS__;
    try {
      expect(await failureOf(station.layer.initDatabase())).toMatch(/runtime desktop/);
    } finally {
      w.__MIRTANDEX_INTERNALS__ = internals;
    }
    expect(station.calls).toEqual([]);
  });
});

describe("with an open database", () => {
  let station: Station;
  let db: DatabaseHandle;
  beforeAll(async () => {
    station = await startStation();
    db = await station.layer.initDatabase();
  });
  afterAll(() => station?.stop());
  afterEach(() => {
    station.hook = (_c, _a, forward) => forward();
    station.calls.length = 0;
  });

  const count = async (prefix: string) =>
    (
      await db.select<{ n: number }>("SELECT COUNT(*) AS n FROM configuracoes_locais WHERE chave LIKE ?", [
        `${prefix}%`,
      ])
    )[0].n;

  it.each(["ROLLBACK;", "   begin", "Commit transaction", "BEGIN IMMEDIATE;"])(
    "execute refuses the delimiter %j",
    async (sql) => {
      expect(await failureOf(db.execute(sql))).toBe(
        "Delimitadores SQLite isolados não são permitidos; use executeTransaction.",
      );
    },
  );

  it("execute passes other statements", async () => {
    expect(await db.select("SELECT 1 AS one")).toEqual([{ one: 1 }]);
    await expect(db.execute("CREATE TABLE IF NOT EXISTS beginning (x)")).resolves.toBeDefined();
  });

  it("passes native failures through as plain texts and writes nothing", async () => {
    const { executeTransaction } = station.layer;
    const failure = await failureOf(
      executeTransaction(db, [
        setting("nf:1"),
        { query: "UPDATE configuracoes_locais SET valor = 'x' WHERE chave = 'none'", expectedRowsAffected: 1 },
      ]),
    );
    expect(failure).toBe(CONCURRENCY);
    expect(await count("nf:")).toBe(0);
  });

  it("fails with the abort reason without calling the native side when already aborted", async () => {
    const controller = new AbortController();
    controller.abort("parado");
    await expect(station.layer.executeTransaction(db, [setting("pre:1")], { signal: controller.signal })).rejects.toBe(
      "parado",
    );
    await expect(db.transaction([setting("pre:1")], { signal: controller.signal })).rejects.toBe("parado");
    expect(station.calls).toEqual([]);
  });

  it("cancels a running transaction on abort and releases the id after the cancel was answered", async () => {
    const order: string[] = [];
    station.hook = async (cmd, _args, forward) => {
      order.push(`${cmd}:sent`);
      try {
        return await forward();
      } finally {
        order.push(`${cmd}:answered`);
      }
    };
    const controller = new AbortController();
    const pending = station.layer.executeTransaction(db, [setting("long:1"), SLOW], { signal: controller.signal });
    setTimeout(() => controller.abort(new Error("Operação interrompida")), 150);
    await expect(pending).rejects.toThrow("Operação interrompida");
    expect(await count("long:")).toBe(0);
    expect(order.filter((e) => e.startsWith("cancel"))).toEqual([
      "cancel_sqlite_operation:sent",
      "cancel_sqlite_operation:answered",
    ]);
    expect(order.indexOf("release_sqlite_operation:sent")).toBeGreaterThan(
      order.indexOf("cancel_sqlite_operation:answered"),
    );
    // The id was released: a later transaction runs.
    await station.layer.executeTransaction(db, [setting("long:2")], { signal: new AbortController().signal });
    expect(await count("long:")).toBe(1);
  });

  it("reports a committed transaction as committed when the abort arrives after the commit", async () => {
    for (const lateCommand of ["execute_sqlite_transaction", "release_sqlite_operation"]) {
      const controller = new AbortController();
      station.hook = async (cmd, _args, forward) => {
        const answer = await forward();
        if (cmd === lateCommand) controller.abort("tarde demais");
        return answer;
      };
      await expect(
        station.layer.executeTransaction(db, [setting(`late:${lateCommand}`)], { signal: controller.signal }),
      ).resolves.toBeUndefined();
    }
    expect(await count("late:")).toBe(2);
    expect(station.calls.filter((c) => c === "release_sqlite_operation")).toHaveLength(2);
  });

  it("reads and guards the distribution version", async () => {
    const { readDistributionVersion, distributionVersionGuard, executeTransaction } = station.layer;
    const v = await readDistributionVersion(db);
    expect(distributionVersionGuard(v)).toEqual({
      query: "UPDATE controle_distribuicao SET versao = ? WHERE id = ? AND versao = ?",
      bindValues: [v, "especial", v],
      expectedRowsAffected: 1,
    });
    await executeTransaction(db, [distributionVersionGuard(v)]);
    await executeTransaction(db, [distributionVersionGuard(v, true)]);
    expect(await readDistributionVersion(db)).toBe(v + 1);
    expect(await failureOf(executeTransaction(db, [distributionVersionGuard(v)]))).toBe(CONCURRENCY);
  });

  it("retries the distribution lock while another writer moves the counter, four attempts in all", async () => {
    const { readDistributionVersion, runWithDistributionLock } = station.layer;
    let intrusions = 0;
    const intrudeTimes = (n: number) => {
      intrusions = 0;
      station.hook = async (cmd, args, forward) => {
        if (cmd === "execute_sqlite_transaction" && intrusions < n) {
          intrusions++;
          await station.harness.invoke("execute_sqlite_transaction", {
            operations: [{ query: "UPDATE controle_distribuicao SET versao = versao + 1 WHERE id = 'especial'" }],
          });
        }
        return forward();
      };
    };
    const v0 = await readDistributionVersion(db);
    intrudeTimes(1);
    await runWithDistributionLock(db, [setting("lock:1")]);
    expect(await readDistributionVersion(db)).toBe(v0 + 2);
    expect(await count("lock:")).toBe(1);

    intrudeTimes(10);
    station.calls.length = 0;
    expect(await failureOf(runWithDistributionLock(db, [setting("lock:2")]))).toBe(CONCURRENCY);
    expect(station.calls.filter((c) => c === "execute_sqlite_transaction")).toHaveLength(4);
    expect(await readDistributionVersion(db)).toBe(v0 + 2 + 4);
    expect(await count("lock:")).toBe(1);
  });

  it("stops the distribution lock at once on other failures and on the check", async () => {
    const { runWithDistributionLock } = station.layer;
    expect(await failureOf(runWithDistributionLock(db, [setting("dup"), setting("dup")]))).toContain(
      "UNIQUE constraint failed",
    );
    expect(station.calls.filter((c) => c === "execute_sqlite_transaction")).toHaveLength(1);
    let checks = 0;
    const stopAtThird = () => {
      if (++checks === 3) throw new Error("cancelado");
    };
    expect(await failureOf(runWithDistributionLock(db, [setting("dup"), setting("dup")], stopAtThird))).toBe(
      "cancelado",
    );
  });

  it("recognises the concurrency failure by its text", () => {
    const { isConcurrencyFailure } = station.layer;
    expect(isConcurrencyFailure(CONCURRENCY)).toBe(true);
    expect(isConcurrencyFailure(new Error(CONCURRENCY))).toBe(true);
    expect(isConcurrencyFailure(new DOMException("This operation was aborted", "AbortError"))).toBe(false);
    expect(isConcurrencyFailure("Operação SQLite cancelada.")).toBe(false);
  });

  it("counts rows for the screens, the audit count alone allowed to fail", async () => {
    const { readDatabaseStats } = station.layer;
    const before = await readDatabaseStats(db);
    await run(db, "INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES ('stats', '1', 'x')");
    const after = await readDatabaseStats(db);
    expect(after.configuracoesLocais).toBe(before.configuracoesLocais + 1);
    expect(after.totalRegistros).toBe(before.totalRegistros + 1);

    station.hook = (cmd, args, forward) =>
      String(args.query).includes("log_representacoes") ? Promise.reject("sem tabela") : forward();
    expect((await readDatabaseStats(db)).logRepresentacoes).toBe(0);
    station.hook = (cmd, args, forward) =>
      String(args.query).includes("FROM usuarios") ? Promise.reject("sem tabela") : forward();
    await expect(readDatabaseStats(db)).rejects.toBe("sem tabela");
  });
});
