// The online queue, the recovery check and the grading view over a migrated
// station database holding the grader's distribution.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle, SqlOperation, SqlValue } from "../../database/types";
import {
  buildOnlineQueue,
  checkRecoveryEligibility,
  isEnvelopeComplete,
  nextPendingExam,
  RECOVERY_MESSAGES,
  resolveGradingView,
  withActiveStatus,
  type QueueEntry,
} from "./OnlineQueue";
import { cacheId, examId, GRADER, insert, OTHER_GRADER, positionId, seed, SERVER, SUBJECT, T0 } from "./test/fixture";

let station: Station;
let db: DatabaseHandle;

beforeAll(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
  await seed(db);
  // The fixture's five in-person rows are online exams for these tests, except the absent position.
  await db.transaction([
    sql("UPDATE provas_cache SET modalidade = 'online'"),
    sql("DELETE FROM provas_cache WHERE id = ?", cacheId(5)),
  ]);
});
afterAll(() => station?.stop());

const sql = (query: string, ...bindValues: SqlValue[]): SqlOperation => ({ query, bindValues });

function cached(id: string, values: Record<string, SqlValue>): SqlOperation {
  return insert("provas_cache", {
    id,
    id_prova_envelope: id,
    num_avaliador: 1,
    disciplina_id: SUBJECT,
    cod_evento: "EV26",
    cod_disciplina: "07",
    envelope_numero: 1,
    dono_usuario_id: GRADER,
    servidor_url: SERVER,
    questoes_json: "[]",
    dados_json: "{}",
    documento_fixture: "/f.svg",
    versao: "v",
    pronto_em: T0,
    modalidade: "online",
    ...values,
  });
}

let evaluationSeq = 0;
function evaluation(position: number, values: Record<string, SqlValue> = {}): SqlOperation {
  evaluationSeq += 1;
  return insert("avaliacoes_locais", {
    id: `av-${evaluationSeq}`,
    disciplina_id: SUBJECT,
    corretor_id: GRADER,
    notas_json: "{}",
    soma_das_notas: 1,
    status: "PENDENTE",
    criado_em: T0,
    prova_envelope_id: positionId(position),
    num_envelope: 1234,
    num_posicao: position,
    num_avaliador: 1,
    id_prova_envelope: examId(position),
    cod_evento: "EV26",
    cod_disciplina: "07",
    servidor_url: SERVER,
    ...values,
  });
}

const cleanup: SqlOperation[] = [];
afterEach(async () => {
  await db.transaction([
    sql("DELETE FROM avaliacoes_locais"),
    sql("UPDATE provas_cache SET corrigida_central = 0, modalidade = 'online'"),
    ...cleanup.splice(0),
  ]);
});

const ids = (q: QueueEntry[]) => q.map((e) => e.id);

describe("buildOnlineQueue", () => {
  it("orders by event and subject in numeric collation, envelope as a number, exam, then evaluator", async () => {
    await db.transaction([
      sql("DELETE FROM provas_cache"),
      cached("E10-A", { cod_evento: "10", envelope_numero: 1 }),
      cached("E2-env10", { cod_evento: "2", envelope_numero: 10 }),
      cached("E2-env9-b", { cod_evento: "2", envelope_numero: 9, id_prova_envelope: "P10" }),
      cached("E2-env9-a2", { cod_evento: "2", envelope_numero: 9, id_prova_envelope: "P2", num_avaliador: 2 }),
      cached("E2-env9-a1", { cod_evento: "2", envelope_numero: 9, id_prova_envelope: "P2", num_avaliador: 1 }),
      cached("E2-sub10", { cod_evento: "2", cod_disciplina: "10", envelope_numero: 1 }),
      cached("E2-noenv", { cod_evento: "2", envelope_numero: "sem" }),
      cached("presencial", { cod_evento: "1", modalidade: "presencial" }),
      cached("sem-modalidade", { cod_evento: "1", modalidade: null }),
      cached("inativa", { cod_evento: "1", ativo: 0 }),
      cached("de-outro", { cod_evento: "1", dono_usuario_id: OTHER_GRADER }),
    ]);
    try {
      const queue = await buildOnlineQueue(db);
      expect(ids(queue)).toEqual([
        "sem-modalidade",
        "E2-env9-a1",
        "E2-env9-a2",
        "E2-env9-b",
        "E2-env10",
        "E2-noenv",
        "E2-sub10",
        "E10-A",
      ]);
      const env9 = queue.filter((e) => e.chaveEnvelope === "2:07:9");
      expect(env9.map((e) => [e.posicaoNoEnvelope, e.totalNoEnvelope])).toEqual([
        [1, 3],
        [2, 3],
        [3, 3],
      ]);
      expect(env9.map((e) => e.fase)).toEqual(["1ª correção", "2ª correção", "1ª correção"]);
      expect(queue.every((e) => e.status === "Pendente")).toBe(true);
    } finally {
      await db.transaction([sql("DELETE FROM provas_cache"), ...reseedCache()]);
    }
  });

  it("derives statuses and the rejection's eligibility from the grader's evaluations", async () => {
    const cases: {
      name: string;
      ops: SqlOperation[];
      status: string;
      rejeicao?: { status: string; motivo: string; elegivel: boolean };
    }[] = [
      { name: "no evaluation", ops: [], status: "Pendente" },
      { name: "a local evaluation", ops: [evaluation(1, { status: "SINCRONIZADO" })], status: "Concluída" },
      {
        name: "corrected centrally",
        ops: [sql("UPDATE provas_cache SET corrigida_central = 1 WHERE id = ?", cacheId(1))],
        status: "Concluída",
      },
      {
        name: "quarantine without a receipt",
        ops: [evaluation(1, { status: "QUARENTENA", ultimo_erro: "Nota inválida" })],
        status: "Rejeitada",
        rejeicao: { status: "QUARENTENA", motivo: "Nota inválida", elegivel: true },
      },
      {
        name: "quarantine with a receipt",
        ops: [evaluation(1, { status: "QUARENTENA", recibo_json: "{}", sincronizado_em: T0 })],
        status: "Rejeitada",
        rejeicao: { status: "QUARENTENA", motivo: "Avaliação rejeitada pela central.", elegivel: false },
      },
      {
        name: "conflict of a regular correction",
        ops: [evaluation(1, { status: "CONFLITO" })],
        status: "Rejeitada",
        rejeicao: { status: "CONFLITO", motivo: "Avaliação rejeitada pela central.", elegivel: false },
      },
      {
        name: "quarantine of an exam corrected centrally",
        ops: [
          evaluation(1, { status: "QUARENTENA" }),
          sql("UPDATE provas_cache SET corrigida_central = 1 WHERE id = ?", cacheId(1)),
        ],
        status: "Concluída",
        rejeicao: { status: "QUARENTENA", motivo: "Avaliação rejeitada pela central.", elegivel: false },
      },
      {
        name: "an evaluation by another grader",
        ops: [evaluation(1, { corretor_id: OTHER_GRADER, status: "QUARENTENA" })],
        status: "Pendente",
      },
      {
        name: "an evaluation of another evaluator number",
        ops: [evaluation(1, { num_avaliador: 2, status: "QUARENTENA" })],
        status: "Pendente",
      },
    ];
    for (const c of cases) {
      if (c.ops.length) await db.transaction(c.ops);
      const first = (await buildOnlineQueue(db)).find((e) => e.id === cacheId(1));
      expect({ name: c.name, status: first?.status }).toEqual({ name: c.name, status: c.status });
      const rejection = first?.rejeicao && {
        status: first.rejeicao.status,
        motivo: first.rejeicao.motivo,
        elegivel: first.rejeicao.elegivel,
      };
      expect({ name: c.name, rejection }).toEqual({ name: c.name, rejection: c.rejeicao });
      await db.transaction([
        sql("DELETE FROM avaliacoes_locais"),
        sql("UPDATE provas_cache SET corrigida_central = 0"),
      ]);
    }
  });

  it("a kept review in conflict is eligible", async () => {
    await db.transaction([
      cached("rev", { id_prova_envelope: examId(2), num_avaliador: 4 }),
      evaluation(2, { status: "CONFLITO", num_avaliador: 4, flg_nota_mant: "S" }),
    ]);
    cleanup.push(sql("DELETE FROM provas_cache WHERE id = 'rev'"));
    const entry = (await buildOnlineQueue(db)).find((e) => e.id === "rev");
    expect(entry?.status).toBe("Rejeitada");
    expect(entry?.rejeicao?.elegivel).toBe(true);
    expect(entry?.fase).toBe("4ª avaliação (revisão)");
  });
});

function reseedCache(): SqlOperation[] {
  return [1, 2, 3, 4].map((p) =>
    cached(cacheId(p), {
      id_prova_envelope: examId(p),
      envelope_numero: 1234,
      dados_json: JSON.stringify({ dadosProva: { idprovaenvelope: examId(p), numposicao: p } }),
    }),
  );
}

describe("moving through the queue", () => {
  const entry = (id: string, status: QueueEntry["status"], chaveEnvelope = "e"): QueueEntry =>
    ({ id, status, chaveEnvelope }) as QueueEntry;

  it("goes round past the end, skipping concluded entries and the active one", () => {
    const queue = [entry("A", "Concluída"), entry("B", "Pendente"), entry("C", "Em correção")];
    expect(nextPendingExam(queue, "C")?.id).toBe("B");
    expect(nextPendingExam(queue, "B")?.id).toBe("C");
    expect(nextPendingExam(queue, null)?.id).toBe("B");
    expect(nextPendingExam([entry("A", "Concluída"), entry("C", "Concluída")], "C")).toBeNull();
    expect(nextPendingExam([entry("C", "Pendente")], "C")).toBeNull();
    expect(nextPendingExam([entry("R", "Rejeitada"), entry("C", "Pendente")], "C")?.id).toBe("R");
  });

  it("marks the active entry in grading and keeps concluded and rejected ones", () => {
    const queue = [entry("A", "Concluída"), entry("B", "Em correção"), entry("C", "Pendente"), entry("R", "Rejeitada")];
    expect(withActiveStatus(queue, "C").map((e) => e.status)).toEqual([
      "Concluída",
      "Pendente",
      "Em correção",
      "Rejeitada",
    ]);
    expect(withActiveStatus(queue, "A").map((e) => e.status)).toEqual([
      "Concluída",
      "Pendente",
      "Pendente",
      "Rejeitada",
    ]);
  });

  it("an envelope is complete only when it has entries and all are concluded", () => {
    const queue = [entry("A", "Concluída", "x"), entry("B", "Concluída", "y"), entry("C", "Pendente", "y")];
    expect(isEnvelopeComplete(queue, "x")).toBe(true);
    expect(isEnvelopeComplete(queue, "y")).toBe(false);
    expect(isEnvelopeComplete(queue, "z")).toBe(false);
  });
});

describe("resolveGradingView", () => {
  it("follows the pending exams' modality, else all of the session's, else manual", async () => {
    expect(await resolveGradingView(db)).toEqual({ modo: "unica", visao: "online" });

    await db.transaction([sql("UPDATE provas_cache SET modalidade = 'presencial' WHERE id = ?", cacheId(4))]);
    expect(await resolveGradingView(db)).toEqual({ modo: "manual" });

    // The in-person one graded: only online exams stay pending.
    await db.transaction([evaluation(4, { status: "SINCRONIZADO" })]);
    expect(await resolveGradingView(db)).toEqual({ modo: "unica", visao: "online" });

    // Everything graded: all active exams decide, and they are mixed.
    await db.transaction([sql("UPDATE provas_cache SET corrigida_central = 1")]);
    expect(await resolveGradingView(db)).toEqual({ modo: "manual" });

    await db.transaction([sql("UPDATE provas_cache SET modalidade = 'outra', corrigida_central = 0")]);
    expect(await resolveGradingView(db)).toEqual({ modo: "manual" });

    await db.transaction([sql("UPDATE provas_cache SET ativo = 0")]);
    cleanup.push(sql("UPDATE provas_cache SET ativo = 1"));
    expect(await resolveGradingView(db)).toEqual({ modo: "manual" });
  });
});

describe("checkRecoveryEligibility", () => {
  const exam = async (position: number, evaluator = 1) => {
    const rows = await db.select<QueueEntry>("SELECT * FROM provas_cache WHERE id = ?", [cacheId(position, evaluator)]);
    return rows[0];
  };
  const failure = async (p: Promise<unknown>) =>
    p.then(
      () => "eligible",
      (e: Error) => e.message,
    );

  it("accepts a rejected evaluation that may be sent again, with the already-graded identification", async () => {
    await db.transaction([evaluation(1, { status: "QUARENTENA" })]);
    const { resultado, identificacao } = await checkRecoveryEligibility(db, await exam(1));
    expect(resultado.divergencias.map((d) => d.codigo)).toEqual(["JA_CORRIGIDA"]);
    expect(identificacao).toEqual({
      codAvaliacao: 1,
      codDisciplina: 7,
      numEnvelope: 1234,
      numPosicao: 1,
      numAvaliador: 1,
      digitoControle: null,
      origem: "manual",
    });
  });

  it("refuses with the step's message", async () => {
    const cases: { name: string; ops: SqlOperation[]; concluded?: boolean; expected: string }[] = [
      {
        name: "quarantine with a receipt",
        ops: [evaluation(1, { status: "QUARENTENA", recibo_json: "{}", sincronizado_em: T0 })],
        expected: RECOVERY_MESSAGES.notEligible,
      },
      { name: "nothing to recover", ops: [], expected: RECOVERY_MESSAGES.notEligible },
      {
        name: "synchronised outside concluded mode",
        ops: [evaluation(1, { status: "SINCRONIZADO", recibo_json: "{}", sincronizado_em: T0 })],
        expected: RECOVERY_MESSAGES.notEligible,
      },
      {
        name: "pending in concluded mode",
        ops: [evaluation(1, { status: "PENDENTE" })],
        concluded: true,
        expected: RECOVERY_MESSAGES.notEligible,
      },
      {
        name: "corrected centrally outside concluded mode",
        ops: [
          evaluation(1, { status: "QUARENTENA" }),
          sql("UPDATE provas_cache SET corrigida_central = 1 WHERE id = ?", cacheId(1)),
        ],
        expected: RECOVERY_MESSAGES.revoked,
      },
      {
        name: "the envelope revoked",
        ops: [evaluation(1, { status: "QUARENTENA" }), sql("UPDATE envelopes SET status = 'revogado'")],
        expected: RECOVERY_MESSAGES.identity,
      },
      {
        name: "the assignment gone",
        ops: [evaluation(1, { status: "QUARENTENA" }), sql("UPDATE correcoes SET num_avaliador = 2")],
        expected: RECOVERY_MESSAGES.assignment,
      },
      {
        name: "another user signed in since",
        ops: [evaluation(1, { status: "QUARENTENA" }), sql("UPDATE sessao_usuario SET usuario_id = ?", OTHER_GRADER)],
        expected: RECOVERY_MESSAGES.sessionChanged,
      },
    ];
    for (const c of cases) {
      if (c.ops.length) await db.transaction(c.ops);
      const got = await failure(checkRecoveryEligibility(db, await exam(1), c.concluded));
      await db.transaction([
        sql("DELETE FROM avaliacoes_locais"),
        sql("UPDATE provas_cache SET corrigida_central = 0"),
        sql("UPDATE envelopes SET status = 'pronto'"),
        sql("UPDATE correcoes SET num_avaliador = 1"),
        sql("UPDATE sessao_usuario SET usuario_id = ?", GRADER),
      ]);
      expect({ name: c.name, got }).toEqual({ name: c.name, got: c.expected });
    }
  });

  it("in concluded mode accepts a synchronised evaluation and an exam graded only centrally", async () => {
    await db.transaction([evaluation(1, { status: "SINCRONIZADO", recibo_json: "{}", sincronizado_em: T0 })]);
    expect(await failure(checkRecoveryEligibility(db, await exam(1), true))).toBe("eligible");
    await db.transaction([
      sql("DELETE FROM avaliacoes_locais"),
      sql("UPDATE provas_cache SET corrigida_central = 1 WHERE id = ?", cacheId(2)),
    ]);
    expect(await failure(checkRecoveryEligibility(db, await exam(2), true))).toBe("eligible");
  });
});
