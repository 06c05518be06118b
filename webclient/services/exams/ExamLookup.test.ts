// Lookups of cached exams on a real database: positions, candidates, question
// readers, observations and the active subjects.
import { renderToStaticMarkup } from "react-dom/server";
import { createElement } from "react";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { failureOf, run, startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle } from "../../database/types";
import {
  BannerObservacoesProva,
  LOOKUP_MESSAGES as L,
  findCachedExam,
  listActiveDisciplines,
  readCachedExamQuestions,
  readObservations,
  readQuestionStructure,
  resolveEnvelopePosition,
  type CachedExamRow,
} from "./ExamLookup";

let station: Station;
let db: DatabaseHandle;
const S = "https://a/api";

beforeAll(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
  await run(
    db,
    `INSERT INTO usuarios (id, cpf, nome, email, perfil, senha_hash, criado_em, servidor_url)
       VALUES ('u1', '1', 'U', 'u@x', 'Corretor', '', 'x', '${S}')`,
    `INSERT INTO disciplinas (id, codigo, nome, total_questoes, ativa) VALUES ('d1', 'c1', 'Biologia', 2, 1),
       ('d2', 'c2', 'Álgebra', 1, 1), ('d3', 'c3', 'Zoologia', 1, 1), ('d4', 'c4', 'Arte', 1, 0)`,
    `INSERT INTO envelopes (id, disciplina_id, num_envelope, numero, cod_evento, cod_disciplina, servidor_url)
       VALUES ('e1', 'd1', 7, 7, '2026', '15', '${S}')`,
    `INSERT INTO correcoes (id, envelope_id, usuario_id, num_avaliador, data_prevista) VALUES ('k1', 'e1', 'u1', 1, 'x')`,
    `INSERT INTO provas_envelope (id, envelope_id, num_posicao, presente, id_prova_envelope)
       VALUES ('p1', 'e1', 1, 1, '900'), ('p2', 'e1', 2, 0, '901'), ('p3', 'e1', 3, 1, NULL)`,
    `INSERT INTO estruturas_questoes (id, disciplina_id, numero_questao, nota_maxima, fracao_minima, id_tipo_alerta, alerta_titulo)
       VALUES ('q2', 'd1', 2, 2, 0.5, NULL, NULL), ('q1', 'd1', 1, 2, 0.25, 3, 'Atenção')`,
  );
});
afterAll(() => station?.stop());
beforeEach(async () => {
  station.hook = (_c, _a, forward) => forward();
  await run(db, "DELETE FROM provas_cache");
});

function exam(id: string, dados: unknown, o: Partial<CachedExamRow> = {}): CachedExamRow {
  return {
    id,
    id_prova_envelope: id,
    num_avaliador: 1,
    disciplina_id: "d1",
    cod_evento: "2026",
    cod_disciplina: "15",
    envelope_numero: 7,
    dono_usuario_id: "u1",
    servidor_url: S,
    dados_json: typeof dados === "string" ? dados : JSON.stringify(dados),
    ...o,
  };
}

async function store(row: CachedExamRow, questions = "[]") {
  await db.transaction([
    {
      query:
        "INSERT INTO provas_cache (id, id_prova_envelope, num_avaliador, disciplina_id, cod_evento, cod_disciplina, " +
        "envelope_numero, dono_usuario_id, servidor_url, questoes_json, dados_json, documento_fixture, versao, pronto_em) " +
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'f', 'v', 'x')",
      bindValues: [
        row.id,
        row.id_prova_envelope,
        row.num_avaliador,
        row.disciplina_id,
        row.cod_evento,
        row.cod_disciplina,
        row.envelope_numero,
        row.dono_usuario_id,
        row.servidor_url,
        questions,
        row.dados_json,
      ],
    },
  ]);
}

describe("resolveEnvelopePosition", () => {
  it.each([
    ["recorded position matches the row", exam("900", { dadosProva: { numposicao: 1 } }), undefined, 1],
    ["row only", exam("900", {}), 1, 1],
    ["recorded only (no matching row)", exam("999", { posicao: "3" }), undefined, 3],
    ["typed position without any canonical one and no rows", exam("999", {}, { envelope_numero: 8 }), 4, 4],
  ] as const)("%s", async (_n, row, typed, position) => {
    const result = await resolveEnvelopePosition(db, row, typed);
    expect(result.posicao).toBe(position);
  });

  it.each([
    ["keys disagree", exam("900", { dadosProva: { numposicao: 1 }, posicao: 2 }), undefined, L.positionInconsistent],
    ["cache diverges from the row", exam("900", { numposicao: 3 }), undefined, L.cacheDiverges],
    ["typed position diverges", exam("900", {}), 3, L.typedDiverges],
    ["typed position without a link", exam("999", {}), 3, L.unlinked],
    ["absent", exam("901", {}), undefined, L.absent],
    ["recorded position 0", exam("999", { numposicao: 0 }), undefined, L.positionInconsistent],
  ] as const)("%s", async (_n, row, typed, message) => {
    expect(await failureOf(resolveEnvelopePosition(db, row, typed))).toBe(message);
  });
});

describe("findCachedExam", () => {
  const query = { usuarioId: "u1", servidorUrl: S, disciplinaId: "d1", numEnvelope: 7, numAvaliador: 1, numPosicao: 1 };

  it("finds the one candidate, drops a bad recorded position, and gives null for two at one position", async () => {
    await store(exam("900", { numposicao: 1 }));
    await store(exam("x-bad", { numposicao: 1, posicao: 2 }));
    expect((await findCachedExam(db, query))?.id).toBe("900");
    expect((await findCachedExam(db, { ...query, provaEnvelopeId: "p1" }))?.id).toBe("900");
    expect(await findCachedExam(db, { ...query, provaEnvelopeId: "p2" })).toBeNull();
    expect(await findCachedExam(db, { ...query, servidorUrl: "https://b/api" })).toBeNull();
    await store(exam("902", { dadosProva: { numposicao: "1" } }));
    expect(await findCachedExam(db, query)).toBeNull();
  });
});

describe("readers", () => {
  it("question structure, with the five-column fallback", async () => {
    const full = await readQuestionStructure(db, "d1");
    expect(full.map((q) => [q.id, q.numero_questao, q.id_tipo_alerta, q.alerta_titulo])).toEqual([
      ["q1", 1, 3, "Atenção"],
      ["q2", 2, null, null],
    ]);
    station.hook = (cmd, args, forward) =>
      cmd === "plugin:sql|select" && String(args.query).includes("id_tipo_alerta")
        ? Promise.reject("error returned from database: (code: 1) no such column: id_tipo_alerta")
        : forward();
    expect((await readQuestionStructure(db, "d1"))[0]).toMatchObject({ id: "q1", id_tipo_alerta: null });
  });

  it("cached questions of the session's active exam", async () => {
    await store(
      exam("900", {}),
      JSON.stringify([
        { id: "12", disciplina_id: "d1", numero_questao: 2, nota_maxima: 2, fracao_minima: 1 },
        { id: "11", disciplina_id: "d1", numero_questao: 1, nota_maxima: 2, fracao_minima: 1 },
      ]),
    );
    expect((await readCachedExamQuestions(db, "900", "u1", S)).map((q) => q.id)).toEqual(["11", "12"]);
    expect(await failureOf(readCachedExamQuestions(db, "900", "u2", S))).toBe(L.notAssigned);
    await store(exam("903", {}), "{}");
    expect(await failureOf(readCachedExamQuestions(db, "903", "u1", S))).toBe(L.noStructure);
  });

  it("observations, their banner, and the active subjects in Portuguese order", async () => {
    expect(readObservations('{"observacoes":"  linha 1\\nlinha 2 "}')).toBe("  linha 1\nlinha 2 ");
    expect(readObservations('{"observacoes":"  "}')).toBeNull();
    expect(readObservations("não é json")).toBeNull();
    expect(renderToStaticMarkup(createElement(BannerObservacoesProva, { observacoes: " " }))).toBe("");
    const html = renderToStaticMarkup(createElement(BannerObservacoesProva, { observacoes: "<b>a</b>\nb" }));
    expect(html).toContain('data-testid="banner-observacoes-prova"');
    expect(html).toContain("&lt;b&gt;a&lt;/b&gt;\nb");
    expect(html).toMatch(/bg-red-700.*text-sm.*font-bold.*text-white.*whitespace-pre-line/);
    expect((await listActiveDisciplines(db)).map((d) => d.nome)).toEqual(["Álgebra", "Biologia", "Zoologia"]);
  });
});
