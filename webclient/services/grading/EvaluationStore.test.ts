// The evaluation store against a station database: every refusal leaves the
// database as it was; saves, releases and replacements as one transaction.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle, SqlOperation, SqlValue } from "../../database/types";
import { identifyExam } from "./identification";
import { registerRelease } from "./release";
import {
  contingencyExamId,
  INSERT_COLUMNS,
  listZeroJustifications,
  onEvaluationSaved,
  saveEvaluation,
  SAVED_EVENT,
  type GradingInput,
} from "./EvaluationStore";
import { dailyTarget, formatLocalDate, gradedToday, quotaProgress } from "./DailyQuota";
import {
  ADMIN,
  cacheId,
  count,
  ENVELOPE_ID,
  EVENT,
  examId,
  GRADER,
  grading,
  insert,
  label,
  OTHER_GRADER,
  positionId,
  seed,
  SERVER,
  SUBJECT,
  SUBJECT_CODE,
  SUPERVISOR,
  T0,
} from "./test/fixture";

let station: Station;
let db: DatabaseHandle;

beforeAll(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
  await seed(db);
});
afterAll(() => station?.stop());
beforeEach(async () => {
  station.hook = (_cmd, _args, forward) => forward();
  await db.transaction([
    sql("DELETE FROM avaliacoes_substituidas"),
    sql("DELETE FROM avaliacoes_locais"),
    sql("DELETE FROM discrepancias_locais"),
  ]);
});

const sql = (query: string, ...bindValues: SqlValue[]): SqlOperation => ({ query, bindValues });

const zero = { notas: { 1: 0, 2: 0 }, somaDasNotas: 0 };
const consent = {
  idJustificativaZero: "jz-1",
  supervisorAnuenteId: SUPERVISOR,
  anuenciaEm: "2026-12-13T10:00:00.000Z",
};

describe("saveEvaluation refusals leave the database unchanged", () => {
  const cases: [string, () => GradingInput, string, SqlOperation[]?, SqlOperation[]?][] = [
    [
      "no subject",
      () => grading(1, { disciplinaId: "" }),
      "Disciplina e corretor são obrigatórios para gravar a avaliação.",
    ],
    [
      "exam without evaluator",
      () => grading(1, { prova: null, idProvaEnvelope: "P1" }),
      "Prova e número do avaliador devem ser informados juntos.",
    ],
    ["negative total", () => grading(1, { somaDasNotas: -1 }), "Soma das notas inválida."],
    ["infinite total", () => grading(1, { somaDasNotas: Infinity }), "Soma das notas inválida."],
    [
      "evaluator 5",
      () => grading(1, { prova: { ...grading(1).prova!, numAvaliador: 5 } }),
      "Avaliação sem prova ou com número de avaliador inválido não pode ser gravada.",
    ],
    [
      "another user's session",
      () => grading(1),
      "Sessão não corresponde ao corretor e servidor da avaliação.",
      [sql("UPDATE sessao_usuario SET usuario_id = ?", OTHER_GRADER)],
      [sql("UPDATE sessao_usuario SET usuario_id = ?", GRADER)],
    ],
    [
      "no session row at all",
      () => grading(1),
      "Sessão não corresponde ao corretor e servidor da avaliação.",
      [sql("UPDATE sessao_usuario SET data_login = '0000'"), sql("DELETE FROM sessao_usuario")],
      [
        insert("sessao_usuario", {
          id: `sess-${GRADER}`,
          usuario_id: GRADER,
          token: "tok",
          perfil: "Corretor",
          data_login: new Date().toISOString(),
          ttl_expiracao: Date.now() + 3_600_000,
          offline_valido: 0,
          servidor_url: SERVER,
          versao: 1,
        }),
      ],
    ],
    [
      "central id diverging",
      () => grading(1, { idProvaEnvelope: "P9", numAvaliador: 1 }),
      "Identificação central diverge da prova presencial.",
    ],
    [
      "no cached copy",
      () => grading(1),
      "Estrutura da prova presencial indisponível no cache.",
      [sql("UPDATE provas_cache SET ativo = 0 WHERE id = ?", cacheId(1))],
      [sql("UPDATE provas_cache SET ativo = 1 WHERE id = ?", cacheId(1))],
    ],
    [
      "withdrawn for special attention",
      () => grading(3),
      "Prova desmembrada para correção especial. Correção regular bloqueada.",
      [
        insert("atendimento_especial_provas", {
          id: "ae-1",
          servidor_url: SERVER,
          cod_evento: EVENT,
          cod_disciplina: SUBJECT_CODE,
          disciplina_id: SUBJECT,
          id_prova_envelope: examId(3),
          num_envelope: 1234,
          num_posicao: 3,
          tipo_atendimento: "LEDOR",
          questoes_json: "[]",
          documento_fixture: "/f.svg",
          criado_em: T0,
        }),
      ],
      [sql("DELETE FROM atendimento_especial_provas")],
    ],
    [
      "cached exam graded centrally, no release",
      () => grading(1),
      "Prova selecionada não está disponível para avaliação nesta sessão.",
      [sql("UPDATE provas_cache SET corrigida_central = 1 WHERE id = ?", cacheId(1))],
      [sql("UPDATE provas_cache SET corrigida_central = 0")],
    ],
    [
      "another grader's cached exam",
      () => grading(1, { provaCacheId: cacheId(2) }),
      "Prova selecionada não está disponível para avaliação nesta sessão.",
    ],
    [
      "a pending question",
      () => grading(1, { notas: { 1: 1.5 }, somaDasNotas: 1.5 }),
      "Avaliação incompleta ou com notas inválidas para a disciplina.",
    ],
    [
      "an unknown question",
      () => grading(1, { notas: { 1: 1.5, 2: 0.75, 3: 0 } }),
      "Avaliação incompleta ou com notas inválidas para a disciplina.",
    ],
    [
      "a grade off the scale",
      () => grading(1, { notas: { 1: 1.5, 2: 0.1 }, somaDasNotas: 1.6 }),
      "Avaliação incompleta ou com notas inválidas para a disciplina.",
    ],
    [
      "a total that is not the sum",
      () => grading(1, { somaDasNotas: 2.5 }),
      "Soma das notas não corresponde às notas das questões.",
    ],
    ["zero without justification", () => grading(1, { ...zero }), "Prova com nota zero exige justificativa formal."],
    [
      "positive total with a justification",
      () => grading(1, { idJustificativaZero: "jz-1" }),
      "Justificativa de nota zero só se aplica a provas com soma zero.",
    ],
    [
      "positive total with a consent",
      () => grading(1, { supervisorAnuenteId: SUPERVISOR }),
      "Justificativa de nota zero só se aplica a provas com soma zero.",
    ],
    [
      "justification of the subject but not of the event",
      () => grading(1, { ...zero, ...consent, idJustificativaZero: "jz-2" }),
      "Justificativa de nota zero inválida para a disciplina.",
    ],
    [
      "supervisor without consent time",
      () => grading(1, { ...zero, ...consent, anuenciaEm: null }),
      "Supervisor anuente e data da anuência devem ser gravados juntos.",
    ],
    [
      "zero without supervisor",
      () => grading(1, { ...zero, idJustificativaZero: "jz-1" }),
      "Prova com nota zero exige a anuência do supervisor.",
    ],
    [
      "zero without supervisor although the caller drops the rule",
      () => grading(1, { ...zero, idJustificativaZero: "jz-1", exigirAnuenciaSupervisorNotaZero: false }),
      "Prova com nota zero exige a anuência do supervisor.",
    ],
    [
      "the grader as supervisor",
      () => grading(1, { ...zero, ...consent, supervisorAnuenteId: GRADER }),
      "Supervisor anuente sem permissão para anuir à nota zero deste corretor.",
    ],
    [
      "an administrator outside re-grading",
      () => grading(1, { ...zero, ...consent, supervisorAnuenteId: ADMIN }),
      "Supervisor anuente sem permissão para anuir à nota zero deste corretor.",
    ],
    [
      "no identity at all",
      () =>
        grading(1, {
          prova: { numEnvelope: 0, numPosicao: 1, numAvaliador: 1, provaEnvelopeId: null, idProvaEnvelope: null },
        }),
      "Prova sem identificação da central: pré-carregue a prova antes de corrigi-la. A avaliação não foi gravada.",
    ],
  ];

  it.each(cases)("%s", async (_name, input, text, arrange, restore) => {
    if (arrange) await db.transaction(arrange);
    try {
      const before = await count(db, "avaliacoes_locais");
      await expect(saveEvaluation(db, input())).rejects.toThrow(text);
      expect(await count(db, "avaliacoes_locais")).toBe(before);
    } finally {
      if (restore) await db.transaction(restore);
    }
  });

  it("refuses a second evaluator number of one exam on the same server, not on another", async () => {
    await saveEvaluation(db, grading(1));
    await db.transaction([
      insert("provas_cache", {
        id: cacheId(1, 2),
        id_prova_envelope: examId(1),
        num_avaliador: 2,
        disciplina_id: SUBJECT,
        cod_evento: EVENT,
        cod_disciplina: SUBJECT_CODE,
        envelope_numero: 1234,
        dono_usuario_id: GRADER,
        servidor_url: SERVER,
        questoes_json: JSON.stringify([
          { id: "q1", disciplina_id: SUBJECT, numero_questao: 1, nota_maxima: 2, fracao_minima: 0.5 },
          { id: "q2", disciplina_id: SUBJECT, numero_questao: 2, nota_maxima: 1, fracao_minima: 0.25 },
        ]),
        dados_json: "{}",
        documento_fixture: "/f.svg",
        versao: "v",
        pronto_em: T0,
      }),
    ]);
    try {
      const second = grading(1, {
        prova: null,
        idProvaEnvelope: examId(1),
        numAvaliador: 2,
        provaCacheId: cacheId(1, 2),
      });
      await expect(saveEvaluation(db, second)).rejects.toThrow(
        "O mesmo corretor não pode gravar a 2ª e a 1ª avaliação da mesma prova.",
      );
      await db.transaction([sql("UPDATE avaliacoes_locais SET servidor_url = 'https://outro'")]);
      await expect(saveEvaluation(db, second)).resolves.toMatchObject({ num_avaliador: 2 });
    } finally {
      await db.transaction([
        sql("DELETE FROM avaliacoes_locais"),
        sql("DELETE FROM provas_cache WHERE id = ?", cacheId(1, 2)),
      ]);
    }
  });
});

describe("saveEvaluation", () => {
  it("writes one pending row of 26 columns, then announces it", async () => {
    const heard: string[] = [];
    const events: string[] = [];
    const stop = onEvaluationSaved((row) => heard.push(row.id));
    const failing = onEvaluationSaved(() => {
      throw new Error("ouvinte quebrado");
    });
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const onEvent = () => events.push(SAVED_EVENT);
    const g = globalThis as unknown as { window: EventTarget & { dispatchEvent(e: Event): boolean } };
    g.window.addEventListener?.(SAVED_EVENT, onEvent);
    try {
      const saved = await saveEvaluation(db, grading(1));
      const stored = (await db.select<Record<string, unknown>>("SELECT * FROM avaliacoes_locais"))[0];
      expect(stored).toMatchObject({
        id: saved.id,
        notas_json: '{"1":1.5,"2":0.75}',
        soma_das_notas: 2.25,
        status: "PENDENTE",
        prova_envelope_id: positionId(1),
        id_prova_envelope: examId(1),
        num_envelope: 1234,
        num_posicao: 1,
        num_avaliador: 1,
        cod_evento: EVENT,
        cod_disciplina: SUBJECT_CODE,
        lista_respostas_json: '[{"id":"q1","resposta":1.5},{"id":"q2","resposta":0.75}]',
        servidor_url: SERVER,
        status_avaliacao: "C",
        flg_nota_mant: "N",
        operador_real_id: GRADER,
        operador_perfil: "Corretor",
        tentativas: 0,
        origem: "REGULAR",
      });
      expect(saved.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      expect(INSERT_COLUMNS).toHaveLength(26);
      expect(heard).toEqual([saved.id]);
      expect(errors).toHaveBeenCalledWith("Falha num ouvinte de avaliação gravada:", expect.any(Error));
      const transaction = station.calls.filter((c) => c === "execute_sqlite_transaction").length;
      expect(transaction).toBeGreaterThan(0);
    } finally {
      stop();
      failing();
      g.window.removeEventListener?.(SAVED_EVENT, onEvent);
    }
  });

  it("saves a zero total with a justification of the event and a candidate's consent", async () => {
    const saved = await saveEvaluation(db, grading(2, { ...zero, ...consent }));
    expect(saved).toMatchObject({
      soma_das_notas: 0,
      id_justificativa_zero: "jz-1",
      supervisor_anuente_id: SUPERVISOR,
    });
  });

  it("keeps the central question ids of a subject's structure", async () => {
    await db.transaction([
      sql("DELETE FROM provas_cache WHERE id = ?", cacheId(4)),
      sql("UPDATE provas_envelope SET id_prova_envelope = NULL WHERE id = ?", positionId(4)),
    ]);
    try {
      const saved = await saveEvaluation(db, grading(4, { prova: { ...grading(4).prova!, idProvaEnvelope: null } }));
      expect(JSON.parse(saved.lista_respostas_json!)).toEqual([
        { id: "q1", resposta: 1.5 },
        { id: "q2", resposta: 0.75 },
      ]);
      expect(saved.id_prova_envelope).toBe(positionId(4));
    } finally {
      await db.transaction([
        sql("UPDATE provas_envelope SET id_prova_envelope = ? WHERE id = ?", examId(4), positionId(4)),
      ]);
    }
  });

  it("lists the event's justifications when the event has a list, else the subject's", async () => {
    expect((await listZeroJustifications(db, SUBJECT, EVENT, SUBJECT_CODE, SERVER)).map((j) => j.id)).toEqual(["jz-1"]);
    expect((await listZeroJustifications(db, SUBJECT)).map((j) => j.id)).toEqual(["jz-1"]);
    expect((await listZeroJustifications(db, SUBJECT, "OUTRO", SUBJECT_CODE, SERVER)).map((j) => j.id)).toEqual([]);
  });

  it.each([
    [12, 3, `CONTINGENCIA:S:12:3`],
    [0, 3, null],
    [10000, 3, null],
    [12, 100, null],
    [12.5, 3, null],
  ])("contingency id of envelope %s, position %s", (envelope, position, id) => {
    expect(contingencyExamId("S", envelope, position)).toBe(id);
  });
});

describe("released saves", () => {
  async function release(
    position: number,
    supervisorId = SUPERVISOR,
  ): Promise<{ liberacaoId: string; prova: GradingInput["prova"] }> {
    const identified = await identifyExam(db, GRADER, label(position));
    if (identified.tipo !== "divergente") throw new Error(`not divergent: ${identified.mensagem}`);
    const liberacaoId = await registerRelease(db, {
      corretorId: GRADER,
      supervisorId,
      disciplinaId: SUBJECT,
      prova: identified.prova,
      motivo: identified.motivo,
      identificacao: label(position),
    });
    return { liberacaoId, prova: { ...identified.prova, liberacaoId } };
  }

  it("saves an exam released outside the distribution under its contingency id", async () => {
    const { prova } = await release(7);
    const saved = await saveEvaluation(db, grading(7, { prova }));
    expect(saved.id_prova_envelope).toBe(`CONTINGENCIA:${SUBJECT}:1234:7`);
    expect(saved.prova_envelope_id).toBe(`CONTINGENCIA:${SUBJECT}:1234:7`);
    expect(saved.cod_evento).toBe(EVENT);
  });

  it("fails with the concurrency text when the distribution moves before the commit; an unreleased save does not mind", async () => {
    const { prova } = await release(7);
    const bump = () => {
      station.hook = async (cmd, args, forward) => {
        if (cmd === "execute_sqlite_transaction") {
          await station.harness.invoke("execute_sqlite_transaction", {
            operations: [{ query: "UPDATE controle_distribuicao SET versao = versao + 1 WHERE id = 'especial'" }],
          });
          station.hook = (_c, _a, f) => f();
        }
        return forward();
      };
    };
    bump();
    await expect(saveEvaluation(db, grading(7, { prova }))).rejects.toThrow(
      "Falha de concorrência na transação SQLite.",
    );
    expect(await count(db, "avaliacoes_locais")).toBe(0);
    bump();
    await expect(saveEvaluation(db, grading(1))).resolves.toMatchObject({ status: "PENDENTE" });
  });

  it("replaces an earlier evaluation after a re-grading release, archiving it with its attempts", async () => {
    const first = await saveEvaluation(db, grading(2));
    await db.transaction([
      insert("tentativas_envio", {
        id: "t-1",
        avaliacao_id: first.id,
        iniciado_em: T0,
        resultado: "ERRO",
        detalhe: "rede",
      }),
    ]);
    const { prova, liberacaoId } = await release(2, ADMIN);
    const second = await saveEvaluation(db, grading(2, { prova, notas: { 1: 2, 2: 1 }, somaDasNotas: 3 }));
    const rows = await db.select<{ id: string }>("SELECT id FROM avaliacoes_locais");
    expect(rows.map((r) => r.id)).toEqual([second.id]);
    const archived = await db.select<Record<string, string>>("SELECT * FROM avaliacoes_substituidas");
    expect(archived).toHaveLength(1);
    expect(archived[0]).toMatchObject({
      avaliacao_id: first.id,
      substituida_por: second.id,
      liberacao_id: liberacaoId,
    });
    expect(JSON.parse(archived[0].avaliacao_json)).toMatchObject({ id: first.id, soma_das_notas: 2.25 });
    expect(Object.keys(JSON.parse(archived[0].avaliacao_json))).toHaveLength(37);
    expect(JSON.parse(archived[0].tentativas_json)).toEqual([
      { id: "t-1", avaliacao_id: first.id, iniciado_em: T0, resultado: "ERRO", detalhe: "rede" },
    ]);
    expect(await count(db, "tentativas_envio")).toBe(0);
  });

  it("refuses a re-grading whose recorded earlier evaluation is no longer the one found", async () => {
    const first = await saveEvaluation(db, grading(2));
    const { prova } = await release(2, ADMIN);
    await db.transaction([sql("UPDATE avaliacoes_locais SET id = 'outra' WHERE id = ?", first.id)]);
    await expect(saveEvaluation(db, grading(2, { prova }))).rejects.toThrow(
      "A versão anterior da avaliação mudou. Identifique a prova e solicite nova liberação.",
    );
  });

  it("refuses a release record whose columns no longer give its hash", async () => {
    const { prova, liberacaoId } = await release(7);
    await db.transaction([
      sql("DROP TRIGGER log_liberacoes_prova_imutavel_update"),
      sql("UPDATE log_liberacoes_prova SET criado_em = '2026-01-01T00:00:00.000Z' WHERE id = ?", liberacaoId),
    ]);
    await expect(saveEvaluation(db, grading(7, { prova }))).rejects.toThrow(
      "Liberação não corresponde à avaliação ou possui auditoria inválida.",
    );
    expect(await count(db, "avaliacoes_locais")).toBe(0);
  });

  it("refuses a release whose divergences changed since", async () => {
    await db.transaction([sql("UPDATE correcoes SET data_prevista = '2026-01-01'")]);
    try {
      const { prova } = await release(1);
      await db.transaction([sql("UPDATE correcoes SET usuario_id = ?", OTHER_GRADER)]);
      await expect(saveEvaluation(db, grading(1, { prova }))).rejects.toThrow(
        "Liberação obsoleta: a distribuição ou as divergências da prova mudaram. Identifique a prova novamente.",
      );
    } finally {
      await db.transaction([
        sql("UPDATE correcoes SET data_prevista = ?, usuario_id = ?", formatLocalDate(new Date()), GRADER),
      ]);
    }
  });
});

describe("arbitration", () => {
  it("resolves the pending discrepancy of the exam, and again when its evaluation was replaced", async () => {
    const key = JSON.stringify([GRADER, SERVER, examId(3)]);
    await db.transaction([
      sql("UPDATE provas_cache SET num_avaliador = 3, id = ? WHERE id = ?", cacheId(3, 3), cacheId(3)),
      insert("correcoes", {
        id: "cor-3",
        envelope_id: ENVELOPE_ID,
        usuario_id: GRADER,
        num_avaliador: 3,
        data_prevista: formatLocalDate(new Date()),
      }),
      insert("discrepancias_locais", {
        id: key,
        dono_usuario_id: GRADER,
        servidor_url: SERVER,
        id_prova_envelope: examId(3),
        nota_c1: 1,
        nota_c2: 3,
        diferenca: 2,
        status: "RESOLVIDA",
        avaliacao_id: "substituida",
        detectada_em: T0,
      }),
    ]);
    try {
      const saved = await saveEvaluation(db, grading(3, { prova: { ...grading(3).prova!, numAvaliador: 3 } }));
      expect(saved.status_avaliacao).toBe("D");
      const d = (await db.select<Record<string, unknown>>("SELECT * FROM discrepancias_locais"))[0];
      expect(d).toMatchObject({
        status: "RESOLVIDA",
        arbitro_id: GRADER,
        avaliacao_id: saved.id,
        resolvida_em: saved.criado_em,
      });
    } finally {
      await db.transaction([
        sql("DELETE FROM avaliacoes_locais"),
        sql("DELETE FROM discrepancias_locais"),
        sql("DELETE FROM correcoes WHERE id = 'cor-3'"),
        sql("UPDATE provas_cache SET num_avaliador = 1, id = ? WHERE id = ?", cacheId(3), cacheId(3, 3)),
      ]);
    }
  });
});

describe("daily quota", () => {
  it("counts today's present, regular positions and the grader's regular evaluations of today", async () => {
    const today = formatLocalDate(new Date());
    expect(await dailyTarget(db, GRADER, today)).toBe(4);
    expect(await dailyTarget(db, GRADER, "2000-01-01")).toBe(0);
    await saveEvaluation(db, grading(1));
    await db.transaction([
      insert("avaliacoes_locais", {
        id: "other-server",
        disciplina_id: SUBJECT,
        corretor_id: GRADER,
        notas_json: "{}",
        soma_das_notas: 1,
        criado_em: new Date().toISOString(),
        num_avaliador: 1,
        id_prova_envelope: "X",
        servidor_url: "https://outro",
      }),
    ]);
    expect(await gradedToday(db, GRADER, new Date())).toBe(1);
    expect(await gradedToday(db, GRADER, new Date(Date.now() + 2 * 86_400_000))).toBe(0);
  });

  it.each([
    [0, 0, 0, 0],
    [1, 0, 0, 0],
    [199, 200, 99, 1],
    [200, 200, 100, 0],
    [250, 200, 100, 0],
    [-3, 10, 0, 10],
    [Number.NaN, 10, 0, 10],
  ])("%s of %s is %s %% with %s left", (done, target, percentual, restantes) => {
    expect(quotaProgress(done, target)).toEqual({ percentual, restantes });
  });
});
