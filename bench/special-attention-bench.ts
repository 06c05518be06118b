// Timing of the special-attention distribution and queue refresh against the
// real native core (the headless harness) and the HTTPS simulator, run by hand:
//
//   MIRTANDEX_HARNESS=build/main/mirtandex-harness npx vite-node bench/special-attention-bench.ts
//
// 1. `loadDistribution` for 50 graders x 20 envelopes x 30 positions, set
//    beside its own seven bulk SELECTs (subjects, envelopes, cached copies,
//    special-attention rows, evaluations, users, planned gradings) timed
//    alone in the same run.
// 2. `refreshSpecialQueue` of 1,000 central items that change nothing, set
//    beside 1,000 bare transactions of the session guard alone.
// Each side runs several rounds (MX_BENCH_ROUNDS, default 5), interleaved; the
// medians are compared.
import { performance } from "node:perf_hooks";
import { setup as startSimulator } from "../tools/central-simulator/global-setup";
import { SimScope } from "../tools/central-simulator/control";
import type { Rule } from "../tools/central-simulator/server";
import { initDatabase } from "../webclient/database/client";
import type { SqlOperation } from "../webclient/database/types";
import type { SessionRow } from "../webclient/services/grading/records";
import { insert } from "../webclient/services/grading/test/fixture";
import { loadDistribution, refreshSpecialQueue, sessionGuardOperation } from "../webclient/services/special-attention";
import { signIn, stationRows } from "../webclient/services/special-attention/test/fixture";
import { installHarnessBridge, startHarness } from "../webclient/test/harness";

const GRADERS = 50;
const ENVELOPES = 20;
const POSITIONS = 30;
const ITEMS = 1_000;
const ROUNDS = Number(process.env.MX_BENCH_ROUNDS ?? 5);

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function time(f: () => Promise<unknown>): Promise<number> {
  const t = performance.now();
  await f();
  return performance.now() - t;
}

async function main() {
  await startSimulator();
  const harness = await startHarness();
  installHarnessBridge(harness);
  const db = await initDatabase();
  const sim = new SimScope();
  const server = sim.baseUrl();
  await db.transaction(stationRows(server));

  // the distribution: graders usr-9000.., each owning 20 envelopes of 30 positions
  const rows: SqlOperation[] = [];
  const today = new Date().toISOString().slice(0, 10);
  for (let g = 0; g < GRADERS; g++) {
    const grader = `usr-${9000 + g}`;
    rows.push(
      insert("usuarios", {
        id: grader,
        cpf: String(90000000000 + g),
        nome: `Corretor ${g}`,
        email: `${grader}@x`,
        perfil: "Corretor",
        senha_hash: "",
        criado_em: "2026-01-01",
        servidor_url: server,
      }),
    );
    for (let e = 0; e < ENVELOPES; e++) {
      const number = 1000 + g * ENVELOPES + e;
      const envelopeId = `env-${number}`;
      rows.push(
        insert("envelopes", {
          id: envelopeId,
          disciplina_id: "d15",
          num_envelope: number,
          numero: number,
          total_provas: POSITIONS,
          cod_evento: "2026",
          cod_disciplina: "15",
          dono_usuario_id: grader,
          servidor_url: server,
        }),
        insert("correcoes", {
          id: `c-${number}`,
          envelope_id: envelopeId,
          usuario_id: grader,
          num_avaliador: 1,
          data_prevista: today,
        }),
      );
      for (let p = 1; p <= POSITIONS; p++) {
        rows.push(
          insert("provas_envelope", {
            id: `pe-${number}-${p}`,
            envelope_id: envelopeId,
            num_posicao: p,
            id_prova_envelope: String(number * 100 + p),
          }),
        );
      }
    }
  }
  for (let i = 0; i < rows.length; i += 5_000) await db.transaction(rows.slice(i, i + 5_000));

  const session = (await signIn(db, sim, "carlos")) as unknown as SessionRow;
  const bulk = async () => {
    await db.select("SELECT * FROM disciplinas");
    await db.select("SELECT * FROM envelopes WHERE servidor_url IS NULL OR servidor_url = ?", [server]);
    await db.select("SELECT * FROM provas_cache WHERE servidor_url = ?", [server]);
    await db.select("SELECT * FROM atendimento_especial_provas WHERE servidor_url = ?", [server]);
    await db.select("SELECT * FROM avaliacoes_locais WHERE servidor_url IS NULL OR servidor_url = ?", [server]);
    await db.select("SELECT id, nome, servidor_url FROM usuarios WHERE servidor_url = ?", [server]);
    await db.select("SELECT * FROM correcoes");
  };
  const guards = async () => {
    for (let i = 0; i < ITEMS; i++) await db.transaction([sessionGuardOperation(session)]);
  };

  if (process.env.MX_BENCH_PROBE) {
    console.log("positions", await time(() => db.select("SELECT * FROM provas_envelope")));
    const { dailyTarget } = await import("../webclient/services/grading/DailyQuota");
    console.log("dailyTarget", await time(() => dailyTarget(db, "usr-9000", today)));
  }
  const dist: number[] = [];
  const base: number[] = [];
  const refresh: number[] = [];
  const bare: number[] = [];
  let groups = 0;
  for (let r = 0; r < ROUNDS; r++) {
    base.push(await time(bulk));
    dist.push(
      await time(async () => {
        groups = (await loadDistribution(db)).length;
      }),
    );
  }
  // the queue: 1,000 special-attention rows already published, and the central list repeating them
  const items: unknown[] = [];
  const special: SqlOperation[] = [];
  for (let i = 0; i < ITEMS; i++) {
    const id = crypto.randomUUID();
    const exam = String(500000 + i);
    const questions = [{ idquestao: 1501, nota_maxima: 2, fracao_minima: 0.25 }];
    special.push(
      insert("atendimento_especial_provas", {
        id,
        servidor_url: server,
        cod_evento: "2026",
        cod_disciplina: "15",
        disciplina_id: "d15",
        id_prova_envelope: exam,
        num_envelope: 5000 + Math.floor(i / 30),
        num_posicao: (i % 30) + 1,
        tipo_atendimento: "Ledor",
        questoes_json: "[]",
        documento_fixture: "",
        criado_em: "2026-12-14T10:00:00Z",
        publicado_em: "2026-12-14T10:00:00Z",
      }),
    );
    items.push({
      atendimentoEspecialId: id,
      idProvaEnvelope: exam,
      idDisciplina: "515",
      codDisciplina: "15",
      codEvento: "2026",
      tipoAtendimento: "Ledor",
      numPosicao: (i % 30) + 1,
      numEnvelope: 5000 + Math.floor(i / 30),
      concluida: false,
      iniciado: false,
      listaQuestoes: questions,
      listaJustificativasZeroInicial: [],
      nomeDisciplina: "Matemática",
      codAvaliacao: 1,
      modalidadeCorrecao: "presencial",
      caminhoExibicaoProva: null,
      observacoes: null,
      criadoEm: "2026-12-14T10:00:00Z",
    });
  }
  await db.transaction(special);
  await sim.addRules({
    method: "GET",
    path: "/atendimentos-especiais",
    status: 200,
    body: { atendimentos: items },
  } as Rule);

  for (let r = 0; r < Math.max(3, ROUNDS); r++) {
    bare.push(await time(guards));
    refresh.push(
      await time(async () => {
        const warning = await refreshSpecialQueue(db, session);
        if (warning) throw new Error(warning);
      }),
    );
  }
  const ratio = (a: number[], b: number[]) => (median(a) / median(b)).toFixed(2);
  console.log(`loadDistribution: ${groups} groups, median ${median(dist).toFixed(0)} ms`);
  console.log(`seven bulk SELECTs: median ${median(base).toFixed(0)} ms`);
  console.log(`ratio ${ratio(dist, base)} (target <= 4)`);
  console.log(`refreshSpecialQueue of ${ITEMS} unchanged items: median ${median(refresh).toFixed(0)} ms`);
  console.log(`${ITEMS} bare session-guard transactions: median ${median(bare).toFixed(0)} ms`);
  console.log(`ratio ${ratio(refresh, bare)} (target <= 3)`);
  await harness.stop();
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
