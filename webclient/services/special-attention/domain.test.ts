// Withdrawal for special attention, opening and the distribution, through the
// real native core on a fixture database.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { failureOf, startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle, SqlValue } from "../../database/types";
import {
  ADMIN,
  ENVELOPE,
  ENVELOPE_ID,
  EVENT,
  GRADER,
  SERVER,
  SUBJECT,
  SUBJECT_CODE,
  SUPERVISOR,
  cacheId,
  count,
  examId,
  insert,
  positionId,
  seed,
  session,
  user,
} from "../grading/test/fixture";

let station: Station;
let db: DatabaseHandle;
let sa: typeof import("./index");

const MOTIVO = "Laudo de baixa visão";

async function signIn(usuarioId: string, perfil: string, extra: Record<string, SqlValue> = {}) {
  await db.transaction([
    { query: "DELETE FROM sessao_usuario" },
    session(usuarioId, { perfil, data_login: new Date().toISOString(), ...extra }),
  ]);
}

/** Links the supervisor through the subject's synchronised bench snapshot. */
async function linkSupervisor(usuarioId = SUPERVISOR, perfil = "Supervisor") {
  await db.transaction([
    { query: "UPDATE disciplinas SET supervisao_sincronizada = 1 WHERE id = ?", bindValues: [SUBJECT] },
    insert("supervisores_banca", {
      disciplina_id: SUBJECT,
      usuario_id: usuarioId,
      cpf: "000.000.003-01",
      nome: "Sup",
      email: "s@x",
      perfil,
      ativo: 1,
    }),
  ]);
}

beforeEach(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
  sa = await import("./index");
  await seed(db);
  await db.transaction([user("usr-401", "Coordenador"), user("usr-501", "Pedagogo")]);
});
afterEach(() => station?.stop());

const inPerson = (position: number, motivo = MOTIVO) => ({
  provaEnvelopeId: positionId(position),
  disciplinaId: SUBJECT,
  motivo,
  tipoAtendimento: "LEDOR",
});

describe("withdrawExam", () => {
  it("writes the row, its audit row, deactivates the copies, marks the position, recounts and announces once", async () => {
    await signIn(SUPERVISOR, "Supervisor");
    await linkSupervisor();
    await db.execute("UPDATE envelopes SET total_provas = 4, provas_prontas = 4 WHERE id = ?", [ENVELOPE_ID]);
    // the node test environment has no window events of its own
    const target = new EventTarget();
    Object.assign(window, {
      addEventListener: target.addEventListener.bind(target),
      removeEventListener: target.removeEventListener.bind(target),
      dispatchEvent: target.dispatchEvent.bind(target),
    });
    let events = 0;
    const onEvent = () => events++;
    window.addEventListener(sa.SPECIAL_ATTENTION_EVENT, onEvent);
    try {
      expect(await failureOf(sa.withdrawExam(db, inPerson(2, " 123456789 ")))).toBe(sa.MSG.reason);
      const row = await sa.withdrawExam(db, inPerson(2, " 1234567890 "));
      expect(row).toMatchObject({
        servidor_url: SERVER,
        cod_evento: EVENT,
        cod_disciplina: SUBJECT_CODE,
        id_prova_envelope: examId(2),
        prova_envelope_id: positionId(2),
        envelope_id: ENVELOPE_ID,
        num_envelope: ENVELOPE,
        num_posicao: 2,
        status: "DESMEMBRADA_ESPECIAL",
        documento_fixture: "/fixture-prova.svg",
      });
      expect(JSON.parse(String(row.questoes_json)).map((q: { id: string }) => q.id)).toEqual(["q1", "q2"]);
      const audit = await db.select("SELECT * FROM log_overrides_distribuicao");
      expect(audit).toEqual([
        expect.objectContaining({
          atendimento_id: row.id,
          autor_id: SUPERVISOR,
          motivo: "1234567890",
          criado_em: row.criado_em,
        }),
      ]);
      expect(await db.select("SELECT ativo FROM provas_cache WHERE id = ?", [cacheId(2)])).toEqual([{ ativo: 0 }]);
      expect(await db.select("SELECT estado FROM provas_envelope WHERE id = ?", [positionId(2)])).toEqual([
        { estado: "DESMEMBRADA_ESPECIAL" },
      ]);
      // positions 1, 3, 4 remain present and regular (5 is absent)
      expect(await db.select("SELECT total_provas, provas_prontas FROM envelopes WHERE id = ?", [ENVELOPE_ID])).toEqual(
        [{ total_provas: 3, provas_prontas: 3 }],
      );
      expect(await db.select("SELECT versao FROM controle_distribuicao")).toEqual([{ versao: 1 }]);
      expect(events).toBe(1);
      // a second withdrawal of the same exam is refused by the regular guard
      expect(await failureOf(sa.withdrawExam(db, inPerson(2)))).toBe(
        "Prova desmembrada para correção especial. Correção regular bloqueada.",
      );
    } finally {
      window.removeEventListener(sa.SPECIAL_ATTENTION_EVENT, onEvent);
    }
  });

  it.each([
    ["a grader", GRADER, "Corretor", false, inPerson(1), refusal("withdrawRole")],
    ["an unlinked coordinator", "usr-401", "Coordenador", false, inPerson(1), refusal("unlinked")],
    ["an administrator without a link", ADMIN, "Administrador", false, inPerson(1), null],
    [
      "a linked supervisor, evaluator-3 copy",
      SUPERVISOR,
      "Supervisor",
      true,
      { provaCacheId: "c3" },
      refusal("regularUnavailable"),
    ],
    ["a linked supervisor, absent position", SUPERVISOR, "Supervisor", true, inPerson(5), refusal("absent")],
    ["a linked supervisor, graded exam", SUPERVISOR, "Supervisor", true, inPerson(3), refusal("graded")],
  ])("%s", async (_name, usuario, perfil, linked, request, expected) => {
    await signIn(usuario, perfil);
    if (linked) await linkSupervisor();
    await db.transaction([
      insert("provas_cache", {
        id: "c3",
        id_prova_envelope: examId(1),
        num_avaliador: 3,
        disciplina_id: SUBJECT,
        cod_evento: EVENT,
        cod_disciplina: SUBJECT_CODE,
        envelope_numero: ENVELOPE,
        dono_usuario_id: GRADER,
        servidor_url: SERVER,
        questoes_json: "[]",
        dados_json: "{}",
        documento_fixture: "",
        versao: "v",
        pronto_em: "x",
      }),
      // an evaluation of position 3, still unsent, blocks its withdrawal
      insert("avaliacoes_locais", {
        id: "av-3",
        disciplina_id: SUBJECT,
        corretor_id: GRADER,
        notas_json: "{}",
        soma_das_notas: 1,
        criado_em: "x",
        num_envelope: ENVELOPE,
        num_posicao: 3,
        num_avaliador: 1,
        id_prova_envelope: examId(3),
        cod_evento: EVENT,
        cod_disciplina: SUBJECT_CODE,
        servidor_url: SERVER,
      }),
    ]);
    const req = { motivo: MOTIVO, tipoAtendimento: "LEDOR", ...request };
    if (expected === null) {
      await expect(sa.withdrawExam(db, req)).resolves.toMatchObject({ num_posicao: 1 });
    } else {
      expect(await failureOf(sa.withdrawExam(db, req))).toBe(expected);
      expect(await count(db, "atendimento_especial_provas")).toBe(0);
      expect(await count(db, "log_overrides_distribuicao")).toBe(0);
    }
  });

  it.each([
    [3, 1],
    [4, 0],
  ])("with %i concurrent distribution changes it writes %i row", async (failures, rows) => {
    await signIn(SUPERVISOR, "Supervisor");
    await linkSupervisor();
    let left = failures;
    station.hook = async (cmd, args, forward) => {
      if (
        cmd === "execute_sqlite_transaction" &&
        left > 0 &&
        JSON.stringify(args).includes("atendimento_especial_provas")
      ) {
        left--;
        await station.harness.invoke("execute_sqlite_transaction", {
          operations: [{ query: "UPDATE controle_distribuicao SET versao = versao + 1 WHERE id = 'especial'" }],
        });
      }
      return forward();
    };
    const attempt = sa.withdrawExam(db, inPerson(1));
    if (rows === 1) await attempt;
    else expect(await failureOf(attempt)).toContain("Falha de concorrência na transação SQLite");
    expect(await count(db, "atendimento_especial_provas")).toBe(rows);
    expect(await count(db, "log_overrides_distribuicao")).toBe(rows);
    expect(await count(db, "provas_cache", "ativo = 0")).toBe(rows);
  });
});

// Messages are read lazily: the module is loaded anew for each station.
function refusal(key: string): string {
  const table: Record<string, string> = {
    withdrawRole: "Perfil não autorizado para desmembrar provas.",
    unlinked: "Coordenador sem vínculo com esta disciplina.",
    regularUnavailable: "Prova regular indisponível nesta sessão.",
    absent: "Prova regular presente não encontrada.",
    graded: "Prova com avaliação concluída. Solicite análise da coordenação.",
  };
  return table[key];
}

describe("queue, opening and distribution", () => {
  it("lists and opens a withdrawn exam for a Pedagogo and refuses an unlinked coordinator", async () => {
    await signIn(ADMIN, "Administrador");
    const row = await sa.withdrawExam(db, inPerson(2));
    await db.execute(
      "INSERT INTO laudos_atendimento_especial (id, servidor_url, cod_evento, cod_disciplina, id_prova_envelope, laudo, orientacoes) VALUES ('l1', ?, ?, ?, ?, 'Baixa visão', 'Fonte ampliada')",
      [SERVER, EVENT, SUBJECT_CODE, examId(2)],
    );
    await signIn("usr-501", "Pedagogo", { autorizacao_offline_ate: null });
    const queue = await sa.listSpecialQueue(db);
    expect(queue.map((r) => [r.id, r.nome_disciplina, r.cod_disciplina_etiqueta])).toEqual([[row.id, "Biologia", "7"]]);
    const opened = await sa.openSpecialGrading(db, String(row.id));
    expect(opened.laudo).toEqual({ laudo: "Baixa visão", orientacoes: "Fonte ampliada" });
    expect(opened.questoes).toHaveLength(2);
    expect(opened.autorizacaoConclusao.sessaoId).toBe("sess-usr-501");

    await signIn("usr-401", "Coordenador");
    expect(await sa.listSpecialQueue(db)).toEqual([]);
    expect(await failureOf(sa.openSpecialGrading(db, String(row.id)))).toBe(sa.MSG.access);
    // an authorisation of the Pedagogo's session does not open it for another session
    expect(await failureOf(sa.openSpecialGrading(db, String(row.id), opened.autorizacaoConclusao))).toBe(sa.MSG.access);
  });

  it("refuses an expired session unless it is editing the exam", async () => {
    await signIn("usr-501", "Pedagogo");
    await db.transaction([
      insert("atendimento_especial_provas", {
        id: "ae-1",
        servidor_url: SERVER,
        cod_evento: EVENT,
        cod_disciplina: SUBJECT_CODE,
        disciplina_id: SUBJECT,
        id_prova_envelope: "P9",
        num_envelope: 9,
        num_posicao: 1,
        tipo_atendimento: "LEDOR",
        questoes_json: "[]",
        documento_fixture: "",
        criado_em: "2026-01-01",
      }),
    ]);
    const opened = await sa.openSpecialGrading(db, "ae-1");
    await db.execute("UPDATE sessao_usuario SET ttl_expiracao = ?", [Date.now() - 1000]);
    expect(await failureOf(sa.openSpecialGrading(db, "ae-1", opened.autorizacaoConclusao))).toBe(sa.MSG.session);
    const { setEditPending } = await import("../update/UpdateManager");
    setEditPending(true, "teste");
    try {
      const again = await sa.openSpecialGrading(db, "ae-1", opened.autorizacaoConclusao);
      expect(again.autorizacaoConclusao).toBe(opened.autorizacaoConclusao);
      expect(await failureOf(sa.openSpecialGrading(db, "ae-1"))).toBe(sa.MSG.session);
    } finally {
      setEditPending(false, "teste");
    }
  });

  it("groups the distribution per envelope and grader with statuses, positions and unresolved copies last", async () => {
    await signIn(SUPERVISOR, "Supervisor");
    await linkSupervisor();
    await sa.withdrawExam(db, inPerson(2));
    await db.transaction([
      // a copy whose recorded position contradicts the distribution
      insert("provas_cache", {
        id: "c-bad",
        id_prova_envelope: examId(4),
        num_avaliador: 2,
        disciplina_id: SUBJECT,
        cod_evento: EVENT,
        cod_disciplina: SUBJECT_CODE,
        envelope_numero: ENVELOPE,
        dono_usuario_id: GRADER,
        servidor_url: SERVER,
        questoes_json: "[]",
        dados_json: JSON.stringify({ dadosProva: { numposicao: 3 } }),
        documento_fixture: "",
        versao: "v",
        pronto_em: "x",
      }),
    ]);
    const groups = await sa.loadDistribution(db);
    // the envelope's owner is also its planned grader: one group, not two
    expect(groups).toHaveLength(1);
    const [g] = groups;
    expect(g).toMatchObject({ numero: ENVELOPE, disciplina: "Biologia", evento: EVENT, corretorId: GRADER });
    expect(g.provas.map((p) => [p.posicao, p.avaliador, p.status])).toEqual([
      [1, 1, "Pendente"],
      [2, 1, "Correção Especial"],
      [3, 1, "Pendente"],
      [4, 1, "Pendente"],
      [null, 1, "Pendente"],
      [null, 2, "Pendente"],
    ]);
    expect(g.provas.slice(4).map((p) => p.erroIdentificacao)).toEqual([
      "Prova registrada como ausente na distribuição.",
      "Posição do cache diverge da distribuição presencial.",
    ]);
    expect(g.provas[0].pedido).toEqual({ provaCacheId: cacheId(1), numPosicao: 1 });
    expect(g.totalRegular).toBe(5);
    expect(g.pendentes).toBe(5);

    await signIn(GRADER, "Corretor");
    expect(await failureOf(sa.loadDistribution(db))).toBe(sa.MSG.distributionRole);
  });
});
