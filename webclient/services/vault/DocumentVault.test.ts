// The document vault on the real native core (headless harness, real SQLite):
// stored forms checked with node:crypto, key replacement and orphans, damaged
// rows, releases during long operations, representation, and the failures that
// must never replace a stored key.
import { createDecipheriv, pbkdf2Sync, randomBytes } from "node:crypto";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { failureOf, run, startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle } from "../../database/types";
import { resolveDocumentUrl } from "./addressing";
import { DocumentVault, type VaultIdentity } from "./DocumentVault";
import {
  COFRE_BLOQUEADO,
  CofreBloqueado,
  OFFLINE_DURING_REPRESENTATION,
  OFFLINE_NOT_IN_VAULT,
  REPRESENTATION_DOES_NOT_STORE,
  SESSAO_COFRE_ENCERRADA,
  SessaoCofreEncerrada,
} from "./errors";
import { SERVER, signIn } from "./test/session";

let station: Station;
let db: DatabaseHandle;
let vault: DocumentVault;

const OWNER = "usr-101";
const PASSWORD = "corretor123";
const ADDRESS = resolveDocumentUrl("scan.tif", SERVER, "700081", 1, false);

beforeAll(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
});
afterAll(() => station?.stop());

beforeEach(async () => {
  station.hook = (_cmd, _args, forward) => forward();
  vault = new DocumentVault();
  await run(
    db,
    "DELETE FROM documentos_cifrados",
    "DELETE FROM cofre_chaves",
    "DELETE FROM provas_cache",
    "DELETE FROM envelopes",
    "DELETE FROM sessao_usuario",
  );
});

function gcmOpen(key: Buffer, sealed: Buffer): Buffer {
  const decipher = createDecipheriv("aes-256-gcm", key, sealed.subarray(0, 12));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(12, sealed.length - 16)), decipher.final()]);
}

async function keyRow(owner = OWNER) {
  const rows = await db.select<Record<string, unknown>>("SELECT * FROM cofre_chaves WHERE dono_usuario_id = ?", [
    owner,
  ]);
  return rows[0];
}

async function documents() {
  return db.select<{ id: string; sessao_chave: string; conteudo: string }>(
    "SELECT id, sessao_chave, conteudo FROM documentos_cifrados ORDER BY id",
  );
}

async function openFor(session = "sess-1", password = PASSWORD): Promise<VaultIdentity> {
  await signIn(db, { user: OWNER, session });
  await vault.desbloquear(db, OWNER, SERVER, password);
  const identity = { donoUsuarioId: OWNER, servidorUrl: SERVER, sessaoId: session };
  await vault.iniciarSessao(db, identity);
  return identity;
}

describe("keys and documents at rest", () => {
  it("stores a key row that node:crypto unwraps with the password, and documents it decrypts with that key", async () => {
    await openFor();
    const row = await keyRow();
    expect(row).toMatchObject({ servidor_url: SERVER, iteracoes: 600000 });
    expect(String(row.salt)).toHaveLength(24);
    expect(String(row.chave_embrulhada)).toHaveLength(80);
    const kek = pbkdf2Sync(PASSWORD, Buffer.from(String(row.salt), "base64"), 600000, 32, "sha256");
    const dataKey = gcmOpen(kek, Buffer.from(String(row.chave_embrulhada), "base64"));
    expect(dataKey).toHaveLength(32);

    const plain = new Uint8Array(randomBytes(5000));
    await vault.armazenarDocumento(db, ADDRESS, plain.slice());
    const [doc] = await documents();
    const digest = Buffer.from(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(ADDRESS))).toString(
      "hex",
    );
    expect(JSON.parse(doc.id)).toEqual([OWNER, SERVER, digest]);
    expect(doc.sessao_chave).toBe(row.chave_id);
    expect(gcmOpen(dataKey, Buffer.from(doc.conteudo, "base64")).equals(Buffer.from(plain))).toBe(true);
    expect(await vault.obterDocumento(db, ADDRESS)).toEqual(plain);

    // the same password again leaves the key row exactly as it was
    await vault.desbloquear(db, OWNER, SERVER, PASSWORD);
    expect(await keyRow()).toEqual(row);
  });

  it("a new password makes a new key; the next start deletes the old documents and withdraws their online exams", async () => {
    await openFor("sess-1");
    await run(
      db,
      `INSERT OR IGNORE INTO disciplinas (id, codigo, nome, total_questoes) VALUES ('d-fis', 'fis', 'Física', 2)`,
      `INSERT INTO envelopes (id, disciplina_id, num_envelope, numero, status, total_provas, provas_prontas, servidor_url)
         VALUES ('env-5', 'd-fis', 5, 5, 'pronto', 2, 2, '${SERVER}'), ('env-6', 'd-fis', 6, 6, 'pronto', 1, 1, '${SERVER}')`,
    );
    const exam = (id: string, envelope: number, modality: string, path: string) =>
      `INSERT INTO provas_cache (id, id_prova_envelope, num_avaliador, disciplina_id, cod_evento, cod_disciplina,
         envelope_numero, dono_usuario_id, servidor_url, questoes_json, dados_json, documento_fixture, versao, pronto_em,
         modalidade, caminho_documento) VALUES ('${id}', '${id}', 1, 'd-fis', '2026', '18', ${envelope}, '${OWNER}',
         '${SERVER}', '[]', '{}', '${path}', 'v', 'agora', ${modality}, '${path}')`;
    await run(db, exam("700051", 5, "'online'", "a.tif"), exam("700052", 6, "NULL", '["b.pdf","c.pdf"]'));
    await run(db, exam("700053", 6, "'presencial'", "a.tif"));
    await vault.armazenarDocumento(db, resolveDocumentUrl("a.tif", SERVER, "700051", 1, false), new Uint8Array(10));
    await vault.armazenarDocumento(db, resolveDocumentUrl("c.pdf", SERVER, "700052", 1, true), new Uint8Array(10));
    const before = await keyRow();

    await signIn(db, { user: OWNER, session: "sess-2" });
    await vault.desbloquear(db, OWNER, SERVER, "outra-senha");
    const after = await keyRow();
    expect(after.chave_id).not.toBe(before.chave_id);
    expect(after.salt).not.toBe(before.salt);
    expect(await documents()).toHaveLength(2);

    await vault.iniciarSessao(db, { donoUsuarioId: OWNER, servidorUrl: SERVER, sessaoId: "sess-2" });
    expect(await documents()).toEqual([]);
    const exams = await db.select("SELECT id, ativo FROM provas_cache ORDER BY id");
    expect(exams).toEqual([
      { id: "700051", ativo: 0 },
      { id: "700052", ativo: 0 },
      { id: "700053", ativo: 1 },
    ]);
    expect(await db.select("SELECT id, status, provas_prontas FROM envelopes ORDER BY id")).toEqual([
      { id: "env-5", status: "parcial", provas_prontas: 0 },
      { id: "env-6", status: "parcial", provas_prontas: 0 },
    ]);
  });
});

describe("failures that keep the stored key", () => {
  const malformed: [string, Record<string, unknown>][] = [
    ["salt that is not Base64", { salt: "@@@@" }],
    ["wrapped key of 12 bytes", { chave_embrulhada: Buffer.alloc(12).toString("base64") }],
    ["wrapped key of 59 bytes", { chave_embrulhada: Buffer.alloc(59).toString("base64") }],
    ["iteration count 0", { iteracoes: 0 }],
  ];
  it.each(malformed)("a row with a %s is replaced by a new key", async (_name, change) => {
    await signIn(db);
    const good = {
      chave_id: "chave-antiga",
      salt: Buffer.alloc(16, 1).toString("base64"),
      iteracoes: 1000,
      chave_embrulhada: Buffer.alloc(60, 2).toString("base64"),
      ...change,
    };
    await db.transaction([
      {
        query:
          "INSERT INTO cofre_chaves (dono_usuario_id, servidor_url, chave_id, salt, iteracoes, chave_embrulhada, criado_em) VALUES (?, ?, ?, ?, ?, ?, 'x')",
        bindValues: [OWNER, SERVER, good.chave_id, good.salt, good.iteracoes as number, good.chave_embrulhada],
      },
    ]);
    await vault.desbloquear(db, OWNER, SERVER, PASSWORD);
    const row = await keyRow();
    expect(row.chave_id).not.toBe("chave-antiga");
    expect(row.iteracoes).toBe(600000);
  });

  it("a failed read of the key row or an unexpected failure of the unwrap rejects and writes nothing", async () => {
    await openFor();
    const row = await keyRow();
    const fresh = () => new DocumentVault();

    vault = fresh();
    station.hook = (cmd, args, forward) =>
      cmd === "plugin:sql|select" && String(args.query).includes("FROM cofre_chaves")
        ? Promise.reject("error returned from database: (code: 10) disk I/O error")
        : forward();
    expect(await failureOf(vault.desbloquear(db, OWNER, SERVER, PASSWORD))).toContain("disk I/O error");
    station.hook = (_c, _a, forward) => forward();

    vault = fresh();
    const spy = vi.spyOn(crypto.subtle, "unwrapKey").mockRejectedValueOnce(new TypeError("falha inesperada"));
    expect(await failureOf(vault.desbloquear(db, OWNER, SERVER, PASSWORD))).toBe("falha inesperada");
    spy.mockRestore();

    expect(await keyRow()).toEqual(row);
    // nothing reached the keyring either: the vault stays locked for this sign-in
    const identity = { donoUsuarioId: OWNER, servidorUrl: SERVER, sessaoId: "sess-1" };
    const error = await vault.iniciarSessao(db, identity).catch((e) => e);
    expect(error).toBeInstanceOf(CofreBloqueado);
    expect(error).toBeInstanceOf(SessaoCofreEncerrada);
    expect(error.message).toBe(COFRE_BLOQUEADO);
    expect(vault.bloqueadaPara(identity)).toBe(true);
    expect(vault.bloqueadaPara({ ...identity, sessaoId: "outra" })).toBe(false);
  });

  it("a sign-out during the unlock writes nothing", async () => {
    await signIn(db);
    const unlocking = vault.desbloquear(db, OWNER, SERVER, PASSWORD);
    vault.esquecerChaves();
    await unlocking;
    expect(await keyRow()).toBeUndefined();
    expect(
      await failureOf(vault.iniciarSessao(db, { donoUsuarioId: OWNER, servidorUrl: SERVER, sessaoId: "sess-usr-101" })),
    ).toBe(COFRE_BLOQUEADO);
  });
});

describe("reading documents", () => {
  it("a damaged row is deleted and fetched again, but a re-store that happened meanwhile survives", async () => {
    await openFor();
    await vault.armazenarDocumento(db, ADDRESS, new Uint8Array([1, 2, 3]));
    const damage = `UPDATE documentos_cifrados SET conteudo = '${randomBytes(40).toString("base64")}'`;
    await run(db, damage);

    const restored = new Uint8Array([7, 7, 7, 7]);
    let raced = false;
    station.hook = async (cmd, args, forward) => {
      if (!raced && cmd === "plugin:sql|execute" && String(args.query).startsWith("DELETE FROM documentos_cifrados")) {
        raced = true;
        await vault.armazenarDocumento(db, ADDRESS, restored.slice());
      }
      return forward();
    };
    expect(await vault.obterDocumento(db, ADDRESS)).toEqual(restored);
    expect(raced).toBe(true);
    expect(await documents()).toHaveLength(1);

    station.hook = (_c, _a, forward) => forward();
    await run(db, damage);
    expect(await vault.obterDocumento(db, ADDRESS, async () => new Uint8Array([9]))).toEqual(new Uint8Array([9]));
    expect(await vault.obterDocumento(db, ADDRESS)).toEqual(new Uint8Array([9]));
    await run(db, damage);
    expect(await failureOf(vault.obterDocumento(db, ADDRESS))).toBe(OFFLINE_NOT_IN_VAULT);
    expect(await documents()).toEqual([]);
  });

  it("a release during a slow fetch raises SessaoCofreEncerrada and zero-fills the bytes", async () => {
    await openFor();
    const bytes = new Uint8Array([5, 6, 7, 8]);
    const error = await vault
      .obterDocumento(db, ADDRESS, async () => {
        vault.liberar();
        return bytes;
      })
      .catch((e) => e);
    expect(error).toBeInstanceOf(SessaoCofreEncerrada);
    expect(error.message).toBe(SESSAO_COFRE_ENCERRADA);
    expect([...bytes]).toEqual([0, 0, 0, 0]);
    expect(await documents()).toEqual([]);
    expect(vault.ativo).toBe(false);
    expect(() => vault.capturarCancelamento()).toThrow(SESSAO_COFRE_ENCERRADA);
  });

  it("a captured check zero-fills and throws once the session is released or replaced", async () => {
    await openFor();
    const check = vault.capturarCancelamento();
    const held = new Uint8Array([1, 1]);
    check(held);
    expect([...held]).toEqual([1, 1]);
    await vault.purgar();
    expect(() => check(held)).toThrow(SESSAO_COFRE_ENCERRADA);
    expect([...held]).toEqual([0, 0]);
  });
});

describe("vault sessions", () => {
  it("a representation never touches documentos_cifrados", async () => {
    const identity = await openFor();
    await vault.armazenarDocumento(db, ADDRESS, new Uint8Array([1]));
    const stored = await documents();
    // the same identity again returns at once
    station.calls.length = 0;
    await vault.iniciarSessao(db, identity);
    expect(station.calls).toEqual(["plugin:sql|select"]);

    await vault.iniciarSessao(db, { ...identity, transitorio: true });
    expect(vault.identidadeAtual).toEqual(identity);
    station.calls.length = 0;
    expect(await vault.obterDocumento(db, ADDRESS, async () => new Uint8Array([4, 2]))).toEqual(new Uint8Array([4, 2]));
    expect(await failureOf(vault.obterDocumento(db, ADDRESS))).toBe(OFFLINE_DURING_REPRESENTATION);
    expect(await failureOf(vault.armazenarDocumento(db, ADDRESS, new Uint8Array([1])))).toBe(
      REPRESENTATION_DOES_NOT_STORE,
    );
    expect(station.calls).toEqual([]);
    expect(await documents()).toEqual(stored);
    // purging a transient session keeps the owner's stored key and documents
    await vault.purgar(db);
    expect(await documents()).toEqual(stored);
    await vault.iniciarSessao(db, identity);
    expect(vault.ativo).toBe(true);
  });

  it("refuses a session that is no longer the station's latest, and purges the owner's data with a db", async () => {
    const identity = await openFor("sess-1");
    await vault.armazenarDocumento(db, ADDRESS, new Uint8Array([1]));
    await signIn(db, { user: OWNER, session: "sess-2" });
    expect(await failureOf(vault.armazenarDocumento(db, ADDRESS, new Uint8Array([2])))).toBe(SESSAO_COFRE_ENCERRADA);
    vault.liberar();
    expect(await failureOf(vault.iniciarSessao(db, identity))).toBe(SESSAO_COFRE_ENCERRADA);

    await vault.iniciarSessao(db, { ...identity, sessaoId: "sess-2" });
    await vault.purgar(db);
    expect(await documents()).toEqual([]);
    expect(await keyRow()).toBeUndefined();
    expect(await failureOf(vault.iniciarSessao(db, { ...identity, sessaoId: "sess-2" }))).toBe(COFRE_BLOQUEADO);
  });
});
