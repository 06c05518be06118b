// The two purge lists run on a real database: one owner's online work on one
// server, and everything of any other owner.
import { beforeEach, describe, expect, it } from "vitest";
import { run } from "../../database/test/station";
import type { DatabaseHandle } from "../../database/types";
import { authStationForFile } from "../auth/test/authStation";
import { foreignDataPurgeOperations, vaultPurgeOperations } from "./purgeOperations";

const fx = authStationForFile();
const A = "https://127.0.0.1:47443/api";
const B = "https://127.0.0.1:47444/api";

/** Owner, server, envelope number and modality of each cached exam; one envelope per (server, number). */
const EXAMS: [id: string, owner: string, server: string, envelope: number, modalidade: string | null][] = [
  ["e1", "usr-101", A, 1, "online"],
  ["e2", "usr-101", A, 2, "presencial"],
  ["e3", "usr-101", B, 3, null],
  ["e4", "usr-111", A, 4, "online"],
  ["e5", "usr-111", B, 5, "presencial"],
];

async function seed(db: DatabaseHandle) {
  await run(
    db,
    "DELETE FROM provas_cache",
    "DELETE FROM envelopes",
    "DELETE FROM falhas_pre_carga",
    "DELETE FROM documentos_cifrados",
    "DELETE FROM cofre_chaves",
    "INSERT OR IGNORE INTO disciplinas (id, codigo, nome, total_questoes) VALUES ('d1', 'D1', 'Matemática', 5)",
  );
  const ops = [];
  for (const [id, owner, server, n, modalidade] of EXAMS) {
    ops.push({
      query:
        "INSERT INTO envelopes (id, disciplina_id, num_envelope, status, provas_prontas, servidor_url) VALUES (?, 'd1', ?, 'pronto', 1, ?)",
      bindValues: [`env-${id}`, n, server],
    });
    ops.push({
      query:
        "INSERT INTO provas_cache (id, id_prova_envelope, num_avaliador, disciplina_id, cod_evento, cod_disciplina, envelope_numero, dono_usuario_id, servidor_url, questoes_json, dados_json, documento_fixture, versao, pronto_em, modalidade) VALUES (?, ?, 1, 'd1', '2026', '15', ?, ?, ?, '[]', '{}', '', 'v', 'x', ?)",
      bindValues: [id, id, n, owner, server, modalidade],
    });
    ops.push({
      query:
        "INSERT INTO documentos_cifrados (id, hash_documento, dono_usuario_id, servidor_url, sessao_chave, conteudo, criado_em) VALUES (?, ?, ?, ?, 'k', 'c', 'x')",
      bindValues: [`doc-${id}`, id, owner, server],
    });
    ops.push({
      query:
        "INSERT INTO falhas_pre_carga (id, dono_usuario_id, servidor_url, id_prova_envelope, num_avaliador, mensagem, atualizado_em) VALUES (?, ?, ?, ?, 1, 'm', 'x')",
      bindValues: [`f-${id}`, owner, server, id],
    });
  }
  for (const [owner, server] of [
    ["usr-101", A],
    ["usr-101", B],
    ["usr-111", A],
  ]) {
    ops.push({
      query:
        "INSERT INTO cofre_chaves (dono_usuario_id, servidor_url, chave_id, salt, iteracoes, chave_embrulhada, criado_em) VALUES (?, ?, 'k', 's', 1, 'w', 'x')",
      bindValues: [owner, server],
    });
  }
  await db.transaction(ops);
}

async function state(db: DatabaseHandle) {
  const exams = await db.select<{ id: string; ativo: number }>("SELECT id, ativo FROM provas_cache ORDER BY id");
  const envelopes = await db.select<{ id: string; status: string; provas_prontas: number }>(
    "SELECT id, status, provas_prontas FROM envelopes ORDER BY id",
  );
  const list = async (sql: string) => (await db.select<{ v: string }>(sql)).map((r) => r.v);
  return {
    active: exams.filter((e) => e.ativo === 1).map((e) => e.id),
    partial: envelopes.filter((e) => e.status === "parcial" && e.provas_prontas === 0).map((e) => e.id),
    documents: await list("SELECT hash_documento AS v FROM documentos_cifrados ORDER BY v"),
    failures: await list("SELECT id_prova_envelope AS v FROM falhas_pre_carga ORDER BY v"),
    keys: await list("SELECT dono_usuario_id || '@' || servidor_url AS v FROM cofre_chaves ORDER BY v"),
  };
}

describe("purge operations", () => {
  beforeEach(() => seed(fx.db()));

  it("vaultPurgeOperations takes the owner's online work on that server only", async () => {
    const db = fx.db();
    await db.transaction(vaultPurgeOperations("usr-101", A));
    expect(await state(db)).toEqual({
      active: ["e2", "e3", "e4", "e5"],
      partial: ["env-e1"],
      documents: ["e3", "e4", "e5"],
      failures: ["e1", "e2", "e3", "e4", "e5"],
      keys: [`usr-101@${B}`, `usr-111@${A}`],
    });
  });

  it("foreignDataPurgeOperations takes everything of every other owner", async () => {
    const db = fx.db();
    await db.transaction(foreignDataPurgeOperations("usr-101"));
    expect(await state(db)).toEqual({
      active: ["e1", "e2", "e3"],
      partial: ["env-e4", "env-e5"],
      documents: ["e1", "e2", "e3"],
      failures: ["e1", "e2", "e3"],
      keys: [`usr-101@${A}`, `usr-101@${B}`],
    });
  });
});
