// Timing of the side panel's read of a grader's latest evaluations against
// the real native core (the headless harness), run by hand:
//
//   MIRTANDEX_HARNESS=build/main/mirtandex-harness npx vite-node bench/latest-evaluations.ts
//
// 100,000 evaluations of the grader (plus 10,000 of another). The panel's
// read (newest five, named by discipline) is set beside the bare
// `SELECT … ORDER BY criado_em DESC LIMIT 5` of the same rows on the same
// handle, alternating, in one run; both must give the same ids.
import { performance } from "node:perf_hooks";
import { installHarnessBridge, startHarness } from "../webclient/test/harness";
import { initDatabase } from "../webclient/database/client";
import type { SqlOperation } from "../webclient/database/types";
import { readLatestEvaluations } from "../webclient/services/grading/benchContext";
import { fixtureOperations, GRADER, OTHER_GRADER, SERVER, SUBJECT } from "../webclient/services/grading/test/fixture";

const ROWS = 100_000;
const OTHERS = 10_000;
const BATCH = 2_000;
const ROUNDS = 200;

function rows(corretor: string, count: number, offset: number): SqlOperation[] {
  const ops: SqlOperation[] = [];
  const base = Date.parse("2026-01-01T00:00:00.000Z");
  for (let i = 0; i < count; i += BATCH) {
    const n = Math.min(BATCH, count - i);
    const values: (string | number)[] = [];
    for (let k = 0; k < n; k++) {
      const at = new Date(base + (offset + i + k) * 7_919 * 1000).toISOString();
      values.push(
        `${corretor}-${i + k}`,
        SUBJECT,
        corretor,
        "{}",
        (i + k) % 11,
        at,
        1,
        SERVER,
        Math.floor((i + k) / 99) + 1,
        ((i + k) % 99) + 1,
      );
    }
    ops.push({
      query:
        "INSERT INTO avaliacoes_locais (id, disciplina_id, corretor_id, notas_json, soma_das_notas, criado_em, num_avaliador, servidor_url, num_envelope, num_posicao) VALUES " +
        Array.from({ length: n }, () => "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)").join(", "),
      bindValues: values,
    });
  }
  return ops;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const harness = await startHarness();
  const uninstall = installHarnessBridge(harness);
  try {
    const db = await initDatabase();
    await db.transaction(fixtureOperations({ positions: [] }));
    for (const op of rows(GRADER, ROWS, 0)) await db.transaction([op]);
    for (const op of rows(OTHER_GRADER, OTHERS, ROWS)) await db.transaction([op]);

    const bare = () =>
      db.select<{ id: string }>(
        "SELECT id, disciplina_id, num_envelope, num_posicao, num_avaliador, soma_das_notas, id_justificativa_zero, criado_em, status FROM avaliacoes_locais WHERE corretor_id = ? ORDER BY criado_em DESC LIMIT 5",
        [GRADER],
      );
    const a = (await readLatestEvaluations(db, GRADER, 5)).map((e) => e.id);
    const b = (await bare()).map((r) => r.id);
    if (JSON.stringify(a) !== JSON.stringify(b)) throw new Error(`different rows: ${a} / ${b}`);

    const panel: number[] = [];
    const plain: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      let t = performance.now();
      await readLatestEvaluations(db, GRADER, 5);
      panel.push(performance.now() - t);
      t = performance.now();
      await bare();
      plain.push(performance.now() - t);
    }
    const p = median(panel);
    const q = median(plain);
    console.log(
      `latest evaluations, ${ROWS} rows of the grader: panel ${p.toFixed(2)} ms, bare select ${q.toFixed(2)} ms (median of ${ROUNDS}); ratio ${(p / q).toFixed(2)}x (target 1.5x)`,
    );
  } finally {
    uninstall();
    await harness.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
