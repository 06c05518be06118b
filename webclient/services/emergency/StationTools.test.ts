// @vitest-environment jsdom
// The station tools on a real database through the headless native core: the
// diagnostics access check and the purge (what it keeps, the guard triggers,
// the deletion order, and that no unsent evaluation is ever lost).
import { spawn } from "node:child_process";
import { existsSync, readFileSync, statSync } from "node:fs";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { run, startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle } from "../../database/types";
import { hashPassword } from "../central/passwords";
import {
  checkDiagnosticAccess,
  ITEM_BROWSER,
  ITEM_DOCUMENTS,
  ITEM_VACUUM,
  ITEM_VAULT,
  PURGE_CHECKPOINT_BUSY,
  PURGE_SUCCESS,
  purgeLocalData,
  unsentRefusal,
} from "./StationTools";

let station: Station;
let db: DatabaseHandle;
const T = "'2026-12-14T10:00:00.000Z'";

beforeAll(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
});
afterAll(async () => {
  await station?.stop();
});

async function count(table: string): Promise<number> {
  const [row] = await db.select<{ n: number }>(`SELECT COUNT(*) AS n FROM "${table.replace(/"/g, '""')}"`);
  return row.n;
}

describe("checkDiagnosticAccess", () => {
  beforeAll(async () => {
    await run(db, "DELETE FROM sessao_usuario", "DELETE FROM usuarios");
    const rows: [id: string, cpf: string, email: string, perfil: string, senha: string | null, ativo: number][] = [
      ["chefe", "111.444.777-35", "chefe@x", "Chefe de Banca", "chefe123", 1],
      ["infra", "52998224725", "infra@x", "Suporte de Informática", "infra123", 1],
      ["inativo", "39053344705", "ina@x", "Administrador", "inativo123", 0],
      ["semhash", "63501874235", "sem@x", "Administrador", null, 1],
      // two rows whose CPFs reduce to the same digits: only the first is tried
      ["primeiro", "123.456.789-09", "p@x", "Suporte", "primeira", 1],
      ["segundo", "12345678909", "s@x", "Administrador", "segunda", 1],
    ];
    for (const [id, cpf, email, perfil, senha, ativo] of rows) {
      await db.execute(
        "INSERT INTO usuarios (id, cpf, nome, email, perfil, senha_hash, ativo, criado_em) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        [id, cpf, `Nome ${id}`, email, perfil, senha ? await hashPassword(senha) : "", ativo, "2026-01-01"],
      );
    }
  });

  const refused = { sucesso: false, erro: "Credenciais inválidas ou acesso não permitido." };
  it.each<[string, string, string, { sucesso: boolean; id?: string; erro?: string }]>([
    ["CPF with the mask", "111.444.777-35", "chefe123", { sucesso: true, id: "chefe" }],
    ["CPF digits", "11144477735", "chefe123", { sucesso: true, id: "chefe" }],
    ["user id", "chefe", "chefe123", { sucesso: true, id: "chefe" }],
    ["e-mail", "chefe@x", "chefe123", { sucesso: true, id: "chefe" }],
    ["e-mail with a blank", " chefe@x", "chefe123", refused],
    ["wrong password", "chefe", "chefe12", refused],
    ["password with a trailing blank", "chefe", "chefe123 ", refused],
    ["Suporte de Informática", "52998224725", "infra123", refused],
    ["inactive user", "39053344705", "inativo123", refused],
    ["empty stored hash", "63501874235", "", { sucesso: false, erro: "Informe a senha." }],
    ["empty stored hash, any password", "63501874235", "qualquer", refused],
    ["second matching row's password", "12345678909", "segunda", refused],
    ["first matching row's password", "12345678909", "primeira", { sucesso: true, id: "primeiro" }],
    ["blank user", "   ", "x", { sucesso: false, erro: "Informe o usuário." }],
    ["blank password", "chefe", "  ", { sucesso: false, erro: "Informe a senha." }],
  ])("%s", async (_name, cpf, senha, expected) => {
    const result = await checkDiagnosticAccess(db, { cpf, senha });
    if (expected.sucesso) {
      expect(result.sucesso).toBe(true);
      expect(result.sucesso && result.usuario.id).toBe(expected.id);
    } else {
      expect(result).toEqual(expected);
    }
  });

  it("without a database handle admits nobody, not even a former built-in identifier", async () => {
    for (const cpf of ["462.918.375-02", "ropxe"]) {
      expect(await checkDiagnosticAccess(null, { cpf, senha: "verde485" })).toEqual({
        sucesso: false,
        erro: "Banco de dados local não está conectado.",
      });
    }
  });

  it("a failing read resolves with its message", async () => {
    const broken = { select: () => Promise.reject(new Error("disco indisponível")) } as unknown as DatabaseHandle;
    expect(await checkDiagnosticAccess(broken, { cpf: "chefe", senha: "x" })).toEqual({
      sucesso: false,
      erro: "Falha ao validar credenciais: disco indisponível",
    });
  });
});

describe("purgeLocalData", () => {
  const evaluation = (id: string, status: string) =>
    `INSERT INTO avaliacoes_locais (id, disciplina_id, corretor_id, notas_json, soma_das_notas, status, criado_em,
       num_avaliador, servidor_url, cod_evento, cod_disciplina, id_prova_envelope)
     VALUES ('${id}', 'd1', 'u-cor', '{}', 1, '${status}', ${T}, 1, 'https://a', 'EV', 'CD', 'exam-${id}')`;

  async function seed() {
    await run(
      db,
      `INSERT INTO usuarios (id, cpf, nome, email, perfil, senha_hash, criado_em)
         VALUES ('u-cor', '11111111111', 'Cor', 'c@x', 'Corretor', 'h', ${T})`,
      `INSERT INTO sessao_usuario (id, usuario_id, token, perfil, data_login, ttl_expiracao)
         VALUES ('s1', 'u-cor', 'tok', 'Corretor', ${T}, 1)`,
      `INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES ('k', 'v', ${T})`,
      `INSERT INTO disciplinas (id, codigo, nome, total_questoes) VALUES ('d1', 'D1', 'Um', 3)`,
      evaluation("ev-ok", "SINCRONIZADO"),
      `INSERT INTO registro_imutavel (id) VALUES ('r1')`,
    );
    window.localStorage.setItem("mirtandex.qualquer", "1");
    window.sessionStorage.setItem("x", "1");
  }

  const triggers = () =>
    db.select<{ name: string; sql: string }>(
      "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name",
    );

  beforeAll(async () => {
    await run(
      db,
      "CREATE TABLE registro_imutavel (id TEXT PRIMARY KEY)",
      `CREATE TRIGGER registro_imutavel_bloqueio before
         delete ON registro_imutavel BEGIN SELECT RAISE(ABORT, 'registro imutável'); END`,
    );
  });

  beforeEach(async () => {
    station.hook = (_cmd, _args, forward) => forward();
    await db.execute("UPDATE avaliacoes_locais SET status = 'SINCRONIZADO'");
    const report = await purgeLocalData(db);
    expect(report.erros).toEqual([]);
    await seed();
  });

  it("empties every table but the migrations and the distribution counter, restoring the guard triggers", async () => {
    const before = await triggers();
    expect(before.map((t) => t.name)).toEqual(
      expect.arrayContaining(["log_liberacoes_prova_imutavel_delete", "registro_imutavel_bloqueio"]),
    );
    const migrations = await count("_migrations");
    const counter = await db.select("SELECT * FROM controle_distribuicao");
    await expect(db.execute("DELETE FROM registro_imutavel")).rejects.toBeTruthy();

    const report = await purgeLocalData(db, { nome: "Téc Nico", cpf: "84629013598" });
    expect(report).toMatchObject({
      sucesso: true,
      erros: [],
      estacaoSanitizada: true,
      mensagem: PURGE_SUCCESS,
      operadorAutorizador: "Téc Nico (84629013598)",
    });
    expect(Object.keys(report)).toEqual([
      "sucesso",
      "itensPurgados",
      "erros",
      "desmobilizadaEm",
      "estacaoSanitizada",
      "mensagem",
      "operadorAutorizador",
    ]);
    const items = report.itensPurgados;
    expect(items.slice(0, 4)).toEqual(["Usuário: Téc Nico (84629013598)", ITEM_VAULT, ITEM_DOCUMENTS, ITEM_BROWSER]);
    expect(items.at(-1)).toBe(ITEM_VACUUM);
    const order = items.filter((i) => i.startsWith("Tabela SQLite: ")).map((i) => i.slice(15));
    // a table is deleted before the tables it references
    expect(order.indexOf("sessao_usuario")).toBeLessThan(order.indexOf("usuarios"));
    expect(order.indexOf("avaliacoes_locais")).toBeLessThan(order.indexOf("disciplinas"));
    expect(order).not.toContain("_migrations");
    expect(order).not.toContain("controle_distribuicao");

    const tables = await db.select<{ name: string }>(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
    );
    for (const { name } of tables) {
      if (name === "_migrations") expect(await count(name)).toBe(migrations);
      else if (name === "controle_distribuicao")
        expect(await db.select("SELECT * FROM controle_distribuicao")).toEqual(counter);
      else expect(await count(name), name).toBe(0);
    }
    expect(await triggers()).toEqual(before);
    expect(window.localStorage.length).toBe(0);
    expect(window.sessionStorage.length).toBe(0);

    // the guard is back, and a second purge of the empty station succeeds
    await db.execute("INSERT INTO registro_imutavel (id) VALUES ('r2')");
    await expect(db.execute("DELETE FROM registro_imutavel")).rejects.toBeTruthy();
    const again = await purgeLocalData(db);
    expect(again.sucesso).toBe(true);
    expect(again.operadorAutorizador).toBeUndefined();
  });

  it("leaves no byte of the deleted rows in the database file or its write-ahead log", async () => {
    const { databasePath } = await station.harness.invoke<{ databasePath: string }>("open_native_database");
    const hash = await hashPassword(`senha-${crypto.randomUUID()}`);
    const token = `token-${crypto.randomUUID()}`;
    await run(
      db,
      `INSERT INTO usuarios (id, cpf, nome, email, perfil, senha_hash, criado_em)
         VALUES ('u-adm', '84629013598', 'Adm', 'a@x', 'Administrador', '${hash}', ${T})`,
      `INSERT INTO sessao_usuario (id, usuario_id, token, perfil, data_login, ttl_expiracao)
         VALUES ('s2', 'u-adm', '${token}', 'Administrador', ${T}, 1)`,
    );
    const files = () => [databasePath, `${databasePath}-wal`].filter((f) => existsSync(f));
    const holding = (secret: string) => files().filter((f) => readFileSync(f).includes(Buffer.from(secret)));
    // both secrets are on the disk, in the main file once a checkpoint copied them there
    await db.select("PRAGMA wal_checkpoint(TRUNCATE);");
    expect(holding(hash)).toEqual([databasePath]);
    expect(holding(token)).toEqual([databasePath]);

    const report = await purgeLocalData(db);
    expect(report).toMatchObject({ sucesso: true, estacaoSanitizada: true, erros: [] });
    expect(report.itensPurgados.at(-1)).toBe(ITEM_VACUUM);
    expect(holding(hash)).toEqual([]);
    expect(holding(token)).toEqual([]);
    for (const secret of [hash.slice(-24), token.slice(-12)]) expect(holding(secret)).toEqual([]);
    expect(existsSync(`${databasePath}-wal`) ? statSync(`${databasePath}-wal`).size : 0).toBe(0);
  });

  it("a checkpoint held back by a reader makes the report partial, with the reason", async () => {
    const { databasePath } = await station.harness.invoke<{ databasePath: string }>("open_native_database");
    // another connection in a read transaction keeps its snapshot of the log
    const reader = spawn("sqlite3", [databasePath], { stdio: ["pipe", "pipe", "pipe"] });
    const reading = new Promise<void>((resolve) => reader.stdout.once("data", () => resolve()));
    reader.stdin.write("BEGIN; SELECT COUNT(*) FROM usuarios;\n");
    await reading;
    try {
      const report = await purgeLocalData(db);
      const reason = `Falha na purga SQLite: ${PURGE_CHECKPOINT_BUSY}`;
      expect(report).toMatchObject({
        sucesso: false,
        estacaoSanitizada: false,
        erros: [reason],
        mensagem: `Desmobilização concluída com avisos: ${reason}`,
      });
      expect(report.itensPurgados).not.toContain(ITEM_VACUUM);
      // the rows are gone all the same
      expect(await count("usuarios")).toBe(0);
    } finally {
      reader.stdin.end("COMMIT;\n");
      await new Promise((resolve) => reader.once("exit", resolve));
    }
    expect((await purgeLocalData(db)).estacaoSanitizada).toBe(true);
  });

  it("refuses while an evaluation is not synchronised, touching nothing", async () => {
    await run(db, evaluation("ev-pend", "PENDENTE"), evaluation("ev-err", "ERRO"));
    const calls = station.calls.length;
    const report = await purgeLocalData(db, { nome: "T", cpf: "1" });
    const refusal = unsentRefusal(2);
    expect(refusal).toBe(
      "Desmobilização recusada: 2 avaliação(ões) ainda não sincronizada(s) com a central. Nenhum dado foi apagado.",
    );
    expect(report).toMatchObject({ sucesso: false, estacaoSanitizada: false, erros: [refusal], mensagem: refusal });
    expect(report.itensPurgados).toEqual([]);
    expect(station.calls.slice(calls)).toEqual(["plugin:sql|select"]);
    expect(await count("usuarios")).toBe(1);
    expect(await count("avaliacoes_locais")).toBe(3);
    expect(window.localStorage.getItem("mirtandex.qualquer")).toBe("1");
  });

  it("an evaluation saved between the check and the deletion rolls the deletion back", async () => {
    const before = await triggers();
    station.hook = async (cmd, args, forward) => {
      if (cmd === "execute_sqlite_transaction") {
        await station.harness.invoke("execute_sqlite_transaction", {
          operations: [{ query: evaluation("ev-tarde", "PENDENTE") }],
        });
      }
      return forward();
    };
    const report = await purgeLocalData(db);
    expect(report.sucesso).toBe(false);
    expect(report.erros).toHaveLength(1);
    expect(report.erros[0]).toMatch(/^Falha na purga SQLite: /);
    expect(report.itensPurgados).not.toContain(ITEM_VACUUM);
    expect(await count("usuarios")).toBe(1);
    expect(await count("registro_imutavel")).toBe(1);
    expect(await count("avaliacoes_locais")).toBe(2);
    expect(await triggers()).toEqual(before);
  });

  it("two tables that reference each other stop it before anything is deleted; a self-reference does not", async () => {
    await run(
      db,
      `CREATE TABLE "auto""ref" (id TEXT PRIMARY KEY, pai TEXT REFERENCES "auto""ref"(id))`,
      `INSERT INTO "auto""ref" VALUES ('a', NULL), ('b', 'a')`,
      "CREATE TABLE ciclo_a (id TEXT PRIMARY KEY, b TEXT REFERENCES ciclo_b(id))",
      "CREATE TABLE ciclo_b (id TEXT PRIMARY KEY, a TEXT REFERENCES ciclo_a(id))",
      "INSERT INTO ciclo_a VALUES ('a1', NULL)",
    );
    const refused = await purgeLocalData(db);
    expect(refused.erros).toEqual(["Falha na purga SQLite: Dependências cíclicas impedem purga atômica."]);
    expect(refused.mensagem).toBe(
      "Desmobilização concluída com avisos: Falha na purga SQLite: Dependências cíclicas impedem purga atômica.",
    );
    expect(await count("usuarios")).toBe(1);
    expect(await count("ciclo_a")).toBe(1);
    expect(await count('auto"ref')).toBe(2);

    await run(db, "DROP TABLE ciclo_a", "DROP TABLE ciclo_b");
    const report = await purgeLocalData(db);
    expect(report.erros).toEqual([]);
    expect(report.itensPurgados).toContain('Tabela SQLite: auto"ref');
    expect(await count('auto"ref')).toBe(0);
    await run(db, `DROP TABLE "auto""ref"`);
  });

  it("without a database handle still clears the browser storage and reports the failure", async () => {
    const report = await purgeLocalData(null);
    expect(report.itensPurgados).toEqual([ITEM_VAULT, ITEM_DOCUMENTS, ITEM_BROWSER]);
    expect(report).toMatchObject({
      sucesso: false,
      erros: ["Conexão SQLite indisponível para verificar a sanitização."],
      mensagem: "Desmobilização concluída com avisos: Conexão SQLite indisponível para verificar a sanitização.",
    });
    expect(window.localStorage.length).toBe(0);
    expect(await count("usuarios")).toBe(1);
  });
});
