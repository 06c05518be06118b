// The bench-context and latest-evaluation readers against a station database.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle } from "../../database/types";
import { readConfrontationContext, readDiscrepancy, readLatestEvaluations } from "./benchContext";
import { ENVELOPE, GRADER, insert, OTHER_GRADER, seed, SERVER, SUBJECT, SUBJECT_CODE, EVENT } from "./test/fixture";

let station: Station;
let db: DatabaseHandle;

const arbitration = { tipo: "arbitragem", c1: { 1: 2 }, c2: { 1: 0 }, somaC1: 2, somaC2: 0, limiar: 1 };
const review = { tipo: "revisao", homologadas: { 1: 1 }, somaHomologada: 1, fonte: "AV3", observacao: null };

function cached(id: string, evaluator: number, contexto: unknown) {
  return insert("provas_cache", {
    id,
    id_prova_envelope: id,
    num_avaliador: evaluator,
    disciplina_id: SUBJECT,
    cod_evento: EVENT,
    cod_disciplina: SUBJECT_CODE,
    envelope_numero: ENVELOPE,
    dono_usuario_id: GRADER,
    servidor_url: SERVER,
    questoes_json: "[]",
    dados_json: "{}",
    documento_fixture: "/fixture-prova.svg",
    versao: "v1",
    pronto_em: "2026-01-01T00:00:00.000Z",
    contexto_banca_json: contexto === null ? null : JSON.stringify(contexto),
  });
}

function evaluation(id: string, criadoEm: string, extra: Record<string, string | number | null> = {}) {
  return insert("avaliacoes_locais", {
    id,
    disciplina_id: SUBJECT,
    corretor_id: GRADER,
    notas_json: "{}",
    soma_das_notas: 7.25,
    criado_em: criadoEm,
    num_avaliador: 1,
    ...extra,
  });
}

beforeAll(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
  await seed(db, { positions: [] });
  await db.transaction([
    cached("A3", 3, arbitration),
    cached("R4", 4, review),
    cached("X3", 3, review),
    cached("N3", 3, null),
    insert("discrepancias_locais", {
      id: "disc-1",
      dono_usuario_id: GRADER,
      servidor_url: SERVER,
      id_prova_envelope: "A3",
      nota_c1: 2,
      nota_c2: 0,
      diferenca: 2,
      limiar: null,
      status: "PENDENTE",
      detectada_em: "2026-01-01T00:00:00.000Z",
    }),
  ]);
});
afterAll(() => station?.stop());

const ref = (id: string, evaluator: number, owner = GRADER) => ({
  id,
  id_prova_envelope: id,
  num_avaliador: evaluator,
  dono_usuario_id: owner,
  servidor_url: SERVER,
});

describe("bench context readers", () => {
  it.each([
    ["arbitration", ref("A3", 3), arbitration],
    ["review", ref("R4", 4), review],
    ["regular exam", ref("A3", 1), null],
    ["context of the other kind", ref("X3", 3), null],
    ["no stored context", ref("N3", 3), null],
    ["another owner's row", ref("A3", 3, OTHER_GRADER), null],
  ])("%s", async (_name, exam, expected) => {
    expect(await readConfrontationContext(db, exam)).toEqual(expected);
  });

  it("reads the arbitration's discrepancy with numbers and a null threshold; none for other kinds", async () => {
    expect(await readDiscrepancy(db, ref("A3", 3))).toEqual({
      nota_c1: 2,
      nota_c2: 0,
      diferenca: 2,
      limiar: null,
      status: "PENDENTE",
    });
    expect(await readDiscrepancy(db, ref("A3", 4))).toBeNull();
    expect(await readDiscrepancy(db, ref("N3", 3))).toBeNull();
  });
});

describe("latest evaluations", () => {
  it("newest first, cut to the count, named by discipline, with fallbacks for missing values", async () => {
    await db.transaction([
      evaluation("e1", "2026-12-10T10:00:00.000Z", { num_envelope: 34, num_posicao: 1 }),
      evaluation("e2", "2026-12-12T10:00:00.000Z", { id_justificativa_zero: "jz-1", soma_das_notas: 0 }),
      evaluation("e3", "2026-12-11T10:00:00.000Z", { num_envelope: 34, num_posicao: 2, status: "SINCRONIZADO" }),
      insert("usuarios", {
        id: "usr-x",
        cpf: "99999999999",
        nome: "X",
        email: "x@x",
        perfil: "Corretor",
        senha_hash: "",
        criado_em: "2026-01-01T00:00:00.000Z",
      }),
      evaluation("e4", "2026-12-13T10:00:00.000Z", { corretor_id: "usr-x" }),
    ]);
    const list = await readLatestEvaluations(db, GRADER, 2);
    expect(list).toEqual([
      expect.objectContaining({ id: "e2", disciplinaNome: "Biologia", numEnvelope: null, idJustificativaZero: "jz-1" }),
      expect.objectContaining({ id: "e3", numEnvelope: 34, numPosicao: 2, status: "SINCRONIZADO", somaDasNotas: 7.25 }),
    ]);
    expect((await readLatestEvaluations(db, GRADER, 0)).map((e) => e.id)).toEqual(["e2"]);
  });
});
