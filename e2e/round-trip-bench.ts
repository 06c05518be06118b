// Timing program (not a test): the round trip of a bridge call from the page of
// the real window of a test build, beside the same calls made through the
// headless harness. Two calls, 1,000 times each: `log_debug`, and a guarded
// transaction of 15 statements. Times are taken where the call is made (in the
// page with performance.now(), in Node for the harness) and printed as median,
// 95th percentile and mean per call.
//
// Run under Xvfb:
//   xvfb-run -a -s "-screen 0 1400x900x24" npx vite-node e2e/round-trip-bench.ts [count]
import { existsSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startHarness } from "../webclient/test/harness";
import { sqlite, startStation } from "./driver";

const count = Number(process.argv[2] ?? 1000);

const TABLE = "CREATE TABLE IF NOT EXISTS bench_round_trip (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, texto TEXT)";

/** The 15 statements of transaction number `i`: one insert, fourteen guarded updates. */
function transaction(i: number) {
  const ops: Array<{ query: string; bindValues: unknown[]; expectedRowsAffected?: number }> = [
    {
      query: "INSERT INTO bench_round_trip (id, n, texto) VALUES (?, ?, ?)",
      bindValues: [i, 0, `linha ${i}`],
      expectedRowsAffected: 1,
    },
  ];
  for (let k = 1; k < 15; k++) {
    ops.push({
      query: "UPDATE bench_round_trip SET n = ?, texto = ? WHERE id = ? AND n = ?",
      bindValues: [k, `passo ${k} da linha ${i}`, i, k - 1],
      expectedRowsAffected: 1,
    });
  }
  return ops;
}

interface Figures {
  median: number;
  p95: number;
  mean: number;
}

function figures(samples: number[] & { total?: number }): Figures {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const total = samples.total ?? samples.reduce((a, b) => a + b, 0);
  return { median: at(0.5), p95: at(0.95), mean: total / samples.length };
}

const show = (label: string, f: Figures) =>
  console.log(
    `${label.padEnd(44)} median ${f.median.toFixed(3).padStart(8)} ms   p95 ${f.p95.toFixed(3).padStart(8)} ms   mean ${f.mean.toFixed(3).padStart(8)} ms`,
  );

// Runs inside the page: the calls one after another, each timed on its own.
// The page builds each call's arguments itself, as the web client does (the
// same 15 statements as transaction() below).
const PAGE_LOOP = `
  const done = arguments[arguments.length - 1];
  const [kind, count] = [arguments[0], arguments[1]];
  const invoke = window.__MIRTANDEX_INTERNALS__.invoke;
  const transaction = (i) => {
    const ops = [{ query: "INSERT INTO bench_round_trip (id, n, texto) VALUES (?, ?, ?)", bindValues: [i, 0, "linha " + i], expectedRowsAffected: 1 }];
    for (let k = 1; k < 15; k++) {
      ops.push({ query: "UPDATE bench_round_trip SET n = ?, texto = ? WHERE id = ? AND n = ?", bindValues: [k, "passo " + k + " da linha " + i, i, k - 1], expectedRowsAffected: 1 });
    }
    return ops;
  };
  (async () => {
    const samples = [];
    const start = performance.now();
    for (let i = 0; i < count; i++) {
      const [cmd, args] = kind === "log" ? ["log_debug", { message: "round trip " + i }] : ["execute_sqlite_transaction", { operations: transaction(i) }];
      const t0 = performance.now();
      await invoke(cmd, args);
      samples.push(performance.now() - t0);
    }
    // The page's clock is coarse (1 ms): the mean comes from the whole loop.
    samples.total = performance.now() - start;
    return samples;
  })().then((samples) => done({ ok: true, samples, total: samples.total }), (error) => done({ ok: false, error: String(error) }));
`;

async function main() {
  // --- the real window
  const configHome = mkdtempSync(path.join(tmpdir(), "mx-round-trip-"));
  const station = await startStation({ configHome });
  let page: { log: number[] & { total?: number }; tx: number[] & { total?: number } };
  try {
    // The web client has opened and migrated its database: nothing else writes.
    const db = path.join(configHome, "br.org.orvane.mirtande", "mirtande.sqlite");
    await station.waitFor(
      async () => existsSync(db) && sqlite(db, "SELECT COUNT(*) FROM _migrations") === "27",
      60000,
      "the migrated database",
    );
    const created = await station.invoke("execute_sqlite_transaction", { operations: [{ query: TABLE }] });
    if (!created.ok) throw new Error(`table: ${String(created.error)}`);
    const run = async (kind: "log" | "tx") => {
      const r = await station.executeAsync<{ ok: boolean; samples?: number[]; total?: number; error?: string }>(
        PAGE_LOOP,
        kind,
        count,
      );
      if (!r.ok || !r.samples) throw new Error(`${kind} in the page: ${r.error}`);
      return Object.assign(r.samples, { total: r.total });
    };
    page = { log: await run("log"), tx: await run("tx") };
  } finally {
    await station.stop();
  }

  // --- the harness
  const harness = await startHarness();
  let through: { log: number[]; tx: number[] };
  try {
    await harness.invoke("open_native_database");
    await harness.invoke("execute_sqlite_transaction", { operations: [{ query: TABLE }] });
    const time = async (cmd: string, makeArgs: (i: number) => Record<string, unknown>) => {
      const samples: number[] = [];
      for (let i = 0; i < count; i++) {
        const args = makeArgs(i);
        const t0 = performance.now();
        await harness.invoke(cmd, args);
        samples.push(performance.now() - t0);
      }
      return samples;
    };
    through = {
      log: await time("log_debug", (i) => ({ message: `round trip ${i}` })),
      tx: await time("execute_sqlite_transaction", (i) => ({ operations: transaction(i) })),
    };
  } finally {
    await harness.stop();
  }

  console.log(`round trip per call, ${count} calls each`);
  show("log_debug, page of the real window", figures(page.log));
  show("log_debug, harness", figures(through.log));
  show("15-statement transaction, page", figures(page.tx));
  show("15-statement transaction, harness", figures(through.tx));
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
