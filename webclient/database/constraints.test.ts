// The rules that the finished schema enforces inside every transaction.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { failureOf, run, startStation, type Station } from "./test/station";
import type { DatabaseHandle } from "./types";

let station: Station;
let db: DatabaseHandle;

const T = "'2025-01-31T12:00:00.000Z'";
const HASH = `'${"a".repeat(64)}'`;

beforeAll(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
  await run(
    db,
    `INSERT INTO usuarios (id, cpf, nome, email, perfil, senha_hash, criado_em, servidor_url) VALUES
       ('u-cor', '33333333333', 'Cor', 'c@x', 'Corretor', '', ${T}, 'https://a'),
       ('u-cor2', '55555555555', 'Cor2', 'c2@x', 'Corretor', '', ${T}, 'https://a'),
       ('u-sup', '44444444444', 'Sup', 's@x', 'Supervisor', '', ${T}, 'https://a')`,
    `INSERT INTO disciplinas (id, codigo, nome, total_questoes) VALUES ('d1', 'D1', 'Um', 3), ('d2', 'D2', 'Dois', 3)`,
    `INSERT INTO envelopes (id, disciplina_id, num_envelope, numero, cod_evento, cod_disciplina, servidor_url)
       VALUES ('env-a', 'd1', 1, 1, 'EV', 'CD', 'https://a')`,
    caseInsert("w1", "X1", { local: "'pe-local'", envelope: 50, position: 5 }),
    caseInsert("w2", "pe-own"),
  );
});
afterAll(() => station?.stop());

function caseInsert(
  id: string,
  exam: string,
  o: { local?: string; envelope?: number; position?: number; status?: string; extra?: Record<string, string> } = {},
): string {
  const extra = o.extra ?? {};
  const columns = Object.keys(extra)
    .map((c) => `, ${c}`)
    .join("");
  const values = Object.values(extra)
    .map((v) => `, ${v}`)
    .join("");
  return `INSERT INTO atendimento_especial_provas (id, servidor_url, cod_evento, cod_disciplina, disciplina_id,
      id_prova_envelope, prova_envelope_id, num_envelope, num_posicao, tipo_atendimento, status, questoes_json,
      documento_fixture, criado_em${columns})
    VALUES ('${id}', 'https://a', 'EV', 'CD', 'd1', '${exam}', ${o.local ?? "NULL"}, ${o.envelope ?? 99},
      ${o.position ?? 99}, 'LEDOR', '${o.status ?? "DESMEMBRADA_ESPECIAL"}', '[]', '/f.svg', ${T}${values})`;
}

/** An evaluation of d1 by u-cor; `set` overrides or adds columns (SQL literals). */
function evaluation(id: string, set: Record<string, string> = {}): string {
  const row: Record<string, string> = {
    id: `'${id}'`,
    disciplina_id: "'d1'",
    corretor_id: "'u-cor'",
    notas_json: "'{}'",
    soma_das_notas: "1",
    criado_em: T,
    num_avaliador: "1",
    servidor_url: "'https://a'",
    cod_evento: "'EV'",
    cod_disciplina: "'CD'",
    id_prova_envelope: `'exam-${id}'`,
    ...set,
  };
  return `INSERT INTO avaliacoes_locais (${Object.keys(row).join(", ")}) VALUES (${Object.values(row).join(", ")})`;
}

function release(id: string, set: Record<string, string> = {}): string {
  const row: Record<string, string> = {
    id: `'${id}'`,
    corretor_id: "'u-cor'",
    supervisor_id: "'u-sup'",
    disciplina_id: "'d1'",
    prova_envelope_id: "NULL",
    num_envelope: "12",
    num_posicao: "3",
    num_avaliador: "1",
    motivo: "'FORA_DISTRIBUICAO'",
    criado_em: T,
    servidor_url: "'https://a'",
    id_prova_envelope: "NULL",
    hash_sha256: HASH,
    ...set,
  };
  return `INSERT INTO log_liberacoes_prova (${Object.keys(row).join(", ")}) VALUES (${Object.values(row).join(", ")})`;
}

function cached(id: string, exam: string, set: Record<string, string> = {}): string {
  const row: Record<string, string> = {
    id: `'${id}'`,
    id_prova_envelope: `'${exam}'`,
    num_avaliador: "1",
    disciplina_id: "'d1'",
    cod_evento: "'EV'",
    cod_disciplina: "'CD'",
    envelope_numero: "1",
    dono_usuario_id: "'u-cor'",
    servidor_url: "'https://a'",
    questoes_json: "'[]'",
    dados_json: "'{}'",
    documento_fixture: "'/f.svg'",
    versao: "'v'",
    pronto_em: T,
    ...set,
  };
  return `INSERT INTO provas_cache (${Object.keys(row).join(", ")}) VALUES (${Object.values(row).join(", ")})`;
}

async function expectRefused(statements: string[], text: string) {
  expect(await failureOf(run(db, ...statements))).toContain(text);
}

const one = async (query: string) => (await db.select(query))[0];

describe("users, subjects and distribution", () => {
  it("refuses a known CPF and a repeated envelope number, allows one envelope on two servers", async () => {
    await expectRefused(
      [
        `INSERT INTO usuarios (id, cpf, nome, email, perfil, senha_hash, criado_em, servidor_url)
          VALUES ('u-x', '33333333333', 'X', 'x@x', 'Corretor', '', ${T}, 'https://b')`,
      ],
      "UNIQUE constraint failed: usuarios.cpf",
    );
    const envelope = (id: string, subject: string, server: string) =>
      `INSERT INTO envelopes (id, disciplina_id, num_envelope, numero, cod_evento, cod_disciplina, servidor_url)
         VALUES ('${id}', '${subject}', 7, 7, 'EV', 'CD', '${server}')`;
    await run(db, envelope("e7-a", "d1", "https://a"), envelope("e7-b", "d2", "https://b"));
    await expectRefused(
      [envelope("e7-again", "d1", "https://c")],
      "UNIQUE constraint failed: envelopes.disciplina_id, envelopes.num_envelope",
    );
  });

  it("restricts deleting a subject with envelopes but cascades its question structures", async () => {
    await run(
      db,
      `INSERT INTO disciplinas (id, codigo, nome, total_questoes) VALUES ('d3', 'D3', 'Três', 1)`,
      `INSERT INTO estruturas_questoes (id, disciplina_id, numero_questao, nota_maxima, fracao_minima) VALUES ('q', 'd3', 1, 10, 0.5)`,
    );
    await expectRefused(["DELETE FROM disciplinas WHERE id = 'd1'"], "FOREIGN KEY constraint failed");
    await run(db, "DELETE FROM disciplinas WHERE id = 'd3'");
    expect(await one("SELECT COUNT(*) AS n FROM estruturas_questoes")).toEqual({ n: 0 });
  });

  it("keeps a withdrawn exam position withdrawn, matching by central id or by its own id", async () => {
    await run(
      db,
      `INSERT INTO provas_envelope (id, envelope_id, num_posicao, id_prova_envelope) VALUES
         ('pe-1', 'env-a', 1, 'X1'), ('pe-own', 'env-a', 2, NULL), ('pe-3', 'env-a', 3, 'Y')`,
      "UPDATE provas_envelope SET estado = 'REGULAR'",
    );
    expect(await db.select("SELECT id, estado FROM provas_envelope ORDER BY id")).toEqual([
      { id: "pe-1", estado: "DESMEMBRADA_ESPECIAL" },
      { id: "pe-3", estado: "REGULAR" },
      { id: "pe-own", estado: "DESMEMBRADA_ESPECIAL" },
    ]);
  });
});

describe("evaluations", () => {
  it.each([
    ["evaluator 5", { num_avaliador: "5" }, "CHECK constraint failed"],
    ["no evaluator", { num_avaliador: "NULL" }, "NOT NULL constraint failed: avaliacoes_locais.num_avaliador"],
    ["status_avaliacao X", { status_avaliacao: "'X'" }, "CHECK constraint failed"],
    ["flg_nota_mant X", { flg_nota_mant: "'X'" }, "CHECK constraint failed"],
  ])("refuses %s", async (_label, set, text) => {
    await expectRefused([evaluation("bad", set)], text);
  });

  it("defaults and the two identities of an evaluation", async () => {
    await run(db, evaluation("ok-1"));
    expect(
      await one(
        "SELECT status, status_avaliacao, flg_nota_mant, origem, tentativas FROM avaliacoes_locais WHERE id = 'ok-1'",
      ),
    ).toEqual({ status: "PENDENTE", status_avaliacao: "C", flg_nota_mant: "N", origem: "REGULAR", tentativas: 0 });
    await expectRefused([evaluation("ok-1b", { id_prova_envelope: "'exam-ok-1'" })], "UNIQUE constraint failed");
    // NULL central ids never collide by index; the in-person identity is held by the trigger.
    const inPerson = { id_prova_envelope: "NULL", servidor_url: "NULL", num_envelope: "20", num_posicao: "1" };
    await run(db, evaluation("np-1", inPerson), evaluation("np-2", { ...inPerson, num_posicao: "2" }));
    await expectRefused([evaluation("np-3", inPerson)], "UNIQUE: identidade natural da avaliação presencial");
    await expectRefused(
      ["UPDATE avaliacoes_locais SET num_posicao = 1 WHERE id = 'np-2'"],
      "UNIQUE: identidade natural da avaliação presencial",
    );
  });

  it("refuses a regular evaluation of a withdrawn exam by any of its identities", async () => {
    const blocked = "Prova desmembrada para atendimento especial. Correção regular bloqueada.";
    await expectRefused([evaluation("wd-1", { id_prova_envelope: "'X1'" })], blocked);
    await expectRefused([evaluation("wd-2", { prova_envelope_id: "'pe-local'", cod_evento: "NULL" })], blocked);
    await expectRefused([evaluation("wd-3", { num_envelope: "50", num_posicao: "5" })], blocked);
    await run(
      db,
      evaluation("wd-special", {
        id_prova_envelope: "'X1'",
        origem: "'ATENDIMENTO_ESPECIAL'",
        atendimento_especial_id: "'w1'",
      }),
      evaluation("wd-noserver", { id_prova_envelope: "'X1'", servidor_url: "NULL" }),
      evaluation("wd-event", { id_prova_envelope: "'X1'", cod_evento: "'OTHER'", num_avaliador: "2" }),
    );
  });

  it("deletes an evaluation's send attempts with it", async () => {
    await run(
      db,
      evaluation("att"),
      `INSERT INTO tentativas_envio (id, avaliacao_id, iniciado_em, resultado) VALUES ('a1', 'att', ${T}, 'ERRO')`,
      "DELETE FROM avaliacoes_locais WHERE id = 'att'",
    );
    expect(await one("SELECT COUNT(*) AS n FROM tentativas_envio")).toEqual({ n: 0 });
  });
});

describe("supervisor releases", () => {
  const mismatch = "Liberação não corresponde à avaliação";
  const contingency = "'CONTINGENCIA:d1:12:3'";

  it("accept only the identity they were written for", async () => {
    await run(
      db,
      release("L1"),
      release("L2", { corretor_id: "'u-cor2'", num_posicao: "4" }),
      release("L-far", { num_envelope: "10000" }),
      release("L-short", { hash_sha256: `'${"a".repeat(63)}'` }),
      `INSERT INTO provas_envelope (id, envelope_id, num_posicao, id_prova_envelope) VALUES ('pe-r', 'env-a', 9, 'C-9')`,
      release("L-pos", {
        prova_envelope_id: "'pe-r'",
        id_prova_envelope: "'C-9'",
        num_envelope: "1",
        num_posicao: "9",
      }),
    );
    const common = { liberacao_id: "'L1'", num_envelope: "12", num_posicao: "3" };
    for (const set of [
      { ...common, num_avaliador: "2", id_prova_envelope: contingency, prova_envelope_id: contingency },
      { ...common, corretor_id: "'u-cor2'", id_prova_envelope: contingency, prova_envelope_id: contingency },
      { ...common, id_prova_envelope: contingency },
      {
        ...common,
        liberacao_id: "'L-far'",
        num_envelope: "10000",
        id_prova_envelope: "'CONTINGENCIA:d1:10000:3'",
        prova_envelope_id: "'CONTINGENCIA:d1:10000:3'",
      },
      { ...common, liberacao_id: "'L-short'", id_prova_envelope: "NULL" },
    ]) {
      await expectRefused([evaluation("rel-bad", set)], mismatch);
    }
    await run(
      db,
      evaluation("rel-ok", { ...common, id_prova_envelope: contingency, prova_envelope_id: contingency }),
      evaluation("rel-null", {
        ...common,
        liberacao_id: "'L2'",
        corretor_id: "'u-cor2'",
        num_posicao: "4",
        id_prova_envelope: "NULL",
      }),
      evaluation("rel-pos", {
        liberacao_id: "'L-pos'",
        num_envelope: "1",
        num_posicao: "9",
        prova_envelope_id: "'pe-r'",
        id_prova_envelope: "'C-9'",
      }),
    );
    for (const value of ["NULL", "'OUTRA'"]) {
      await expectRefused([`UPDATE avaliacoes_locais SET id_prova_envelope = ${value} WHERE id = 'rel-ok'`], mismatch);
    }
    await expectRefused(["UPDATE avaliacoes_locais SET liberacao_id = NULL WHERE id = 'rel-pos'"], mismatch);
  });

  it("are immutable", async () => {
    const immutable = "Registros de auditoria de liberação são imutáveis";
    await run(db, release("L-imm"));
    await expectRefused(["UPDATE log_liberacoes_prova SET motivo = 'X' WHERE id = 'L-imm'"], immutable);
    await expectRefused(["DELETE FROM log_liberacoes_prova WHERE id = 'L-imm'"], immutable);
    await expectRefused([release("L-imm").replace("INSERT", "INSERT OR REPLACE")], immutable);
  });
});

describe("special attention", () => {
  const graded = "Prova com avaliação concluída. Solicite análise da coordenação.";

  it("refuses withdrawing a graded exam, except a case concluded and published centrally", async () => {
    await run(db, evaluation("gz", { id_prova_envelope: "'Z'" }), cached("pc-q", "Q", { corrigida_central: "1" }));
    await expectRefused([caseInsert("cz", "Z")], graded);
    await expectRefused([caseInsert("cq", "Q")], graded);
    await run(db, caseInsert("cz", "Z", { status: "CONCLUIDA", extra: { publicado_em: T } }));
    expect(await db.select("SELECT id FROM atendimentos_especiais_com_nota WHERE id = 'cz'")).toEqual([{ id: "cz" }]);
  });

  it("reopens a concluded case only without local conclusion and grade evidence", async () => {
    await run(
      db,
      caseInsert("re-local", "R1", { status: "CONCLUIDA", extra: { concluido_em: T } }),
      caseInsert("re-free", "R2", { status: "CONCLUIDA" }),
    );
    await expectRefused(
      ["UPDATE atendimento_especial_provas SET status = 'DESMEMBRADA_ESPECIAL' WHERE id = 're-local'"],
      graded,
    );
    await expectRefused(
      ["UPDATE atendimento_especial_provas SET status = 'DESMEMBRADA_ESPECIAL' WHERE id = 'cz'"],
      graded,
    );
    await run(db, "UPDATE atendimento_especial_provas SET status = 'DESMEMBRADA_ESPECIAL' WHERE id = 're-free'");
    await expectRefused(
      ["UPDATE atendimento_especial_provas SET modalidade = 'hibrida' WHERE id = 're-free'"],
      "CHECK constraint failed",
    );
    await run(db, "UPDATE atendimento_especial_provas SET modalidade = NULL WHERE id = 're-free'");
  });

  it("keeps withdrawal records immutable with a reason of ten characters", async () => {
    const immutable = "Registros de auditoria de override são imutáveis";
    const record = (id: string, reason: string) =>
      `INSERT INTO log_overrides_distribuicao (id, atendimento_id, autor_id, servidor_url, cod_evento, cod_disciplina,
         id_prova_envelope, num_envelope, num_posicao, motivo, criado_em)
         VALUES ('${id}', 'w1', 'u-sup', 'https://a', 'EV', 'CD', 'X1', 50, 5, '${reason}', ${T})`;
    await expectRefused([record("o-short", "   123456789   ")], "CHECK constraint failed");
    await run(db, record("o1", "1234567890"));
    await expectRefused([record("o2", "outro motivo válido")], immutable);
    await expectRefused(["UPDATE log_overrides_distribuicao SET motivo = 'motivo alterado'"], immutable);
    await expectRefused(["DELETE FROM log_overrides_distribuicao"], immutable);
  });

  it("keeps a withdrawn exam's cached copies inactive", async () => {
    await run(
      db,
      cached("c-x1", "X1"),
      cached("c-x1-other-event", "X1", { cod_evento: "'EV2'", num_avaliador: "2" }),
      `${cached("c-x1", "X1")} ON CONFLICT (id) DO UPDATE SET ativo = 1`,
      "UPDATE provas_cache SET ativo = 1 WHERE id = 'c-x1'",
    );
    expect(await db.select("SELECT id, ativo FROM provas_cache WHERE id LIKE 'c-x1%' ORDER BY id")).toEqual([
      { id: "c-x1", ativo: 0 },
      { id: "c-x1-other-event", ativo: 1 },
    ]);
  });

  it("keeps a re-grading's request body", async () => {
    await run(
      db,
      `INSERT INTO recorrecoes_especiais (conclusao_id, atendimento_id, servidor_url, operador_id, operador_real_id,
         autorizacao_id, versao_base, autorizacao_expira_em, avaliacao1_id, avaliacao2_id, corpo_envio_json, criado_em)
         VALUES ('k1', 'w1', 'https://a', 'u-sup', 'u-sup', 'aut', 'v1', ${T}, 'a1', 'a2', '{"a":1}', ${T})`,
      `UPDATE recorrecoes_especiais SET corpo_envio_json = '{"a":1}', estado = 'SINCRONIZADO', autorizacao_expira_em = 'y'`,
    );
    await expectRefused(
      [`UPDATE recorrecoes_especiais SET corpo_envio_json = '{"a":2}'`],
      "O corpo da recorreção é imutável. Renove a autorização sem alterar a requisição.",
    );
  });
});
