// "Manter Notas" against a station database: the review keeps the central's
// homologated grades as its evaluation, or refuses and writes nothing.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle } from "../../database/types";
import { keepHomologatedGrades } from "./EvaluationStore";
import {
  count,
  ENVELOPE,
  EVENT,
  GRADER,
  insert,
  OTHER_GRADER,
  seed,
  SERVER,
  SUBJECT,
  SUBJECT_CODE,
} from "./test/fixture";

let station: Station;
let db: DatabaseHandle;

const REVIEW = "R4";
const cacheRow = (id: string, evaluator: number, contexto: unknown) =>
  insert("provas_cache", {
    id,
    id_prova_envelope: id,
    num_avaliador: evaluator,
    disciplina_id: SUBJECT,
    cod_evento: EVENT,
    cod_disciplina: SUBJECT_CODE,
    envelope_numero: ENVELOPE,
    dono_usuario_id: GRADER,
    servidor_url: SERVER,
    questoes_json: JSON.stringify([
      { id: "q1", disciplina_id: SUBJECT, numero_questao: 1, nota_maxima: 2, fracao_minima: 0.5 },
      { id: "q2", disciplina_id: SUBJECT, numero_questao: 2, nota_maxima: 1, fracao_minima: 0.25 },
    ]),
    dados_json: "{}",
    documento_fixture: "/fixture-prova.svg",
    versao: "v1",
    pronto_em: "2026-01-01T00:00:00.000Z",
    contexto_banca_json: contexto === null ? null : JSON.stringify(contexto),
  });
const review = (homologadas: Record<string, number> | null, somaHomologada: number | null = 2.5) => ({
  tipo: "revisao",
  homologadas,
  somaHomologada,
  fonte: "AV3",
  observacao: null,
});

beforeAll(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
  await seed(db, { positions: [] });
  await db.transaction([
    cacheRow(REVIEW, 4, review({ 1: 1.5, 2: 1 })),
    cacheRow("R4-sem", 4, review(null)),
    cacheRow("R4-parcial", 4, review({ 1: 1.5 })),
    cacheRow("A3", 3, { tipo: "arbitragem", c1: {}, c2: {}, somaC1: 0, somaC2: 0, limiar: null }),
  ]);
});
afterAll(() => station?.stop());
beforeEach(async () => {
  await db.transaction([{ query: "DELETE FROM avaliacoes_locais" }]);
});

describe("keeping the homologated grades", () => {
  it("saves the homologated grades as the review's evaluation", async () => {
    const row = await keepHomologatedGrades(db, { provaCacheId: REVIEW, corretorId: GRADER });
    expect(row).toMatchObject({
      status: "PENDENTE",
      status_avaliacao: "M",
      flg_nota_mant: "S",
      num_avaliador: 4,
      soma_das_notas: 2.5,
      id_prova_envelope: REVIEW,
    });
    expect(JSON.parse(row.lista_respostas_json as string).map((r: { resposta: number }) => r.resposta)).toEqual([
      1.5, 1,
    ]);
    expect(await count(db, "avaliacoes_locais")).toBe(1);
  });

  it.each([
    ["no homologated grades", "R4-sem", GRADER, "Notas homologadas indisponíveis: não é possível manter as notas."],
    ["a question without one", "R4-parcial", GRADER, "Notas homologadas incompletas: não é possível manter as notas."],
    ["an arbitration", "A3", GRADER, '"Manter Notas" só vale para a revisão (4ª avaliação).'],
    ["another grader", REVIEW, OTHER_GRADER, "Sessão do revisor indisponível para manter as notas."],
    ["an unknown exam", "nenhuma", GRADER, "Prova selecionada não está disponível para avaliação nesta sessão."],
  ])("refuses %s and writes nothing", async (_name, provaCacheId, corretorId, message) => {
    await expect(keepHomologatedGrades(db, { provaCacheId, corretorId })).rejects.toThrow(message);
    expect(await count(db, "avaliacoes_locais")).toBe(0);
  });
});
