// The exchange with the central special-attention queue, through the real
// native core and the HTTPS simulator (scripted replies where the decision
// table needs them).
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { SimScope } from "../../../tools/central-simulator/control";
import type { Rule } from "../../../tools/central-simulator/server";
import { failureOf, startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle } from "../../database/types";
import type { SessionRow } from "../grading/records";
import { SUBJECT, signIn, stationRows } from "./test/fixture";

let station: Station;
let db: DatabaseHandle;
let sa: typeof import("./index");
let sim: SimScope;
let session: SessionRow;
const QUEUE_ONLINE = "Sessão online necessária para atualizar a fila central.";

beforeEach(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
  sa = await import("./index");
  sim = new SimScope();
  await db.transaction(stationRows(sim.baseUrl()));
  session = (await signIn(db, sim, "carlos")) as unknown as SessionRow;
});
afterEach(() => station?.stop());

const rows = () => db.select<Record<string, unknown>>("SELECT * FROM atendimento_especial_provas ORDER BY num_posicao");
const withdraw = (position: number) =>
  sa.withdrawExam(db, {
    provaEnvelopeId: `pe-${position}`,
    disciplinaId: SUBJECT,
    motivo: "Laudo de deficiência visual",
    tipoAtendimento: "Prova ampliada",
  });

it("builds the queue address with one trailing slash removed", () => {
  expect(sa.specialQueueUrl("https://c/api/v1/")).toBe("https://c/api/atendimentos-especiais");
  expect(sa.specialQueueUrl("https://c/api//")).toBe("https://c/api//atendimentos-especiais");
});

describe("publishWithdrawals", () => {
  it("puts a 409 in conflict and publishes the next; a dropped reply stops the run after recording it", async () => {
    await withdraw(1);
    await withdraw(2);
    await sim.special("rival", { idProvaEnvelope: 700341 });
    await sa.publishWithdrawals(db, session);
    const [first, second] = await rows();
    expect([first.conflito_publicacao, first.publicado_em, first.publicacao_erro]).toEqual([
      1,
      null,
      "Desmembramento em conflito. Solicite conciliação à coordenação.",
    ]);
    expect(second.publicado_em).toBeTruthy();

    await withdraw(3);
    await withdraw(5);
    await sim.addRules({ method: "POST", path: "/atendimentos-especiais", dropConnection: true, times: 1 });
    await sa.publishWithdrawals(db, session);
    const [, , third, fifth] = await rows();
    expect([third.publicacao_erro, third.conflito_publicacao]).toEqual(["Conexão com a fila central indisponível.", 0]);
    expect([fifth.publicado_em, fifth.publicacao_erro]).toEqual([null, null]);
    await sa.publishWithdrawals(db, session);
    expect((await rows()).map((r) => r.publicado_em !== null)).toEqual([false, true, true, true]);
  });

  it("publishes a withdrawal made in a representation only from that representation", async () => {
    await withdraw(1);
    await db.execute("UPDATE sessao_usuario SET impersonated_by_usuario_id = 'usr-107'");
    await sa.publishWithdrawals(db, { ...session, impersonated_by_usuario_id: "usr-107" });
    expect((await rows())[0].publicado_em).toBeNull();
  });
});

describe("refreshSpecialQueue", () => {
  const item = (over: Record<string, unknown>) => ({
    atendimentoEspecialId: crypto.randomUUID(),
    idProvaEnvelope: "700343",
    idDisciplina: "515",
    codDisciplina: "15",
    codEvento: "2026",
    tipoAtendimento: "Ledor",
    numPosicao: 3,
    numEnvelope: 34,
    concluida: false,
    iniciado: false,
    listaQuestoes: [{ idquestao: 1501, nota_maxima: 2, fracao_minima: 0.25 }],
    listaJustificativasZeroInicial: [],
    nomeDisciplina: " Matemática ",
    codAvaliacao: 1,
    modalidadeCorrecao: "presencial",
    caminhoExibicaoProva: null,
    observacoes: "",
    criadoEm: "2026-12-14T09:00:00Z",
    ...over,
  });
  const script = (atendimentos: unknown[]) =>
    sim.addRules({ method: "GET", path: "/atendimentos-especiais", status: 200, body: { atendimentos } } as Rule);

  it("applies each item by the decision table and counts the failures", async () => {
    const mine = await withdraw(1);
    await db.execute("UPDATE atendimento_especial_provas SET id_prova_envelope = '000700341', publicado_em = 'x'");
    const concludedUnknown = item({ idProvaEnvelope: "700345", numPosicao: 5, concluida: true });
    const notStarted = item({ idProvaEnvelope: "700342", numPosicao: 2, iniciado: undefined });
    await script([
      item({ atendimentoEspecialId: String(mine.id).toUpperCase(), idProvaEnvelope: "700341", numPosicao: 1 }),
      concludedUnknown,
      notStarted,
      item({ numPosicao: 0 }),
      item({ idProvaEnvelope: "700343", listaQuestoes: [] }),
    ]);
    const warning = await sa.refreshSpecialQueue(db, session);
    expect(warning).toBe("2 atendimento(s) sem atualização. Identificação da prova especial incompleta.");
    const local = await rows();
    expect(local.map((r) => [r.id, r.status, r.disponivel_central, r.nome_disciplina])).toEqual([
      [mine.id, "DESMEMBRADA_ESPECIAL", 1, "Matemática"],
      [concludedUnknown.atendimentoEspecialId, "CONCLUIDA", 1, "Matemática"],
    ]);
    expect(local[1].questoes_json).toBe("[]");
    expect(local[1].publicado_em).toBeTruthy();
    // the items' empty lists of zero-grade justifications cleared the event's
    expect(await db.select("SELECT id FROM justificativas_evento")).toEqual([]);
    // the position of the exam concluded centrally left regular grading
    expect(await db.select("SELECT estado FROM provas_envelope WHERE id = 'pe-5'")).toEqual([
      { estado: "DESMEMBRADA_ESPECIAL" },
    ]);
  });

  it("puts a row in conflict for a rival id and makes unseen published rows unavailable", async () => {
    const a = await withdraw(1);
    const b = await withdraw(2);
    await db.execute("UPDATE atendimento_especial_provas SET publicado_em = 'x'");
    await script([item({ idProvaEnvelope: "700341", numPosicao: 1 })]);
    expect(await sa.refreshSpecialQueue(db, session)).toBeNull();
    const [ra, rb] = await rows();
    expect(ra.id).toBe(a.id);
    expect([ra.conflito_publicacao, String(ra.publicacao_erro).startsWith("Outra publicação central (")]).toEqual([
      1,
      true,
    ]);
    expect([rb.id, rb.disponivel_central]).toEqual([b.id, 0]);
    // conflicting rows are listed but never opened
    expect((await sa.listSpecialQueue(db)).map((r) => r.id)).toEqual([a.id]);
    expect(await failureOf(sa.openSpecialGrading(db, String(a.id)))).toBe("Correção especial não encontrada.");
  });

  it("applies an item to a local row: reopens one that arrived concluded, keeps one concluded here, concludes", async () => {
    // [position, local state, item changes, expected status, availability, number of questions]
    const cases: [number, string, Record<string, unknown>, unknown[]][] = [
      [1, "status = 'CONCLUIDA'", {}, ["DESMEMBRADA_ESPECIAL", 1, 1]],
      [2, "status = 'CONCLUIDA', concluido_em = 'x'", {}, ["CONCLUIDA", 0, 5]],
      [3, "status = 'DESMEMBRADA_ESPECIAL'", { concluida: true }, ["CONCLUIDA", 1, 5]],
    ];
    for (const [position, state, over, expected] of cases) {
      const local = await withdraw(position);
      await db.execute(`UPDATE atendimento_especial_provas SET ${state}, publicado_em = NULL WHERE id = ?`, [
        String(local.id),
      ]);
      await sa.applyCentralItem(
        db,
        session,
        item({
          atendimentoEspecialId: local.id,
          idProvaEnvelope: `70034${position}`,
          numPosicao: position,
          listaJustificativasZeroInicial: [{ id_justificativa_zero: 9, desc_justificativa_zero: "Em branco" }],
          ...over,
        }),
      );
      const [after] = await db.select<Record<string, unknown>>(
        "SELECT * FROM atendimento_especial_provas WHERE id = ?",
        [String(local.id)],
      );
      expect([
        state,
        after.status,
        after.disponivel_central,
        JSON.parse(String(after.questoes_json)).length,
        !!after.publicado_em,
        after.nome_disciplina,
      ]).toEqual([state, ...expected, true, "Matemática"]);
    }
    // the reopened exam brought the event's zero-grade justifications
    expect(await db.select("SELECT id_remoto FROM justificativas_evento WHERE cod_evento = '2026'")).toEqual([
      { id_remoto: "9" },
    ]);
  });

  it("refuses an offline session before any request", async () => {
    await db.execute("UPDATE sessao_usuario SET offline_valido = 1, autorizacao_offline_ate = '2099-01-01'");
    expect(await failureOf(sa.refreshSpecialQueue(db, { ...session, offline_valido: 1 }))).toBe(
      "Sessão online necessária para atualizar a fila central.",
    );
    expect((await sim.log()).filter((e) => e.route === "/atendimentos-especiais")).toEqual([]);
  });
});

describe("the online session check before a queue transaction", () => {
  it("refuses, writing nothing, whatever part of the session, its user or the clock went wrong", async () => {
    const mine = await withdraw(1);
    await db.execute("UPDATE atendimento_especial_provas SET publicado_em = 'x'");
    const central = {
      atendimentoEspecialId: mine.id,
      idProvaEnvelope: "700341",
      idDisciplina: "515",
      codDisciplina: "15",
      codEvento: "2026",
      tipoAtendimento: "Ledor",
      numPosicao: 1,
      numEnvelope: 34,
      concluida: false,
      iniciado: true,
      nomeDisciplina: "Nome da central",
    };
    const [clock] = await db.select<{ valor: string }>(
      "SELECT valor FROM configuracoes_locais WHERE chave = 'referencia_relogio_central'",
    );
    const setClock = (valor: string | null) =>
      valor === null
        ? "DELETE FROM configuracoes_locais WHERE chave = 'referencia_relogio_central'"
        : `INSERT OR REPLACE INTO configuracoes_locais (chave, valor, atualizado_em) VALUES ('referencia_relogio_central', '${valor}', 'x')`;
    const cases: [string, string, string][] = [
      [
        "expired",
        "UPDATE sessao_usuario SET ttl_expiracao = 1",
        `UPDATE sessao_usuario SET ttl_expiracao = ${session.ttl_expiracao}`,
      ],
      [
        "other token",
        "UPDATE sessao_usuario SET token = 'outro'",
        `UPDATE sessao_usuario SET token = '${session.token}'`,
      ],
      [
        "inactive user",
        "UPDATE usuarios SET ativo = 0 WHERE id = 'usr-102'",
        "UPDATE usuarios SET ativo = 1 WHERE id = 'usr-102'",
      ],
      [
        "other profile",
        "UPDATE usuarios SET perfil = 'Corretor' WHERE id = 'usr-102'",
        "UPDATE usuarios SET perfil = 'Supervisor' WHERE id = 'usr-102'",
      ],
      ["unreadable clock", setClock("{"), setClock(clock?.valor ?? null)],
      [
        "clock far ahead",
        setClock(JSON.stringify({ central: 4102444800000, local: Date.now() })),
        setClock(clock?.valor ?? null),
      ],
    ];
    for (const [name, spoil, mend] of cases) {
      await db.execute(spoil);
      expect([name, await failureOf(sa.requireOnlineSession(db, session))]).toEqual([name, QUEUE_ONLINE]);
      expect([name, await failureOf(sa.applyCentralItem(db, session, central))]).toEqual([name, QUEUE_ONLINE]);
      await db.execute(mend);
    }
    expect((await rows())[0].nome_disciplina).toBeNull();
    await sa.applyCentralItem(db, session, central);
    expect((await rows())[0].nome_disciplina).toBe("Nome da central");
  });
});

describe("confirmPublication", () => {
  it("is false for an unpublished Pedagogo-only evaluation and confirms a coordinator's through the queue", async () => {
    const row = await withdraw(2);
    const evaluation = {
      atendimento_especial_id: row.id,
      id_prova_envelope: "700342",
      cod_evento: "2026",
      cod_disciplina: "15",
      coordenador_id: null,
    };
    expect(await sa.confirmPublication(db, session, evaluation)).toBe(false);
    expect(await sa.confirmPublication(db, session, { ...evaluation, coordenador_id: "usr-102" })).toBe(false);
    await sim.special("item", { idProvaEnvelope: 700342, atendimentoEspecialId: row.id });
    expect(await sa.confirmPublication(db, session, { ...evaluation, coordenador_id: "usr-102" })).toBe(true);
    expect((await rows())[0].publicado_em).toBeTruthy();
    // another identity than the row's is never confirmed
    expect(await sa.confirmPublication(db, session, { ...evaluation, cod_evento: "2025" })).toBe(false);
  });
});
