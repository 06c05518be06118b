// The exam cache on the simulator's payloads, fetched through the real HTTP
// bridge, committed on the real native core: the rows it writes, re-caching,
// discrepancies, withdrawn exams, and every validation failure leaving the
// touched tables as they were.
import { mkdirSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { SimScope, nodeRequest } from "../../../tools/central-simulator/control";
import { failureOf, run, startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle } from "../../database/types";
import { bearerHeaders, centralUrls } from "../central/api";
import { centralFetch } from "../central/transport";
import { signIn } from "../vault/test/session";
import {
  CACHE_MESSAGES as M,
  commitEnvelope,
  detectDiscrepancy,
  normalizeQuestions,
  onExamsUpdated,
  notifyExamsUpdated,
  type ExamToCache,
  type SessionRow,
} from "./ExamCache";

let station: Station;
let db: DatabaseHandle;
let sim: SimScope;
let base: string;
let token: string;
let session: SessionRow;
type Json = Record<string, any>;
let batch: Json[];
const payloads = new Map<string, Json>();

const TABLES = [
  "disciplinas",
  "estruturas_questoes",
  "justificativas_zero",
  "justificativas_evento",
  "provas_cache",
  "envelopes",
  "provas_envelope",
  "correcoes",
  "metadados_cache",
  "supervisores_banca",
  "usuarios",
  "discrepancias_locais",
  "controle_distribuicao",
];

async function tablesNow(): Promise<string> {
  const out: Record<string, unknown> = {};
  for (const t of TABLES) out[t] = await db.select(`SELECT * FROM ${t} ORDER BY 1, 2`);
  return JSON.stringify(out);
}

async function fetchJson(url: string): Promise<any> {
  const reply = await centralFetch(url, { headers: bearerHeaders(token) });
  expect(reply.status).toBe(200);
  return reply.json();
}

const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v));
const version = async () =>
  Number((await db.select<{ versao: number }>("SELECT versao FROM controle_distribuicao"))[0].versao);

/** The envelope's exams and distribution as the pre-load hands them over (fresh copies). */
function envelope(n: number) {
  const items = batch
    .filter((e) => e.envelope === n)
    .map((e): Json => ({ ...clone(e), id_prova_envelope: String(e.idprovaenvelope) }));
  const exams: ExamToCache[] = items.map((e) => ({
    payload: clone(payloads.get(`${e.idprovaenvelope}:${e.numavaliador}`)),
    idProvaEnvelope: String(e.idprovaenvelope),
    numAvaliador: e.numavaliador,
  }));
  return { items, exams };
}

async function commit(n: number, exams: ExamToCache[], items: Json[] | null, o: { before?: () => Promise<void> } = {}) {
  await commitEnvelope(db, exams, n, items, await version(), session, [], o.before);
}

beforeAll(async () => {
  station = await startStation();
  mkdirSync(path.join(station.harness.configHome, "br.org.orvane.mirtande"), { recursive: true });
  db = await station.layer.initDatabase();
  sim = new SimScope();
  base = sim.baseUrl();
  const login = await nodeRequest(`${base}/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ cpf: "52998224725", senha: "corretor123" }),
  });
  token = JSON.parse(login.body).token;
  batch = (await fetchJson(centralUrls.batchList(base))).listaProvas;
  for (const e of batch) {
    payloads.set(
      `${e.idprovaenvelope}:${e.numavaliador}`,
      await fetchJson(centralUrls.examPayload(base, e.idprovaenvelope, e.numavaliador)),
    );
  }
});
afterAll(() => station?.stop());

beforeEach(async () => {
  station.hook = (_c, _a, forward) => forward();
  await run(
    db,
    "DELETE FROM atendimento_especial_provas",
    "DELETE FROM discrepancias_locais",
    "DELETE FROM supervisores_banca",
    "DELETE FROM provas_cache",
    "DELETE FROM metadados_cache",
    "DELETE FROM correcoes",
    "DELETE FROM provas_envelope",
    "DELETE FROM envelopes",
    "DELETE FROM justificativas_evento",
    "DELETE FROM justificativas_zero",
    "DELETE FROM estruturas_questoes",
    "DELETE FROM sessao_usuario",
    "DELETE FROM disciplinas",
    "DELETE FROM usuarios WHERE id <> 'usr-101'",
  );
  session = (await signIn(db, { user: "usr-101", server: base, token })) as SessionRow;
});

describe("caching the simulator's envelopes", () => {
  it("an in-person envelope: subject, questions, exams, positions, planned grading, bench; re-caching is idempotent", async () => {
    const { items, exams } = envelope(34);
    expect(exams).toHaveLength(5);
    await commit(34, exams, items);

    const cached = await db.select<Json>("SELECT * FROM provas_cache ORDER BY id_prova_envelope");
    expect(cached.map((c) => [c.id_prova_envelope, c.ativo, c.modalidade])).toEqual(
      ["700341", "700342", "700343", "700344", "700345"].map((id) => [id, 1, "presencial"]),
    );
    expect(JSON.parse(cached[0].id)).toEqual(["usr-101", base, "700341", 1]);
    const questions = JSON.parse(cached[0].questoes_json);
    expect(questions[0]).toMatchObject({ id: "1501", numero_questao: 1, nota_maxima: 2, fracao_minima: 0.25 });
    const dados = JSON.parse(cached[1].dados_json);
    expect(Object.keys(dados)).toEqual([
      "dadosProva",
      "listaQuestoes",
      "listaRespostasInicial",
      "listaJustificativasZeroInicial",
      "tipoExibicaoProva",
      "caminhoExibicaoProva",
      "modalidadeCorrecao",
      "observacoes",
    ]);
    expect(dados.dadosProva).not.toHaveProperty("dataprevista");
    expect(dados.dadosProva.numposicao).toBe(2);
    expect(JSON.stringify(dados)).not.toContain("senha_cript");

    const [subject] = await db.select<Json>("SELECT * FROM disciplinas");
    expect(subject).toMatchObject({ nome: "Matemática", total_questoes: questions.length, cod_avaliacao: 1 });
    expect(subject).toMatchObject({ cod_disciplina: 15, supervisao_sincronizada: 1 });
    expect(JSON.parse(subject.codigo)).toEqual([base, "2026", "15"]);
    const [env] = await db.select<Json>("SELECT * FROM envelopes");
    expect(env).toMatchObject({ num_envelope: 34, status: "pronto", total_provas: 5, provas_prontas: 5 });
    const positions = await db.select<Json>("SELECT num_posicao, presente, id_prova_envelope FROM provas_envelope");
    expect(positions).toHaveLength(5);
    expect(positions.find((p) => p.num_posicao === 4)).toMatchObject({ presente: 0, id_prova_envelope: "700344" });
    expect(await db.select("SELECT usuario_id, num_avaliador, data_prevista FROM correcoes")).toEqual([
      { usuario_id: "usr-101", num_avaliador: 1, data_prevista: "2026-12-14" },
    ]);
    const bench = await db.select<Json>("SELECT usuario_id, perfil, senha_cript FROM supervisores_banca ORDER BY 1");
    expect(bench.map((b) => [b.usuario_id, b.perfil])).toEqual([
      ["usr-102", "Supervisor"],
      ["usr-103", "Chefe de Banca"],
    ]);
    expect(bench[0].senha_cript).toMatch(/^\$2[aby]\$10\$/);
    expect(await db.select("SELECT id, ativo, senha_hash FROM usuarios WHERE id <> 'usr-101' ORDER BY id")).toEqual([
      { id: "usr-102", ativo: 0, senha_hash: "" },
      { id: "usr-103", ativo: 0, senha_hash: "" },
    ]);

    const before = await db.select<Json>("SELECT id, versao FROM provas_cache ORDER BY id");
    const again = envelope(34);
    await commit(34, again.exams, again.items);
    expect(await db.select("SELECT id, versao FROM provas_cache ORDER BY id")).toEqual(before);
    expect(await db.select("SELECT COUNT(*) AS n FROM usuarios")).toEqual([{ n: 3 }]);
  });

  it("an online envelope keeps document paths and alerts, and announces nothing by itself", async () => {
    const { items, exams } = envelope(8);
    let announced = 0;
    const stop = onExamsUpdated(() => announced++);
    await commit(8, exams, items);
    stop();
    const rows = await db.select<Json>("SELECT * FROM provas_cache ORDER BY id_prova_envelope");
    expect(rows.map((r) => r.modalidade)).toEqual(["online", "online", "online"]);
    expect(rows[2].caminho_documento).toBe(payloads.get("700083:1")!.caminhoExibicaoProva);
    expect(rows[2].documento_fixture).toBe(rows[2].caminho_documento);
    expect(await db.select("SELECT COUNT(*) AS n FROM provas_envelope")).toEqual([{ n: 0 }]);
    const alert = await db.select(
      "SELECT id_tipo_alerta, alerta_titulo FROM estruturas_questoes WHERE numero_questao = 3",
    );
    expect(alert).toEqual([{ id_tipo_alerta: 2, alerta_titulo: "Atenção" }]);
    expect(announced).toBe(0);
  });

  it("arbitration and review contexts, and the discrepancy rows of an arbitration", async () => {
    const { items, exams } = envelope(5);
    await commit(5, exams, items);
    const rows = await db.select<Json>("SELECT num_avaliador, contexto_banca_json FROM provas_cache ORDER BY 1");
    const arbitration = JSON.parse(rows[0].contexto_banca_json);
    expect(arbitration).toMatchObject({ tipo: "arbitragem", somaC1: 5, somaC2: 2, limiar: 1.5 });
    expect(JSON.parse(rows[1].contexto_banca_json)).toMatchObject({ tipo: "revisao", fonte: "AV3", somaHomologada: 4 });
    const [pending] = await db.select<Json>("SELECT * FROM discrepancias_locais");
    expect(pending).toMatchObject({ status: "PENDENTE", nota_c1: 5, nota_c2: 2, diferenca: 3, limiar: 1.5 });

    // the same arbitration with the difference at exactly the threshold: the pending row goes
    const arb = (history: Json) => {
      const exam = clone(exams[0]);
      Object.assign(exam.payload as Json, history);
      return [exam];
    };
    const at = (n1: number, n2: number, limiar: unknown, extremes = false) => ({
      notaDiscrepancia: limiar,
      avaliacoesAnteriores: [
        { numAvaliador: 1, nota: n1, listaRespostas: [{ id: 1801, resposta: extremes ? 0 : 1 }] },
        { numAvaliador: 2, nota: n2, listaRespostas: [{ id: 1801, resposta: extremes ? 2 : 1 }] },
      ],
    });
    await commit(5, arb(at(5, 3.5, 1.5)), items);
    expect(await db.select("SELECT * FROM discrepancias_locais")).toEqual([]);
    // a 0 against a 2 without a threshold is discrepant; the threshold is stored as given (none)
    await commit(5, arb(at(3, 3, null, true)), items);
    expect(await db.select("SELECT diferenca, limiar, status FROM discrepancias_locais")).toEqual([
      { diferenca: 0, limiar: null, status: "PENDENTE" },
    ]);
    // a resolved row is never touched again
    await run(db, "UPDATE discrepancias_locais SET status = 'RESOLVIDA'");
    await commit(5, arb(at(9, 1, 1)), items);
    await commit(5, arb(at(5, 5, 1)), items);
    expect(await db.select("SELECT nota_c1, nota_c2, status FROM discrepancias_locais")).toEqual([
      { nota_c1: 3, nota_c2: 3, status: "RESOLVIDA" },
    ]);
  });

  it("an exam withdrawn for special attention yields no rows and leaves the envelope's figures to the others", async () => {
    await commit(34, envelope(34).exams, envelope(34).items);
    const [subject] = await db.select<Json>("SELECT id FROM disciplinas");
    await run(
      db,
      "DELETE FROM provas_cache WHERE id_prova_envelope = '700342'",
      `INSERT INTO atendimento_especial_provas (id, servidor_url, cod_evento, cod_disciplina, disciplina_id,
         id_prova_envelope, num_envelope, num_posicao, tipo_atendimento, questoes_json, documento_fixture, criado_em)
       VALUES ('c1', '${base}', '2026', '15', '${subject.id}', '700342', 34, 2, 'LEDOR', '[]', '/f.svg', 'agora')`,
    );
    const { items, exams } = envelope(34);
    await commit(34, exams, items);
    expect(await db.select("SELECT id_prova_envelope FROM provas_cache ORDER BY 1")).toEqual(
      ["700341", "700343", "700344", "700345"].map((id) => ({ id_prova_envelope: id })),
    );
    expect(await db.select("SELECT status, total_provas, provas_prontas FROM envelopes")).toEqual([
      { status: "pronto", total_provas: 4, provas_prontas: 4 },
    ]);
    // every exam withdrawn: the guards and extra operations still run, the figures stay
    const only = envelope(34);
    const v = await version();
    await commitEnvelope(db, [only.exams[1]], 34, only.items, v, session, [
      { query: "INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES ('marca', '1', 'agora')" },
    ]);
    expect(await version()).toBe(v + 1);
    expect(await db.select("SELECT valor FROM configuracoes_locais WHERE chave = 'marca'")).toEqual([{ valor: "1" }]);
    expect(await db.select("SELECT total_provas FROM envelopes")).toEqual([{ total_provas: 4 }]);
  });

  it("a planned date of 30 February is refused, 28 February accepted (payload scripted on the simulator)", async () => {
    const only = (date: string) => {
      const e = batch.find((x) => x.idprovaenvelope === 700341)!;
      return { ...clone(e), id_prova_envelope: "700341", dataprevista: date };
    };
    for (const [date, expected] of [
      ["2027-02-30", M.slotInvalid],
      ["2027-02-28", undefined],
    ] as const) {
      const scripted = clone(payloads.get("700341:1")!);
      scripted.dadosProva.dataprevista = date;
      await sim.clearRules();
      await sim.addRules({
        path: "/consultarListasCorrecao",
        query: { idProvaEnvelope: "700341", numAvaliador: "1" },
        body: scripted,
      });
      const payload = await fetchJson(centralUrls.examPayload(base, 700341, 1));
      const exams = [{ payload, idProvaEnvelope: "700341", numAvaliador: 1 }];
      if (expected) expect(await failureOf(commit(34, exams, [only(date)]))).toBe(expected);
      else await commit(34, exams, [only(date)]);
    }
    await sim.clearRules();
    expect(await db.select("SELECT data_prevista FROM correcoes")).toEqual([{ data_prevista: "2027-02-28" }]);
  });
});

describe("failures write nothing of the envelope", () => {
  type Variant = (exams: ExamToCache[], items: Json[]) => { exams?: ExamToCache[]; items?: Json[] | null; n?: number };
  const p = (exams: ExamToCache[], i = 0) => exams[i].payload as Json;
  const cases: [string, Variant, string][] = [
    ["no dadosProva", (e) => (delete p(e).dadosProva, {}), `idprovaenvelope${M.missing}`],
    ["blank iddisciplina", (e) => ((p(e).dadosProva.iddisciplina = " "), {}), `iddisciplina${M.missing}`],
    ["no cod_evento", (e) => (delete p(e).dadosProva.cod_evento, {}), `cod_evento${M.missing}`],
    ["no coddisciplina", (e) => (delete p(e).dadosProva.coddisciplina, {}), `coddisciplina${M.missing}`],
    ["question without id", (e) => (delete p(e).listaQuestoes[1].idquestao, {}), `idquestao${M.missing}`],
    [
      "justification without text",
      (e) => ((p(e).listaJustificativasZeroInicial[0].desc_justificativa_zero = ""), {}),
      `desc_justificativa_zero${M.missing}`,
    ],
    ["negative envelope number", () => ({ n: -1 }), M.envelope],
    ["empty distribution", () => ({ items: [] }), M.envelope],
    ["payload of another exam", (e) => ((p(e).dadosProva.idprovaenvelope = 700342), {}), M.otherExam],
    ["payload of another evaluator", (e) => ((p(e).dadosProva.numavaliador = 2), {}), M.otherExam],
    ["item of another event", (_e, i) => ((i[3].cod_evento = "2025"), {}), M.otherEvent],
    ["item of another envelope", (_e, i) => ((i[3].envelope = 35), {}), M.otherEnvelope],
    ["item of evaluator 5", (_e, i) => ((i[3].numavaliador = 5), {}), M.evaluator],
    ["position keys disagree", (e) => ((p(e).dadosProva.num_posicao = 3), {}), `Posição${M.inconsistent}`],
    [
      "planned date keys disagree",
      (e) => ((p(e).dadosProva.data_prevista = "2026-12-15"), {}),
      `Data prevista${M.inconsistent}`,
    ],
    ["evaluation keys disagree", (e) => ((p(e).dadosProva.cod_avaliacao = 2), {}), `Avaliação${M.inconsistent}`],
    [
      "in person without a planned date",
      (e, i) => (delete p(e).dadosProva.dataprevista, delete i[0].dataprevista, {}),
      M.incomplete,
    ],
    ["position 100", (e, i) => ((p(e).dadosProva.numposicao = 100), (i[0].numposicao = 100), {}), M.slotInvalid],
    ["entry and payload disagree", (e) => ((p(e).dadosProva.presente = "N"), {}), M.metadata],
    [
      "subject code of three digits",
      (e, i) => {
        for (const x of e) (x.payload as Json).dadosProva.coddisciplina = "150";
        for (const x of i) x.coddisciplina = "150";
        return {};
      },
      M.subjectCode,
    ],
    ["one position, two ids", (_e, i) => ((i[2].numposicao = 1), {}), M.snapshot],
    ["no questions", (e) => ((p(e).listaQuestoes = []), {}), M.questions],
    [
      "maximum 2.5 with step 1",
      (e) => ((p(e).listaQuestoes[0] = { idquestao: 1501, nota_maxima: 2.5, fracao_minima: 1 }), {}),
      M.scale,
    ],
    [
      "options 0, 0.5, 1.5",
      (e) => ((p(e).listaQuestoes[0] = { idquestao: 1501, lista_opcoes: [0, 0.5, 1.5] }), {}),
      M.options,
    ],
    ["duplicate question ids", (e) => ((p(e).listaQuestoes[1].idquestao = 1501), {}), M.duplicate],
    ["bench not a list", (e) => ((p(e).listaSupervisoresBanca = {}), {}), M.bench],
    ["bench member id", (e) => ((p(e).listaSupervisoresBanca[0].id = "102"), {}), M.benchIdentity],
    ["bench member CPF", (e) => ((p(e).listaSupervisoresBanca[0].cpf = "---"), {}), M.benchCpf],
    ["bench credential", (e) => ((p(e).listaSupervisoresBanca[1].senha_cript = "segredo"), {}), M.benchBcrypt],
  ];

  it.each(cases)("%s", async (_name, variant, message) => {
    await commit(34, envelope(34).exams, envelope(34).items);
    const before = await tablesNow();
    const { exams, items } = envelope(34);
    const changed = variant(exams, items);
    const error = await failureOf(
      commitEnvelope(
        db,
        changed.exams ?? exams,
        changed.n ?? 34,
        changed.items === undefined ? items : changed.items,
        await version(),
        session,
      ),
    );
    expect(error).toBe(message);
    expect(await tablesNow()).toBe(before);
  });

  it("the version moved between the read and the commit, or the session replaced while building", async () => {
    const { exams, items } = envelope(34);
    const before = await tablesNow();
    const moved = await failureOf(
      commit(34, exams, items, { before: () => run(db, "UPDATE controle_distribuicao SET versao = versao + 1") }),
    );
    expect(moved).toContain("Falha de concorrência na transação SQLite");

    const after = await tablesNow();
    let replaced = false;
    station.hook = async (cmd, args, forward) => {
      if (!replaced && cmd === "plugin:sql|select" && String(args.query).includes("FROM envelopes")) {
        replaced = true;
        await signIn(db, { user: "usr-101", server: base, session: "outra", token });
      }
      return forward();
    };
    expect(await failureOf(commit(34, exams, items))).toBe(M.sessionChanged);
    station.hook = (_c, _a, forward) => forward();
    const now = JSON.parse(await tablesNow());
    const then = JSON.parse(after);
    expect(now.provas_cache).toEqual(then.provas_cache);
    expect(now.envelopes).toEqual(then.envelopes);
    expect(before).not.toBe(after); // only the counter moved in the first case
  });
});

describe("pure helpers", () => {
  it("normalizeQuestions: scales, alerts and numbering", () => {
    const q = (o: Json) =>
      normalizeQuestions({ listaQuestoes: [{ idquestao: 7, ...o }], listaJustificativasZeroInicial: [] });
    expect(q({ nota_maxima: 2.5, fracao_minima: 0.5 })[0]).toMatchObject({
      id: "7",
      numero: 1,
      maxima: 2.5,
      fracao: 0.5,
    });
    expect(q({ lista_opcoes: [0, { valor: 0.5 }, { resposta: 1 }] })[0]).toMatchObject({ maxima: 1, fracao: 0.5 });
    expect(() => q({ nota_maxima: 2.5, fracao_minima: 0.3 })).toThrow(M.scale);
    expect(
      q({ nota_maxima: 2, fracao_minima: 1, id_tipo_alerta: "7", alerta_titulo: " ", alerta_msg: " x " })[0],
    ).toMatchObject({ id_tipo_alerta: 7, alerta_titulo: null, alerta_msg: "x" });
    expect(q({ nota_maxima: 2, fracao_minima: 1, id_tipo_alerta: 8, alerta_titulo: "t" })[0].id_tipo_alerta).toBeNull();
    expect(
      q({ nota_maxima: 2, fracao_minima: 1, id_tipo_alerta: 3, alerta_titulo: " ", alerta_msg: "" })[0],
    ).toMatchObject({ id_tipo_alerta: null, alerta_titulo: null, alerta_msg: null });
  });

  it("detectDiscrepancy at and above the threshold; a failing listener does not stop the others", () => {
    const ctx = { c1: { "1": 1 }, c2: { "1": 1 }, somaC1: 6, somaC2: 4 };
    expect(detectDiscrepancy({ ...ctx, limiar: 2 }).discrepante).toBe(false);
    expect(detectDiscrepancy({ ...ctx, limiar: 1.999999 }).discrepante).toBe(true);
    expect(detectDiscrepancy({ ...ctx, c1: { "2": 0, "1": 2 }, c2: { "1": 0, "2": 2 }, limiar: null })).toEqual({
      discrepante: true,
      diferenca: 2,
      extremosOpostos: [1, 2],
    });
    const calls: string[] = [];
    const a = onExamsUpdated(() => {
      throw new Error("falhou");
    });
    const b = onExamsUpdated(() => calls.push("b"));
    const original = console.error;
    const logged: unknown[] = [];
    console.error = (...args: unknown[]) => logged.push(args[0]);
    try {
      notifyExamsUpdated();
    } finally {
      console.error = original;
      a();
      b();
    }
    expect(calls).toEqual(["b"]);
    expect(logged).toEqual(["Falha num ouvinte de provas atualizadas:"]);
  });
});
