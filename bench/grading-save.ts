// Timing of the evaluation store's saves against the real native core (the
// headless harness), run by hand:
//
//   MIRTANDEX_HARNESS=build/main/mirtandex-harness npx vite-node bench/grading-save.ts
//
// (vite-node, like the tests, resolves the web client's asset imports)
//
// 500 regular saves and 200 released saves (a re-grading release replacing an
// evaluation of the same exam). Each save is set beside the bare guarded
// transaction of its own statements: the one native transaction call the save
// makes, timed on its own inside the same run. The ratio is what the store's
// reads and checks add to the transaction itself.
import { performance } from "node:perf_hooks";
import { installHarnessBridge, startHarness } from "../webclient/test/harness";
import { initDatabase } from "../webclient/database/client";
import type { SqlOperation } from "../webclient/database/types";
import { saveEvaluation, type GradingInput } from "../webclient/services/grading/EvaluationStore";
import { identifyExam } from "../webclient/services/grading/identification";
import { formatLocalDate } from "../webclient/services/grading/records";
import { registerRelease } from "../webclient/services/grading/release";
import {
  ADMIN,
  EVENT,
  fixtureOperations,
  GRADER,
  insert,
  QUESTIONS,
  SERVER,
  SUBJECT,
  SUBJECT_CODE,
  T0,
} from "../webclient/services/grading/test/fixture";

const REGULAR = 500;
const RELEASED = 200;
const PER_ENVELOPE = 99;

interface Exam {
  envelope: number;
  position: number;
  positionId: string;
  centralId: string;
}

function exams(): Exam[] {
  const list: Exam[] = [];
  for (let i = 0; i < REGULAR; i++) {
    const envelope = 2000 + Math.floor(i / PER_ENVELOPE);
    const position = (i % PER_ENVELOPE) + 1;
    list.push({ envelope, position, positionId: `b-pe-${i}`, centralId: `B${i}` });
  }
  return list;
}

function distribution(list: Exam[]): SqlOperation[] {
  const today = formatLocalDate(new Date());
  const questoes = QUESTIONS.map((q) => ({
    id: `q${q.numero}`,
    disciplina_id: SUBJECT,
    numero_questao: q.numero,
    nota_maxima: q.max,
    fracao_minima: q.step,
  }));
  const ops: SqlOperation[] = [];
  for (const envelope of new Set(list.map((e) => e.envelope))) {
    ops.push(
      insert("envelopes", {
        id: `b-env-${envelope}`,
        disciplina_id: SUBJECT,
        num_envelope: envelope,
        numero: envelope,
        status: "pronto",
        cod_evento: EVENT,
        cod_disciplina: SUBJECT_CODE,
        dono_usuario_id: GRADER,
        servidor_url: SERVER,
      }),
      insert("correcoes", {
        id: `b-cor-${envelope}`,
        envelope_id: `b-env-${envelope}`,
        usuario_id: GRADER,
        num_avaliador: 1,
        data_prevista: today,
      }),
    );
  }
  for (const e of list) {
    ops.push(
      insert("provas_envelope", {
        id: e.positionId,
        envelope_id: `b-env-${e.envelope}`,
        num_posicao: e.position,
        id_prova_envelope: e.centralId,
      }),
      insert("provas_cache", {
        id: JSON.stringify([GRADER, SERVER, e.centralId, 1]),
        id_prova_envelope: e.centralId,
        num_avaliador: 1,
        disciplina_id: SUBJECT,
        cod_evento: EVENT,
        cod_disciplina: SUBJECT_CODE,
        envelope_numero: e.envelope,
        dono_usuario_id: GRADER,
        servidor_url: SERVER,
        questoes_json: JSON.stringify(questoes),
        dados_json: "{}",
        documento_fixture: "/fixture-prova.svg",
        versao: "v1",
        pronto_em: T0,
      }),
    );
  }
  return ops;
}

function stats(values: number[]): { median: number; p95: number } {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return { median: at(0.5), p95: at(0.95) };
}

async function main(): Promise<void> {
  const harness = await startHarness();
  installHarnessBridge(harness);
  let transactionMs = 0;
  const w = globalThis as unknown as { window: { __MIRTANDEX_INTERNALS__: { invoke: unknown } } };
  w.window.__MIRTANDEX_INTERNALS__.invoke = async (cmd: string, args: Record<string, unknown>) => {
    if (cmd !== "execute_sqlite_transaction") return harness.invoke(cmd, args);
    const start = performance.now();
    try {
      return await harness.invoke(cmd, args);
    } finally {
      transactionMs = performance.now() - start;
    }
  };
  try {
    const db = await initDatabase();
    await db.transaction(fixtureOperations({ positions: [] }));
    const list = exams();
    await db.transaction(distribution(list));

    const input = (e: Exam, liberacaoId: string | null = null): GradingInput => ({
      disciplinaId: SUBJECT,
      corretorId: GRADER,
      notas: { 1: 1.5, 2: 0.75 },
      somaDasNotas: 2.25,
      prova: {
        numEnvelope: e.envelope,
        numPosicao: e.position,
        numAvaliador: 1,
        provaEnvelopeId: e.positionId,
        idProvaEnvelope: e.centralId,
        liberacaoId,
      },
    });

    const timed = async (run: () => Promise<unknown>) => {
      const start = performance.now();
      await run();
      return { save: performance.now() - start, bare: transactionMs };
    };

    const regular = [];
    for (const e of list) regular.push(await timed(() => saveEvaluation(db, input(e))));

    const released = [];
    for (const e of list.slice(0, RELEASED)) {
      const label = {
        codAvaliacao: 1,
        codDisciplina: 7,
        numEnvelope: e.envelope,
        numPosicao: e.position,
        numAvaliador: 1,
        digitoControle: 0,
        origem: "leitor" as const,
      };
      const identified = await identifyExam(db, GRADER, label);
      if (identified.tipo !== "divergente") throw new Error(`exam ${e.centralId}: ${identified.mensagem}`);
      const liberacaoId = await registerRelease(db, {
        corretorId: GRADER,
        supervisorId: ADMIN,
        disciplinaId: SUBJECT,
        prova: identified.prova,
        motivo: identified.motivo,
        identificacao: label,
      });
      released.push(await timed(() => saveEvaluation(db, input(e, liberacaoId))));
    }

    const report = (name: string, samples: { save: number; bare: number }[]) => {
      const save = stats(samples.map((s) => s.save));
      const bare = stats(samples.map((s) => s.bare));
      const f = (n: number) => n.toFixed(2).padStart(8);
      console.log(
        `${name.padEnd(9)} n=${String(samples.length).padStart(3)}  save median ${f(save.median)} ms  p95 ${f(save.p95)} ms` +
          `  | bare transaction median ${f(bare.median)} ms  p95 ${f(bare.p95)} ms` +
          `  | ratio median ${(save.median / bare.median).toFixed(2)}  p95 ${(save.p95 / bare.p95).toFixed(2)}`,
      );
    };
    report("regular", regular);
    report("released", released);
  } finally {
    await harness.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
