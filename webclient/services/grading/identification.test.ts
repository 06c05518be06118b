// Identification against a station database holding the fixture's distribution.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle, SqlOperation, SqlValue } from "../../database/types";
import { CLOCK_MOVED_BACK } from "../central/clock";
import { formatLocalDate } from "./records";
import { identifyExam, IDENTITY_CONFLICT, type IdentificationResult } from "./identification";
import { listAvaliacaoOptions, listManualDisciplines } from "./label";
import {
  cacheId,
  ENVELOPE_ID,
  EVENT,
  examId,
  GRADER,
  insert,
  label,
  OTHER_GRADER,
  positionId,
  seed,
  SERVER,
  SUBJECT,
  SUBJECT_CODE,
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

const sql = (query: string, ...bindValues: SqlValue[]): SqlOperation => ({ query, bindValues });

function evaluation(values: Record<string, SqlValue>): SqlOperation {
  return insert("avaliacoes_locais", {
    id: "av-prior",
    disciplina_id: SUBJECT,
    corretor_id: GRADER,
    notas_json: "{}",
    soma_das_notas: 1,
    status: "PENDENTE",
    criado_em: T0,
    prova_envelope_id: positionId(1),
    num_envelope: 1234,
    num_posicao: 1,
    num_avaliador: 1,
    id_prova_envelope: examId(1),
    cod_evento: EVENT,
    cod_disciplina: SUBJECT_CODE,
    servidor_url: SERVER,
    ...values,
  });
}

function cacheRow(position: number, evaluator: number, values: Record<string, SqlValue> = {}): SqlOperation {
  return insert("provas_cache", {
    id: cacheId(position, evaluator),
    id_prova_envelope: examId(position),
    num_avaliador: evaluator,
    disciplina_id: SUBJECT,
    cod_evento: EVENT,
    cod_disciplina: SUBJECT_CODE,
    envelope_numero: 1234,
    dono_usuario_id: GRADER,
    servidor_url: SERVER,
    questoes_json: "[]",
    dados_json: "{}",
    documento_fixture: "/f.svg",
    versao: "v",
    pronto_em: T0,
    ...values,
  });
}

const tomorrow = () => formatLocalDate(new Date(Date.now() + 86_400_000));
const shown = (date: string) => date.split("-").reverse().join("/");

interface Case {
  name: string;
  arrange?: () => SqlOperation[];
  restore?: SqlOperation[];
  label?: ReturnType<typeof label> | Record<string, unknown>;
  expected: (r: IdentificationResult) => void;
}

const codes =
  (...c: string[]) =>
  (r: IdentificationResult) => {
    expect(r.tipo).toBe("divergente");
    if (r.tipo === "divergente") {
      expect(r.divergencias.map((d) => d.codigo)).toEqual(c);
      expect(r.motivo).toBe(c.join(","));
      expect(r.mensagem).toBe(r.divergencias.map((d) => d.mensagem).join("\n"));
    }
  };
const erro = (mensagem: string) => (r: IdentificationResult) => expect(r).toEqual({ tipo: "erro", mensagem });

const cases: Case[] = [
  {
    name: "an assigned, present exam is authorised",
    expected: (r) =>
      expect(r).toEqual({
        tipo: "autorizada",
        mensagem: "Biologia · Envelope 1234 · Posição 01 · Avaliador 1",
        disciplina: {
          id: SUBJECT,
          codigo: JSON.stringify([SERVER, EVENT, SUBJECT_CODE]),
          nome: "Biologia",
          codAvaliacao: 1,
          codDisciplina: 7,
        },
        prova: {
          provaEnvelopeId: positionId(1),
          idProvaEnvelope: examId(1),
          numEnvelope: 1234,
          numPosicao: 1,
          numAvaliador: 1,
        },
      }),
  },
  {
    name: "an absent candidate's position",
    label: label(5),
    expected: (r) => {
      codes("PROVA_AUSENTE")(r);
      expect(r.mensagem).toBe(
        "Prova registrada como ausente: a posição 05 do envelope 1234 consta como falta do candidato.",
      );
    },
  },
  {
    name: "a position the envelope does not hold",
    label: label(7),
    expected: (r) => {
      codes("FORA_DA_DISTRIBUICAO")(r);
      expect(r.mensagem).toBe(
        "Prova fora da distribuição local: a posição 07 do envelope 1234 não consta neste computador.",
      );
      if (r.tipo === "divergente") expect(r.prova.provaEnvelopeId).toBeNull();
    },
  },
  {
    name: "an envelope the station does not hold",
    label: { ...label(1), numEnvelope: 42 },
    expected: (r) => {
      codes("FORA_DA_DISTRIBUICAO")(r);
      expect(r.mensagem).toBe(
        "Prova fora da distribuição local: o envelope 0042 de Biologia não consta neste computador.",
      );
    },
  },
  {
    name: "an envelope planned for tomorrow",
    arrange: () => [sql("UPDATE correcoes SET data_prevista = ?", tomorrow())],
    restore: [sql("UPDATE correcoes SET data_prevista = ?", formatLocalDate(new Date()))],
    expected: (r) => {
      codes("OUTRO_DIA")(r);
      expect(r.mensagem).toBe(
        `Prova distribuída para outro dia: o envelope 1234 está previsto para ${shown(tomorrow())}.`,
      );
    },
  },
  {
    name: "another evaluator number",
    arrange: () => [cacheRow(1, 2)],
    restore: [sql("DELETE FROM provas_cache WHERE id = ?", cacheId(1, 2))],
    label: label(1, 2),
    expected: (r) => {
      codes("OUTRA_ATRIBUICAO")(r);
      expect(r.mensagem).toBe("Outra atribuição: o envelope 1234 não foi distribuído a você como avaliador 2.");
    },
  },
  {
    name: "another grader's envelope, not on the bench",
    arrange: () => [sql("UPDATE correcoes SET usuario_id = ?", OTHER_GRADER), sql("DELETE FROM corretores")],
    restore: [
      sql("UPDATE correcoes SET usuario_id = ?", GRADER),
      insert("corretores", { id: "bench-1", usuario_id: GRADER, disciplina_id: SUBJECT, supervisor_id: "usr-301" }),
    ],
    expected: (r) => {
      codes("OUTRA_ATRIBUICAO", "DISCIPLINA_NAO_ATRIBUIDA")(r);
      expect(r.tipo === "divergente" && r.divergencias[1].mensagem).toBe(
        "Disciplina não atribuída: você não faz parte da banca de Biologia.",
      );
    },
  },
  {
    name: "an assignment is a bench link for a grader outside the bench",
    arrange: () => [sql("DELETE FROM corretores")],
    restore: [
      insert("corretores", { id: "bench-1", usuario_id: GRADER, disciplina_id: SUBJECT, supervisor_id: "usr-301" }),
    ],
    expected: (r) => expect(r.tipo).toBe("autorizada"),
  },
  {
    name: "absent and planned for another day, listed in table order",
    label: label(5),
    arrange: () => [sql("UPDATE correcoes SET data_prevista = '2026-02-28'")],
    restore: [sql("UPDATE correcoes SET data_prevista = ?", formatLocalDate(new Date()))],
    expected: (r) => {
      codes("PROVA_AUSENTE", "OUTRO_DIA")(r);
      expect(r.tipo === "divergente" && r.divergencias[1].mensagem).toContain("previsto para 28/02/2026.");
    },
  },
  {
    name: "an exam graded before, still pending",
    arrange: () => [evaluation({})],
    restore: [sql("DELETE FROM avaliacoes_locais")],
    expected: (r) => {
      codes("JA_CORRIGIDA")(r);
      expect(r.mensagem).toBe(
        "Prova já corrigida por você como avaliador 1. Com a liberação, a nova avaliação substituirá a anterior.",
      );
    },
  },
  {
    name: "an exam graded centrally",
    arrange: () => [sql("UPDATE provas_cache SET corrigida_central = 1 WHERE id = ?", cacheId(1))],
    restore: [sql("UPDATE provas_cache SET corrigida_central = 0")],
    expected: codes("JA_CORRIGIDA"),
  },
  {
    name: "an earlier evaluation in conflict (not a kept review)",
    arrange: () => [evaluation({ status: "CONFLITO" })],
    restore: [sql("DELETE FROM avaliacoes_locais")],
    expected: erro("Avaliação em conflito não pode ser recorrigida antes da conciliação com a central."),
  },
  {
    name: "an earlier evaluation already sent is replaceable",
    arrange: () => [evaluation({ status: "SINCRONIZADO", recibo_json: "{}", sincronizado_em: T0 })],
    restore: [sql("DELETE FROM avaliacoes_locais")],
    expected: codes("JA_CORRIGIDA"),
  },
  {
    name: "a kept review in conflict before the exam was refreshed",
    label: label(2, 4),
    arrange: () => [
      cacheRow(2, 4, { contexto_banca_json: JSON.stringify({ tipo: "revisao", homologadas: { 1: 1 } }) }),
      evaluation({
        status: "CONFLITO",
        num_avaliador: 4,
        flg_nota_mant: "S",
        num_posicao: 2,
        prova_envelope_id: positionId(2),
        id_prova_envelope: examId(2),
        criado_em: "2026-06-01T00:00:00.000Z",
      }),
    ],
    restore: [sql("DELETE FROM avaliacoes_locais"), sql("DELETE FROM provas_cache WHERE id = ?", cacheId(2, 4))],
    expected: erro("Atualize a prova na central antes de recuperar o conflito de Manter Notas."),
  },
  {
    name: "a kept review in conflict after the exam was refreshed",
    label: label(2, 4),
    arrange: () => [
      cacheRow(2, 4, {
        contexto_banca_json: JSON.stringify({ tipo: "revisao", homologadas: { 1: 1 } }),
        pronto_em: "2026-06-02T00:00:00.000Z",
      }),
      evaluation({
        status: "CONFLITO",
        num_avaliador: 4,
        flg_nota_mant: "S",
        num_posicao: 2,
        prova_envelope_id: positionId(2),
        id_prova_envelope: examId(2),
        criado_em: "2026-06-01T00:00:00.000Z",
      }),
    ],
    restore: [sql("DELETE FROM avaliacoes_locais"), sql("DELETE FROM provas_cache WHERE id = ?", cacheId(2, 4))],
    expected: codes("OUTRA_ATRIBUICAO", "JA_CORRIGIDA"),
  },
  {
    name: "the latest session belongs to another user",
    arrange: () => [sql("UPDATE sessao_usuario SET usuario_id = ?", OTHER_GRADER)],
    restore: [sql("UPDATE sessao_usuario SET usuario_id = ?", GRADER)],
    expected: erro("Sessão não corresponde ao corretor e servidor da prova."),
  },
  {
    name: "an exam withdrawn for special attention",
    label: label(3),
    arrange: () => [
      insert("atendimento_especial_provas", {
        id: "ae-1",
        servidor_url: SERVER,
        cod_evento: EVENT,
        cod_disciplina: SUBJECT_CODE,
        disciplina_id: SUBJECT,
        id_prova_envelope: examId(3),
        prova_envelope_id: positionId(3),
        envelope_id: ENVELOPE_ID,
        num_envelope: 1234,
        num_posicao: 3,
        tipo_atendimento: "LEDOR",
        questoes_json: "[]",
        documento_fixture: "/f.svg",
        criado_em: T0,
      }),
    ],
    restore: [sql("DELETE FROM atendimento_especial_provas")],
    expected: erro("Prova desmembrada para correção especial. Correção regular bloqueada."),
  },
  {
    name: "a cached exam missing for a known central id",
    arrange: () => [sql("UPDATE provas_cache SET ativo = 0 WHERE id = ?", cacheId(4))],
    restore: [sql("UPDATE provas_cache SET ativo = 1 WHERE id = ?", cacheId(4))],
    label: label(4),
    expected: erro("Prova presencial indisponível no cache desta sessão. Pré-carregue o envelope completo."),
  },
  {
    name: "a read subject code the station does not have",
    label: { ...label(1), codDisciplina: 8 },
    expected: erro("Disciplina não encontrada"),
  },
  {
    name: "a typed subject code the station does not have",
    label: { ...label(1, 1, "manual"), codDisciplina: 8 },
    expected: erro("Disciplina não encontrada nesta avaliação. Confira a avaliação escolhida."),
  },
];

describe("identifyExam", () => {
  it.each(cases)("$name", async (c) => {
    if (c.arrange) await db.transaction(c.arrange());
    try {
      const result = await identifyExam(db, GRADER, (c.label ?? label(1)) as ReturnType<typeof label>);
      c.expected(result);
    } finally {
      if (c.restore) await db.transaction(c.restore);
    }
  });

  it("lets the identity conflict of earlier evaluations escape", async () => {
    await db.transaction([evaluation({ num_posicao: 2, prova_envelope_id: positionId(2) })]);
    try {
      await expect(identifyExam(db, GRADER, label(1))).rejects.toThrow(IDENTITY_CONFLICT);
    } finally {
      await db.transaction([sql("DELETE FROM avaliacoes_locais")]);
    }
  });

  it("stops on a clock that went back and raises the watermark otherwise", async () => {
    const before = await db.select<{ valor: string }>(
      "SELECT valor FROM configuracoes_locais WHERE chave = 'ultimo_instante_visto'",
    );
    const now = Date.now() + 1000;
    await identifyExam(db, GRADER, label(1), now);
    const after = await db.select<{ valor: string }>(
      "SELECT valor FROM configuracoes_locais WHERE chave = 'ultimo_instante_visto'",
    );
    expect(Number(after[0].valor)).toBe(now);
    expect(Number(after[0].valor)).toBeGreaterThanOrEqual(Number(before[0]?.valor ?? 0));
    expect(await identifyExam(db, GRADER, label(1), now - 60_000)).toEqual({
      tipo: "erro",
      mensagem: CLOCK_MOVED_BACK,
    });
  });

  it("offers one examination per code, named, for the session's server", async () => {
    await db.transaction([
      insert("disciplinas", {
        id: "d-x",
        codigo: JSON.stringify(["https://outro", "E", "01"]),
        nome: "X",
        total_questoes: 1,
        cod_avaliacao: 3,
        cod_disciplina: 1,
      }),
      insert("disciplinas", {
        id: "d-y",
        codigo: "PLAIN",
        nome: "Y",
        total_questoes: 1,
        cod_avaliacao: 2,
        cod_disciplina: 1,
      }),
    ]);
    expect(await listAvaliacaoOptions(db, SERVER)).toEqual([
      { codAvaliacao: 1, nome: "Vestibular 2026" },
      { codAvaliacao: 2, nome: "Avaliação 02" },
    ]);
    // the manual entry's envelope hint: the same server's disciplines, by examination and code
    const disciplinas = await listManualDisciplines(db, SERVER);
    expect(disciplinas.map((d) => [d.codAvaliacao, d.codDisciplina, d.nome])).toEqual([
      [1, Number(SUBJECT_CODE), expect.any(String)],
      [2, 1, "Y"],
    ]);
  });
});
