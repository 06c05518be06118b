// Databases made by earlier builds: rows written at an intermediate version
// are carried to version 27 with the data changes of the migrations.
import { afterEach, describe, expect, it } from "vitest";
import { failureOf, run, startStation, type Station } from "./test/station";
import type { DatabaseHandle } from "./types";

let station: Station | undefined;
afterEach(async () => {
  await station?.stop();
  station = undefined;
});

async function unmigrated(): Promise<{ db: DatabaseHandle; migrateTo: (version: number) => Promise<number[]> }> {
  station = await startStation();
  const { layer } = station;
  const db = await layer.connectNativeDatabase();
  return {
    db,
    migrateTo: (version) =>
      layer.runMigrations(
        db,
        layer.MIGRATIONS.filter((m) => m.version <= version),
      ),
  };
}

const USERS = `INSERT INTO usuarios (id, cpf, nome, email, perfil, senha_hash, criado_em) VALUES
  ('u-admin', '11111111111', 'Admin', 'a@x', 'Administrador', '', '2024-01-01T00:00:00.000Z'),
  ('u-ped', '22222222222', 'Ped', 'p@x', 'Pedagoga', '', '2024-01-01T00:00:00.000Z'),
  ('u-cor', '33333333333', 'Cor', 'c@x', 'Corretor', '', '2024-01-01T00:00:00.000Z')`;

describe("upgrading an older database", () => {
  it("carries accounts, subjects and the distribution", async () => {
    const { db, migrateTo } = await unmigrated();
    expect(await migrateTo(3)).toEqual([1, 2, 3]);
    await run(
      db,
      USERS,
      `INSERT INTO log_representacoes (id, admin_usuario_id, representado_usuario_id, motivo, iniciado_em)
         VALUES ('r1', 'u-admin', 'u-cor', 'plantão', '2024-01-02T00:00:00.000Z')`,
      `INSERT INTO sessao_usuario (id, usuario_id, token, perfil, data_login, ttl_expiracao)
         VALUES ('s-old', 'u-ped', 't', 'Pedagoga', '2024-01-02T00:00:00.000Z', 1)`,
    );
    await migrateTo(6);
    await run(
      db,
      `INSERT INTO disciplinas (id, codigo, nome, total_questoes) VALUES
         ('disc-bio-01', 'BIO', 'Biologia', 5), ('disc-qui-01', 'QUI', 'Química', 5), ('d-outra', 'OUT', 'Outra', 3)`,
      `INSERT INTO envelopes (id, numero, disciplina_id) VALUES ('first-1', 1, 'disc-bio-01')`,
    );
    await migrateTo(7);
    await run(db, `INSERT INTO envelopes (id, disciplina_id, num_envelope) VALUES ('e5', 'd-outra', 5)`);
    await migrateTo(16);
    await run(
      db,
      `INSERT INTO sessao_usuario (id, usuario_id, token, perfil, data_login, ttl_expiracao, servidor_url)
         VALUES ('s-new', 'u-ped', 't', 'Pedagoga', '2024-02-01T00:00:00.000Z', 1, 'https://a')`,
    );
    expect(await migrateTo(27)).toEqual([...Array(11).keys()].map((i) => i + 17));

    // Version 5 dropped the session without a server; 17 renamed the profile.
    expect(await db.select("SELECT id, perfil FROM sessao_usuario")).toEqual([{ id: "s-new", perfil: "Pedagogo" }]);
    expect(await db.select("SELECT id, perfil FROM usuarios ORDER BY id")).toEqual([
      { id: "u-admin", perfil: "Administrador" },
      { id: "u-cor", perfil: "Corretor" },
      { id: "u-ped", perfil: "Pedagogo" },
    ]);
    // Version 4 kept the audit and made it RESTRICT.
    expect(await db.select("SELECT id, motivo, finalizado_em FROM log_representacoes")).toEqual([
      { id: "r1", motivo: "plantão", finalizado_em: null },
    ]);
    expect(await failureOf(run(db, "DELETE FROM usuarios WHERE id = 'u-cor'"))).toContain(
      "FOREIGN KEY constraint failed",
    );
    // Version 7 dropped the first envelopes; 9 numbered the new ones.
    expect(await db.select("SELECT id, num_envelope, numero, status FROM envelopes")).toEqual([
      { id: "e5", num_envelope: 5, numero: 5, status: "pendente" },
    ]);
    // Version 8 gave the fixed subjects their label codes.
    expect(await db.select("SELECT id, cod_avaliacao, cod_disciplina FROM disciplinas ORDER BY id")).toEqual([
      { id: "d-outra", cod_avaliacao: null, cod_disciplina: null },
      { id: "disc-bio-01", cod_avaliacao: 1, cod_disciplina: 2 },
      { id: "disc-qui-01", cod_avaliacao: 1, cod_disciplina: 10 },
    ]);
  });

  it("rebuilds the evaluations around the evaluator number and spreads pending retries", async () => {
    const { db, migrateTo } = await unmigrated();
    await migrateTo(10);
    const evaluation = (id: string, evaluator: string) =>
      `('${id}', 'd1', 'u-cor', '{"1":2}', 2.5, 'PENDENTE', '2024-03-01T00:00:00.000Z', ${evaluator}, 'P-${id}', 1, 'https://a')`;
    await run(
      db,
      USERS,
      `INSERT INTO disciplinas (id, codigo, nome, total_questoes) VALUES ('d1', 'D1', 'Um', 3)`,
      `INSERT INTO avaliacoes_locais (id, disciplina_id, corretor_id, notas_json, soma_das_notas, status, criado_em,
         num_avaliador, id_prova_envelope, tentativas, servidor_url) VALUES
         ${[
           ["ev1", "1"],
           ["ev3", "3"],
           ["ev4", "4"],
           ["ev-null", "NULL"],
           ["ev7", "7"],
         ]
           .map(([i, n]) => evaluation(i, n))
           .join(",")}`,
      `INSERT INTO tentativas_envio (id, avaliacao_id, iniciado_em, resultado, detalhe) VALUES
         ('t4', 'ev4', '2024-03-02T00:00:00.000Z', 'ERRO', 'rede'),
         ('t-null', 'ev-null', '2024-03-02T00:00:00.000Z', 'ERRO', NULL),
         ('t7', 'ev7', '2024-03-02T00:00:00.000Z', 'QUARENTENA', 'x')`,
    );
    const archivedBefore = await db.select(
      "SELECT * FROM avaliacoes_locais WHERE id IN ('ev-null', 'ev7') ORDER BY id",
    );
    await migrateTo(15);
    await run(
      db,
      `INSERT INTO discrepancias_locais (id, dono_usuario_id, servidor_url, id_prova_envelope, nota_c1, nota_c2,
         diferenca, limiar, detectada_em) VALUES ('dq', 'u-cor', 'https://a', 'P9', 7, 3, 4, 2.5, '2024-03-03T00:00:00.000Z')`,
    );
    await migrateTo(22);
    const future = new Date(Date.now() + 3_600_000).toISOString();
    const past = "2020-01-01T00:00:00.000Z";
    const retry = (id: string, status: string, at: string, evaluator: number) =>
      `('${id}', 'd1', 'u-cor', '{}', 0, '${status}', '2024-03-04T00:00:00.000Z', ${evaluator}, '${id}', '${at}')`;
    await run(
      db,
      `INSERT INTO avaliacoes_locais (id, disciplina_id, corretor_id, notas_json, soma_das_notas, status, criado_em,
         num_avaliador, id_prova_envelope, proxima_tentativa_em) VALUES
         ${retry("r-pend", "PENDENTE", future, 1)}, ${retry("r-erro", "ERRO", future, 1)},
         ${retry("r-past", "PENDENTE", past, 1)}, ${retry("r-sync", "SINCRONIZADO", future, 1)}`,
    );
    await migrateTo(27);

    expect(
      await db.select(
        "SELECT id, num_avaliador, status_avaliacao, flg_nota_mant, parecer_revisao, soma_das_notas FROM avaliacoes_locais WHERE id LIKE 'ev%' ORDER BY id",
      ),
    ).toEqual([
      {
        id: "ev1",
        num_avaliador: 1,
        status_avaliacao: "C",
        flg_nota_mant: "N",
        parecer_revisao: null,
        soma_das_notas: 2.5,
      },
      {
        id: "ev3",
        num_avaliador: 3,
        status_avaliacao: "D",
        flg_nota_mant: "N",
        parecer_revisao: null,
        soma_das_notas: 2.5,
      },
      {
        id: "ev4",
        num_avaliador: 4,
        status_avaliacao: "R",
        flg_nota_mant: "N",
        parecer_revisao: null,
        soma_das_notas: 2.5,
      },
    ]);
    expect(await db.select("SELECT * FROM avaliacoes_locais_sem_avaliador ORDER BY id")).toEqual(archivedBefore);
    expect(await db.select("SELECT id, avaliacao_id, resultado, detalhe FROM tentativas_envio")).toEqual([
      { id: "t4", avaliacao_id: "ev4", resultado: "ERRO", detalhe: "rede" },
    ]);
    expect(await db.select("SELECT id, avaliacao_id FROM tentativas_envio_sem_avaliador ORDER BY id")).toEqual([
      { id: "t-null", avaliacao_id: "ev-null" },
      { id: "t7", avaliacao_id: "ev7" },
    ]);
    expect(
      await db.select("SELECT name FROM sqlite_master WHERE name LIKE '%copia_011%' OR name LIKE '%_nova'"),
    ).toEqual([]);
    // The attempts of kept evaluations still go with them.
    await run(db, "DELETE FROM avaliacoes_locais WHERE id = 'ev4'");
    expect(await db.select("SELECT COUNT(*) AS n FROM tentativas_envio")).toEqual([{ n: 0 }]);

    // Version 16 kept the discrepancy and let the threshold be absent.
    expect(await db.select("SELECT id, nota_c1, diferenca, limiar, status FROM discrepancias_locais")).toEqual([
      { id: "dq", nota_c1: 7, diferenca: 4, limiar: 2.5, status: "PENDENTE" },
    ]);
    await run(
      db,
      `INSERT INTO discrepancias_locais (id, dono_usuario_id, servidor_url, id_prova_envelope, nota_c1, nota_c2,
         diferenca, limiar, detectada_em) VALUES ('dq2', 'u-cor', 'https://a', 'P10', 7, 3, 4, NULL, 'x')`,
    );

    // Version 23 spread the future retries of pending and failed rows only.
    const retries = Object.fromEntries(
      (
        await db.select<{ id: string; at: string }>(
          "SELECT id, proxima_tentativa_em AS at FROM avaliacoes_locais WHERE id LIKE 'r-%'",
        )
      ).map((r) => [r.id, r.at]),
    );
    for (const id of ["r-pend", "r-erro"]) {
      expect(retries[id]).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      const delay = Date.parse(retries[id]) - Date.parse(future);
      expect(delay).toBeGreaterThanOrEqual(0);
      expect(delay).toBeLessThanOrEqual(14_999);
    }
    expect([retries["r-past"], retries["r-sync"]]).toEqual([past, future]);
  });

  it("withdraws readiness of online caches, fills the special-attention records and keeps them immutable", async () => {
    const { db, migrateTo } = await unmigrated();
    await migrateTo(16);
    const kase = (id: string, exam: string) =>
      `INSERT INTO atendimento_especial_provas (id, servidor_url, cod_evento, cod_disciplina, disciplina_id,
         id_prova_envelope, num_envelope, num_posicao, tipo_atendimento, questoes_json, documento_fixture, criado_em)
         VALUES ('${id}', 'https://a', 'EV', 'CD', 'd1', '${exam}', 90, 1, 'LEDOR', '[]', '/f.svg', '2024-04-01T00:00:00.000Z')`;
    await run(
      db,
      USERS,
      `INSERT INTO disciplinas (id, codigo, nome, total_questoes) VALUES ('d1', 'D1', 'Um', 3)`,
      "UPDATE disciplinas SET cod_avaliacao = 7",
      kase("case-a", "PA"),
      kase("case-b", "PB"),
      `INSERT INTO log_overrides_distribuicao (id, atendimento_id, autor_id, servidor_url, cod_evento, cod_disciplina,
         id_prova_envelope, num_envelope, num_posicao, motivo, criado_em)
         VALUES ('log-a', 'case-a', 'u-admin', 'https://a', 'EV', 'CD', 'PA', 90, 1, 'motivo suficiente', 'x')`,
    );
    await migrateTo(17);
    const cached = (id: string, exam: string, envelope: number, mode: string, owner = "u-cor") =>
      `INSERT INTO provas_cache (id, id_prova_envelope, num_avaliador, disciplina_id, cod_evento, cod_disciplina,
         envelope_numero, dono_usuario_id, servidor_url, questoes_json, dados_json, documento_fixture, versao, pronto_em,
         modalidade) VALUES ('${id}', '${exam}', 1, 'd1', 'EV', 'CD', ${envelope}, '${owner}', 'https://a', '[]', '{}',
         '/f.svg', 'v', 'x', ${mode})`;
    const envelope = (n: number) =>
      `INSERT INTO envelopes (id, disciplina_id, num_envelope, numero, status, total_provas, provas_prontas, servidor_url)
         VALUES ('env${n}', 'd1', ${n}, ${n}, 'pronto', 3, 3, 'https://a')`;
    await run(
      db,
      cached("pc-online", "P10", 10, "'online'"),
      cached("pc-unknown", "P11", 11, "NULL"),
      cached("pc-presencial", "P12", 12, "'presencial'"),
      envelope(10),
      envelope(11),
      envelope(12),
      `INSERT INTO documentos_cifrados (id, hash_documento, dono_usuario_id, servidor_url, sessao_chave, conteudo, criado_em)
         VALUES ('doc', 'h', 'u-cor', 'https://a', 'k', 'AAAA', 'x')`,
    );
    await migrateTo(24);
    await run(
      db,
      kase("case-c", "PC"),
      cached("pa-1", "PA", 90, "'presencial'", "u-cor"),
      cached("pa-2", "PA", 90, "'online'", "u-admin"),
      cached("pb-1", "PB", 90, "'presencial'"),
    );
    await migrateTo(27);

    // Version 17 filled the kind of attention before the records froze.
    expect(await db.select("SELECT id, tipo_atendimento, impersonated_by FROM log_overrides_distribuicao")).toEqual([
      { id: "log-a", tipo_atendimento: "LEDOR", impersonated_by: null },
    ]);
    expect(
      await failureOf(run(db, "UPDATE log_overrides_distribuicao SET motivo = 'outro motivo qualquer'")),
    ).toContain("Registros de auditoria de override são imutáveis");
    // Version 18.
    expect(await db.select("SELECT COUNT(*) AS n FROM documentos_cifrados")).toEqual([{ n: 0 }]);
    expect(await db.select("SELECT id, ativo FROM provas_cache WHERE id LIKE 'pc-%' ORDER BY id")).toEqual([
      { id: "pc-online", ativo: 0 },
      { id: "pc-presencial", ativo: 1 },
      { id: "pc-unknown", ativo: 0 },
    ]);
    expect(await db.select("SELECT id, status, provas_prontas, total_provas FROM envelopes ORDER BY id")).toEqual([
      { id: "env10", status: "parcial", provas_prontas: 0, total_provas: 3 },
      { id: "env11", status: "parcial", provas_prontas: 0, total_provas: 3 },
      { id: "env12", status: "pronto", provas_prontas: 3, total_provas: 3 },
    ]);
    // Version 25: online wins over in person; the examination code only for cases with a withdrawal record.
    expect(
      await db.select("SELECT id, modalidade, cod_avaliacao FROM atendimento_especial_provas ORDER BY id"),
    ).toEqual([
      { id: "case-a", modalidade: "online", cod_avaliacao: 7 },
      { id: "case-b", modalidade: "presencial", cod_avaliacao: null },
      { id: "case-c", modalidade: null, cod_avaliacao: null },
    ]);
  });

  it("leaves a failed migration unrecorded and retries it at the next opening", async () => {
    const { db, migrateTo } = await unmigrated();
    await migrateTo(5);
    // An object in the way of version 6.
    await db.execute("CREATE TABLE corretores (x TEXT)");
    const { layer } = station!;
    const failure = await failureOf(layer.initDatabase());
    expect(failure).toContain("table corretores already exists");
    expect(await db.select("SELECT version FROM _migrations ORDER BY version")).toEqual(
      [1, 2, 3, 4, 5].map((version) => ({ version })),
    );
    expect(await db.select("SELECT name FROM sqlite_master WHERE name = 'avaliacoes_locais'")).toEqual([]);

    await db.execute("DROP TABLE corretores");
    const opened = await layer.initDatabase();
    expect((await opened.select("SELECT COUNT(*) AS n FROM _migrations"))[0]).toEqual({ n: 27 });
  });
});
