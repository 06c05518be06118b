// Timing of the online grading queue against the real native core (the
// headless harness), run by hand:
//
//   MIRTANDEX_HARNESS=build/main/mirtandex-harness npx vite-node bench/online-queue.ts
//
// 2,000 cached online exams of the grader and 2,000 of the grader's local
// evaluations. `buildOnlineQueue` is set beside the plain selects of the same
// rows and columns (the session's active cached exams and the grader's
// evaluations on the session's server) on the same database handle, alternating, in one run.
import { performance } from "node:perf_hooks";
import { installHarnessBridge, startHarness } from "../webclient/test/harness";
import { initDatabase } from "../webclient/database/client";
import type { SqlOperation } from "../webclient/database/types";
import { buildOnlineQueue } from "../webclient/services/grading/OnlineQueue";
import { fixtureOperations, GRADER, insert, SERVER, SUBJECT, T0 } from "../webclient/services/grading/test/fixture";

const EXAMS = 2000;
const ROUNDS = 30;

function rows(): SqlOperation[] {
  const ops: SqlOperation[] = [];
  const questoes = JSON.stringify([
    { id: "q1", numero_questao: 1, nota_maxima: 2, fracao_minima: 0.5 },
    { id: "q2", numero_questao: 2, nota_maxima: 1, fracao_minima: 0.25 },
  ]);
  for (let i = 0; i < EXAMS; i++) {
    const envelope = 3000 + Math.floor(i / 50);
    const position = (i % 50) + 1;
    const central = `Q${i}`;
    ops.push(
      insert("provas_cache", {
        id: JSON.stringify([GRADER, SERVER, central, 1]),
        id_prova_envelope: central,
        num_avaliador: 1,
        disciplina_id: SUBJECT,
        cod_evento: String(2 + (i % 3) * 8),
        cod_disciplina: "07",
        envelope_numero: envelope,
        dono_usuario_id: GRADER,
        servidor_url: SERVER,
        questoes_json: questoes,
        dados_json: JSON.stringify({ dadosProva: { idprovaenvelope: central, numposicao: position } }),
        documento_fixture: "/fixture-prova.svg",
        versao: "v1",
        pronto_em: T0,
        modalidade: "online",
      }),
      insert("avaliacoes_locais", {
        id: `ev-${i}`,
        disciplina_id: SUBJECT,
        corretor_id: GRADER,
        notas_json: '{"1":1,"2":0.5}',
        soma_das_notas: 1.5,
        status: i % 10 === 0 ? "QUARENTENA" : "SINCRONIZADO",
        criado_em: T0,
        num_envelope: envelope,
        num_posicao: position,
        num_avaliador: 1,
        id_prova_envelope: central,
        cod_evento: "2",
        cod_disciplina: "07",
        servidor_url: SERVER,
      }),
    );
  }
  return ops;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const harness = await startHarness();
  installHarnessBridge(harness);
  try {
    const db = await initDatabase();
    await db.transaction(fixtureOperations({ positions: [] }));
    await db.transaction(rows());

    const plain = async () => {
      await db.select("SELECT * FROM provas_cache WHERE ativo = 1 AND dono_usuario_id = ? AND servidor_url = ?", [
        GRADER,
        SERVER,
      ]);
      await db.select(
        `SELECT id, status, ultimo_erro, recibo_json, sincronizado_em, num_avaliador, flg_nota_mant, id_prova_envelope
           FROM avaliacoes_locais WHERE corretor_id = ? AND servidor_url = ?`,
        [GRADER, SERVER],
      );
    };
    const queue = async () => {
      const q = await buildOnlineQueue(db);
      if (q.length !== EXAMS) throw new Error(`queue of ${q.length}`);
    };
    for (let i = 0; i < 3; i++) {
      await plain();
      await queue();
    }
    const tPlain: number[] = [];
    const tQueue: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      let t = performance.now();
      await plain();
      tPlain.push(performance.now() - t);
      t = performance.now();
      await queue();
      tQueue.push(performance.now() - t);
    }
    const p = median(tPlain);
    const q = median(tQueue);
    console.log(`plain selects:    median ${p.toFixed(1)} ms`);
    console.log(`buildOnlineQueue: median ${q.toFixed(1)} ms`);
    console.log(`ratio ${(q / p).toFixed(2)} (target ≤ 1.5)`);
  } finally {
    await harness.stop();
  }
}

void main().then(
  () => process.exit(0),
  (e: unknown) => {
    console.error(e);
    process.exit(1);
  },
);
