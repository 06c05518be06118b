// The encrypted document vault: scanned documents of the signed-in grader kept
// in the local database, each enciphered (AES-256-GCM) under a per-user data
// key that is stored only wrapped by a key derived from the sign-in password.
// Guarantees: no key, salt or password is part of the program; the password,
// raw keys and plain bytes are never logged or stored; the unwrapped data key
// exists only in memory and cannot be exported; every write of documents
// carries the session guard; a release or a new sign-in during a long
// operation makes it fail with `SessaoCofreEncerrada` and zero-fills the plain
// bytes it holds; a passing fault never replaces a stored key.
import { executeTransaction } from "../../database/transaction";
import type { DatabaseHandle, SqlOperation } from "../../database/types";
import { documentPaths, resolveDocumentUrl } from "./addressing";
import { base64ToBytes, bytesToBase64 } from "./base64";
import {
  CofreBloqueado,
  OFFLINE_DURING_REPRESENTATION,
  OFFLINE_NOT_IN_VAULT,
  REPRESENTATION_DOES_NOT_STORE,
  SessaoCofreEncerrada,
  WRAPPED_KEY_INVALID,
} from "./errors";
import { vaultPurgeOperations } from "./purgeOperations";

export const NEW_KEY_ITERATIONS = 600_000;
const SALT_BYTES = 16;
const IV_BYTES = 12;
const WRAPPED_BYTES = IV_BYTES + 32 + 16;
const MAX_ITERATIONS = 0xffff_ffff;

/** Bytes on a plain (not shared) buffer, as the web view's cryptography takes them. */
export type Bytes = Uint8Array<ArrayBuffer>;

export interface VaultIdentity {
  donoUsuarioId: string;
  servidorUrl: string;
  sessaoId: string;
}

export interface VaultStartRequest extends VaultIdentity {
  transitorio?: boolean;
}

/** Fetches a document's bytes from the central service. */
export type DocumentFetcher = (address: string) => Promise<Bytes | ArrayBuffer>;

/** Zero-fills the given bytes and throws once the vault session moved on. */
export type VaultCheck = (bytes?: Uint8Array | null) => void;

interface KeyEntry {
  key: CryptoKey;
  chaveId: string;
}

interface KeyRow {
  chave_id: unknown;
  salt: unknown;
  iteracoes: unknown;
  chave_embrulhada: unknown;
}

/** A stored key row that cannot be a key of this vault: it is replaced. */
class MalformedKeyRow extends Error {}

const keyringKey = (owner: string, server: string) => JSON.stringify([owner, server]);

function utf8(text: string): Bytes {
  const encoded = new TextEncoder().encode(text);
  const bytes = new Uint8Array(encoded.length);
  bytes.set(encoded);
  encoded.fill(0);
  return bytes;
}

function nowIso(): string {
  return new Date().toISOString();
}

async function sha256Hex(text: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", utf8(text)));
  let out = "";
  for (const b of digest) out += b.toString(16).padStart(2, "0");
  return out;
}

function isAuthenticationFailure(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "OperationError";
}

async function deriveWrappingKey(password: string, salt: Bytes, iterations: number): Promise<CryptoKey> {
  const secret = utf8(password);
  try {
    const material = await crypto.subtle.importKey("raw", secret, "PBKDF2", false, ["deriveKey"]);
    return await crypto.subtle.deriveKey(
      { name: "PBKDF2", hash: "SHA-256", salt, iterations },
      material,
      { name: "AES-GCM", length: 256 },
      false,
      ["wrapKey", "unwrapKey"],
    );
  } finally {
    secret.fill(0);
  }
}

function unwrapDataKey(wrapped: Bytes, wrappingKey: CryptoKey): Promise<CryptoKey> {
  return crypto.subtle.unwrapKey(
    "raw",
    wrapped.subarray(IV_BYTES),
    wrappingKey,
    { name: "AES-GCM", iv: wrapped.subarray(0, IV_BYTES) },
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt", "decrypt"],
  );
}

function decodeKeyRow(row: KeyRow): { chaveId: string; salt: Bytes; iterations: number; wrapped: Bytes } {
  const { chave_id: chaveId, salt, iteracoes, chave_embrulhada: wrappedText } = row;
  if (typeof chaveId !== "string" || chaveId.trim() === "") throw new MalformedKeyRow("chave_id");
  if (typeof salt !== "string" || typeof wrappedText !== "string") throw new MalformedKeyRow("texto");
  const iterations = Number(iteracoes);
  if (!Number.isInteger(iterations) || iterations < 1 || iterations > MAX_ITERATIONS) {
    throw new MalformedKeyRow("iteracoes");
  }
  let saltBytes: Bytes;
  let wrapped: Bytes;
  try {
    saltBytes = base64ToBytes(salt);
    wrapped = base64ToBytes(wrappedText);
  } catch {
    throw new MalformedKeyRow("base64");
  }
  if (wrapped.length <= IV_BYTES) throw new MalformedKeyRow(WRAPPED_KEY_INVALID);
  if (saltBytes.length !== SALT_BYTES || wrapped.length !== WRAPPED_BYTES) throw new MalformedKeyRow("tamanho");
  return { chaveId, salt: saltBytes, iterations, wrapped };
}

/** The statement that holds a transaction to the identity's session being the station's latest. */
function sessionGuard(identity: VaultIdentity): SqlOperation {
  return {
    query:
      "UPDATE sessao_usuario SET id = id WHERE id = ? AND usuario_id = ? AND servidor_url = ? " +
      "AND id = (SELECT id FROM sessao_usuario ORDER BY data_login DESC LIMIT 1)",
    bindValues: [identity.sessaoId, identity.donoUsuarioId, identity.servidorUrl],
    expectedRowsAffected: 1,
  };
}

function sameIdentity(a: VaultIdentity | null, b: VaultIdentity): boolean {
  return (
    a !== null && a.donoUsuarioId === b.donoUsuarioId && a.servidorUrl === b.servidorUrl && a.sessaoId === b.sessaoId
  );
}

function toBytes(value: Bytes | ArrayBuffer): Bytes {
  return value instanceof Uint8Array ? value : new Uint8Array(value);
}

export class DocumentVault {
  private keyring = new Map<string, KeyEntry>();
  private keyringEpoch = 0;
  private key: CryptoKey | null = null;
  private keyId: string | null = null;
  private identity: VaultIdentity | null = null;
  private transient = false;
  private lockedFor: VaultIdentity | null = null;
  private starting: Promise<void> | null = null;
  private generation = 0;

  /** True while a key is in use. */
  get ativo(): boolean {
    return this.key !== null;
  }

  /** The identity of the open vault session, or null. */
  get identidadeAtual(): VaultIdentity | null {
    return this.identity ? { ...this.identity } : null;
  }

  /** True when the vault is locked for exactly that owner, server and session. */
  bloqueadaPara(identity: VaultIdentity): boolean {
    return sameIdentity(this.lockedFor, identity);
  }

  /**
   * Puts the owner's data key for the server into the keyring, unwrapping the
   * stored one with the typed password or, when that password cannot unwrap
   * it (or the stored row is malformed), creating and storing a new key. Any
   * other failure rejects without writing anything.
   */
  async desbloquear(db: DatabaseHandle, ownerId: string, serverUrl: string, password: string): Promise<void> {
    const epoch = this.keyringEpoch;
    const rows = await db.select<KeyRow>(
      "SELECT chave_id, salt, iteracoes, chave_embrulhada FROM cofre_chaves WHERE dono_usuario_id = ? AND servidor_url = ?",
      [ownerId, serverUrl],
    );
    let entry: KeyEntry | null = null;
    if (rows.length > 0) {
      try {
        const stored = decodeKeyRow(rows[0]);
        const wrappingKey = await deriveWrappingKey(password, stored.salt, stored.iterations);
        entry = { key: await unwrapDataKey(stored.wrapped, wrappingKey), chaveId: stored.chaveId };
      } catch (error) {
        // A wrong password fails authentication; a malformed row cannot hold a key.
        if (!(error instanceof MalformedKeyRow) && !isAuthenticationFailure(error)) throw error;
      }
    }
    if (!entry) {
      const salt = crypto.getRandomValues(new Uint8Array(SALT_BYTES));
      const wrappingKey = await deriveWrappingKey(password, salt, NEW_KEY_ITERATIONS);
      const fresh = await crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, true, ["encrypt", "decrypt"]);
      const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
      const wrappedKey = new Uint8Array(
        await crypto.subtle.wrapKey("raw", fresh, wrappingKey, { name: "AES-GCM", iv }),
      );
      const wrapped = new Uint8Array(IV_BYTES + wrappedKey.length);
      wrapped.set(iv);
      wrapped.set(wrappedKey, IV_BYTES);
      entry = { key: await unwrapDataKey(wrapped, wrappingKey), chaveId: crypto.randomUUID() };
      if (this.keyringEpoch !== epoch) return;
      await executeTransaction(db, [
        {
          query: "DELETE FROM cofre_chaves WHERE dono_usuario_id = ? AND servidor_url = ?",
          bindValues: [ownerId, serverUrl],
        },
        {
          query:
            "INSERT INTO cofre_chaves (dono_usuario_id, servidor_url, chave_id, salt, iteracoes, chave_embrulhada, criado_em) " +
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
          bindValues: [
            ownerId,
            serverUrl,
            entry.chaveId,
            bytesToBase64(salt),
            NEW_KEY_ITERATIONS,
            bytesToBase64(wrapped),
            nowIso(),
          ],
          expectedRowsAffected: 1,
        },
      ]);
    }
    if (this.keyringEpoch === epoch) this.keyring.set(keyringKey(ownerId, serverUrl), entry);
  }

  /** Forgets every key in memory and releases the vault session. */
  esquecerChaves(): void {
    this.keyring.clear();
    this.keyringEpoch += 1;
    this.liberar();
  }

  /** Closes the vault session; operations under way fail at their next check. The keyring stays. */
  liberar(): void {
    this.generation += 1;
    this.key = null;
    this.keyId = null;
    this.identity = null;
    this.lockedFor = null;
    this.transient = false;
  }

  /**
   * Closes the vault session and, for a stored key, forgets that owner's key;
   * with a database handle also deletes the owner's documents and key row of
   * the server (their online exams leave the offline batch).
   */
  async purgar(db?: DatabaseHandle): Promise<void> {
    const identity = this.identity;
    const stored = identity !== null && !this.transient;
    this.liberar();
    if (!identity || !stored) return;
    this.keyring.delete(keyringKey(identity.donoUsuarioId, identity.servidorUrl));
    if (db) await executeTransaction(db, vaultPurgeOperations(identity.donoUsuarioId, identity.servidorUrl));
  }

  /** Waits for a start in progress to settle; its failure is ignored. */
  async aguardarPreparo(): Promise<void> {
    const start = this.starting;
    if (start) await start.catch(() => undefined);
  }

  /** A check bound to the current vault session (a key must be in use). */
  capturarCancelamento(): VaultCheck {
    if (!this.key) throw new SessaoCofreEncerrada();
    const generation = this.generation;
    return (bytes) => {
      if (this.generation !== generation) {
        bytes?.fill(0);
        throw new SessaoCofreEncerrada();
      }
    };
  }

  private checkFor(generation: number): VaultCheck {
    return (bytes) => {
      if (this.generation !== generation) {
        bytes?.fill(0);
        throw new SessaoCofreEncerrada();
      }
    };
  }

  /** Opens the vault session for the identity (a transient key for a representation). */
  async iniciarSessao(db: DatabaseHandle, request: VaultStartRequest): Promise<void> {
    const identity: VaultIdentity = {
      donoUsuarioId: request.donoUsuarioId,
      servidorUrl: request.servidorUrl,
      sessaoId: request.sessaoId,
    };
    const transient = request.transitorio === true;
    const before = this.generation;
    await this.aguardarPreparo();
    const check = this.checkFor(before);
    check();
    if (this.key && sameIdentity(this.identity, identity) && (!transient || this.transient)) {
      await this.assertSessionCurrent(db, identity);
      check();
      return;
    }
    this.liberar();
    const generation = this.generation;
    const start = this.start(db, identity, transient, this.checkFor(generation));
    this.starting = start;
    try {
      await start;
    } finally {
      if (this.starting === start) this.starting = null;
    }
  }

  private async start(
    db: DatabaseHandle,
    identity: VaultIdentity,
    transient: boolean,
    check: VaultCheck,
  ): Promise<void> {
    await this.assertSessionCurrent(db, identity);
    check();
    let entry: KeyEntry;
    if (transient) {
      const key = await crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
      check();
      entry = { key, chaveId: `transitorio:${crypto.randomUUID()}` };
    } else {
      const found = this.keyring.get(keyringKey(identity.donoUsuarioId, identity.servidorUrl));
      if (!found) {
        this.lockedFor = { ...identity };
        throw new CofreBloqueado();
      }
      entry = found;
      await this.removeOrphans(db, identity, entry.chaveId, check);
    }
    await this.assertSessionCurrent(db, identity);
    check();
    this.key = entry.key;
    this.keyId = entry.chaveId;
    this.transient = transient;
    this.identity = { ...identity };
  }

  private async assertSessionCurrent(db: DatabaseHandle, identity: VaultIdentity): Promise<void> {
    const rows = await db.select<{ id: string; usuario_id: string; servidor_url: string | null }>(
      "SELECT id, usuario_id, servidor_url FROM sessao_usuario ORDER BY data_login DESC LIMIT 1",
    );
    const row = rows[0];
    if (
      !row ||
      row.id !== identity.sessaoId ||
      row.usuario_id !== identity.donoUsuarioId ||
      row.servidor_url !== identity.servidorUrl
    ) {
      throw new SessaoCofreEncerrada();
    }
  }

  /** Deletes the owner's documents of another key; their online exams leave the offline batch. */
  private async removeOrphans(
    db: DatabaseHandle,
    identity: VaultIdentity,
    keyId: string,
    check: VaultCheck,
  ): Promise<void> {
    const { donoUsuarioId: owner, servidorUrl: server } = identity;
    const documents = await db.select<{ id: string; hash_documento: string; sessao_chave: string }>(
      "SELECT id, hash_documento, sessao_chave FROM documentos_cifrados WHERE dono_usuario_id = ? AND servidor_url = ?",
      [owner, server],
    );
    check();
    const orphans = documents.filter((d) => d.sessao_chave !== keyId);
    if (orphans.length === 0) return;
    await this.assertSessionCurrent(db, identity);
    check();
    const exams = await db.select<{
      id: string;
      id_prova_envelope: string;
      num_avaliador: number;
      disciplina_id: string;
      envelope_numero: number;
      modalidade: string | null;
      caminho_documento: string | null;
      documento_fixture: string | null;
    }>(
      "SELECT id, id_prova_envelope, num_avaliador, disciplina_id, envelope_numero, modalidade, caminho_documento, " +
        "documento_fixture FROM provas_cache WHERE dono_usuario_id = ? AND servidor_url = ? AND ativo = 1",
      [owner, server],
    );
    check();
    const byHash = new Map<string, { id: string; sessao_chave: string }>();
    for (const orphan of orphans) byHash.set(orphan.hash_documento, orphan);
    const operations: SqlOperation[] = [sessionGuard(identity)];
    for (const exam of exams) {
      if (exam.modalidade === "presencial") continue;
      const paths = documentPaths(exam);
      for (const path of paths) {
        const address = resolveDocumentUrl(path, server, exam.id_prova_envelope, exam.num_avaliador, paths.length > 1);
        const digest = await sha256Hex(address);
        check();
        const orphan = byHash.get(digest);
        if (!orphan) continue;
        const stillOrphan = "EXISTS (SELECT 1 FROM documentos_cifrados WHERE id = ? AND sessao_chave = ?)";
        operations.push(
          {
            query:
              "UPDATE envelopes SET status = 'parcial', provas_prontas = 0 " +
              `WHERE servidor_url = ? AND disciplina_id = ? AND num_envelope = ? AND ${stillOrphan}`,
            bindValues: [server, exam.disciplina_id, exam.envelope_numero, orphan.id, orphan.sessao_chave],
          },
          {
            query: `UPDATE provas_cache SET ativo = 0 WHERE id = ? AND ${stillOrphan}`,
            bindValues: [exam.id, orphan.id, orphan.sessao_chave],
          },
        );
      }
    }
    for (const orphan of orphans) {
      operations.push({
        query: "DELETE FROM documentos_cifrados WHERE id = ? AND sessao_chave = ?",
        bindValues: [orphan.id, orphan.sessao_chave],
      });
    }
    check();
    await executeTransaction(db, operations);
    check();
  }

  private async documentId(identity: VaultIdentity, address: string): Promise<{ id: string; digest: string }> {
    const digest = await sha256Hex(address);
    return { id: JSON.stringify([identity.donoUsuarioId, identity.servidorUrl, digest]), digest };
  }

  /** The plain bytes of a document: from the vault, else fetched (and stored) with the fetcher. */
  async obterDocumento(db: DatabaseHandle, address: string, fetcher?: DocumentFetcher): Promise<Bytes> {
    const key = this.key;
    const keyId = this.keyId;
    const identity = this.identity;
    if (!key || !keyId || !identity) throw new SessaoCofreEncerrada();
    const check = this.checkFor(this.generation);
    if (this.transient) {
      if (!fetcher) throw new Error(OFFLINE_DURING_REPRESENTATION);
      const bytes = toBytes(await fetcher(address));
      check(bytes);
      return bytes;
    }
    const { id } = await this.documentId(identity, address);
    check();
    for (;;) {
      const rows = await db.select<{ conteudo: string; sessao_chave: string }>(
        "SELECT conteudo, sessao_chave FROM documentos_cifrados WHERE id = ?",
        [id],
      );
      check();
      const row = rows[0];
      if (!row || row.sessao_chave !== keyId) break;
      let plain: Bytes | null;
      try {
        const sealed = base64ToBytes(row.conteudo);
        plain = new Uint8Array(
          await crypto.subtle.decrypt(
            { name: "AES-GCM", iv: sealed.subarray(0, IV_BYTES) },
            key,
            sealed.subarray(IV_BYTES),
          ),
        );
      } catch {
        plain = null;
      }
      check(plain);
      if (plain) return plain;
      // Damaged row: deleted only while it is still what was read.
      const deleted = await db.execute(
        "DELETE FROM documentos_cifrados WHERE id = ? AND conteudo = ? AND sessao_chave = ?",
        [id, row.conteudo, row.sessao_chave],
      );
      check();
      if (deleted.rowsAffected > 0) break;
    }
    if (!fetcher) throw new Error(OFFLINE_NOT_IN_VAULT);
    const bytes = toBytes(await fetcher(address));
    check(bytes);
    await this.armazenarDocumento(db, address, bytes);
    check(bytes);
    return bytes;
  }

  /**
   * Enciphers and stores a document behind the session guard; with an
   * operation list the operations are appended to it for the caller to commit.
   */
  async armazenarDocumento(
    db: DatabaseHandle,
    address: string,
    bytes: Bytes,
    operations?: SqlOperation[],
  ): Promise<void> {
    const key = this.key;
    const keyId = this.keyId;
    const identity = this.identity;
    if (!key || !keyId || !identity) throw new SessaoCofreEncerrada();
    if (this.transient) throw new Error(REPRESENTATION_DOES_NOT_STORE);
    const check = this.checkFor(this.generation);
    const { id, digest } = await this.documentId(identity, address);
    check(bytes);
    const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
    const cipher = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv }, key, bytes));
    check(bytes);
    const sealed = new Uint8Array(IV_BYTES + cipher.length);
    sealed.set(iv);
    sealed.set(cipher, IV_BYTES);
    await this.assertSessionCurrent(db, identity);
    check(bytes);
    const own: SqlOperation[] = [
      sessionGuard(identity),
      {
        query:
          "INSERT INTO documentos_cifrados (id, hash_documento, dono_usuario_id, servidor_url, sessao_chave, conteudo, criado_em) " +
          "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET sessao_chave = excluded.sessao_chave, " +
          "conteudo = excluded.conteudo, criado_em = excluded.criado_em",
        bindValues: [id, digest, identity.donoUsuarioId, identity.servidorUrl, keyId, bytesToBase64(sealed), nowIso()],
        expectedRowsAffected: 1,
      },
    ];
    if (operations) {
      operations.push(...own);
      return;
    }
    await executeTransaction(db, own);
    check(bytes);
  }
}

/** The station's one document vault. */
export const documentVault = new DocumentVault();
