// The station's session: online sign-in against the central grading service,
// offline sign-in within the limits the central service set, the single
// session row, its validation with expiry grace, sign-out, the response to a
// change of the central server, and the blocks that a rejected or unconfirmed
// central check places on offline access. Every change of session state runs
// under one lock; requests to the central service run outside it, and the two
// epochs discard results that a sign-out, another sign-in or a server change
// overtook.
import { getDatabase } from "../../database/client";
import type { DatabaseHandle, SqlOperation } from "../../database/types";
import {
  AuthBlockedError,
  authFailureSummary,
  CentralTransportError,
  ClockGuardError,
  CredentialRejectedError,
  errorMessage,
  isBlockingAuthError,
  StaleAuthResultError,
} from "../central/errors";
import { centralNow, checkTimeWatermark, CLOCK_REFERENCE_KEY, timeWatermarkOp } from "../central/clock";
import { centralRequest, centralUrls, CENTRAL_TIMEOUT_MS, JSON_HEADERS, readJson } from "../central/api";
import { publicUser, randomId, type PublicUser, type UserRow } from "../central/ids";
import { logDebug } from "../central/log";
import { hashPassword, verifyPassword } from "../central/passwords";
import { formatCpf, hasCpfLength, maskCpf, onlyDigits, serverOrigin } from "../central/text";
import { DEFAULT_CONFIG } from "../theme/ThemeCatalog";
import { sessionTimeoutMinutes } from "../config/ExternalConfig";
import { foreignDataPurgeOperations, vaultPurgeOperations } from "../vault/purgeOperations";
import { sessionHooks } from "../vault/sessionHooks";
import { ADMINISTRATOR_PROFILE, isAcceptedProfile } from "./roles";
import { MSG, PENDING_PREFIX, STALE_REASON } from "./messages";
import { parseDate } from "./dates";
import type {
  AuthConfig,
  AuthState,
  CredentialBlock,
  OnlineRepresentation,
  PasswordChange,
  PendingRecord,
  RepresentableUser,
  SessionRow,
  SignInDiagnostic,
} from "./types";
import * as representation from "./representation";
import * as passwords from "./passwordOperations";

export const SESSION_GRACE_MS = 900_000;
export const SESSION_CAP_MINUTES = 1_440;
export const DEFAULT_SESSION_MINUTES = 480;

const TAG = "AuthService";
const TAG_ONLINE = "AuthService:Online";
const TAG_OFFLINE = "AuthService:Offline";
const TAG_EPOCH = "AuthService:EpochMismatch";
const TAG_ERROR = "AuthService:Error";
const TAG_VAULT = "AuthService:Cofre";

/** Well-formed bcrypt: known prefix, two-digit cost 04–31, "$", 53 characters of the bcrypt alphabet. */
const BCRYPT_FORM = /^\$2[aby]\$(0[4-9]|[12][0-9]|3[01])\$[./A-Za-z0-9]{53}$/;

export function isWellFormedBcrypt(hash: unknown): hash is string {
  return typeof hash === "string" && BCRYPT_FORM.test(hash);
}

/** A clock reference taken from a central reply. */
export interface ClockReference {
  central: number;
  local: number;
}

interface SessionInput {
  user: UserRow;
  token: string;
  online: boolean;
  limit: string | null;
  server?: string;
  leading?: SqlOperation[];
  reference?: ClockReference;
}

interface Noted {
  authEpoch: number;
  serverEpoch: number;
  server: string;
}

type DbSource = Promise<DatabaseHandle> | undefined;

export class AuthService {
  dbPromise: Promise<DatabaseHandle> | undefined;
  config: AuthConfig;
  serverEpoch = 0;
  authEpoch = 0;
  inicioTolerancia = new Map<string, number>();
  isBootInitialized = false;
  /** set once a configuration was applied */
  configured = false;
  transitionQueue: Promise<unknown> = Promise.resolve();
  inFlightPendingChecks = new Set<string>();
  rejectedCredentials = new Set<string>();
  lastDiagnostic: SignInDiagnostic | null = null;
  passwordOperations = new Set<string>();
  onlineRepresentation: OnlineRepresentation | null = null;
  pendingRepresentationClosures = new Map<string, { server: string; token: string }>();

  constructor(db?: DbSource, config?: Partial<AuthConfig>) {
    this.dbPromise = db;
    this.config = {
      baseUrlServidor: config?.baseUrlServidor ?? DEFAULT_CONFIG.baseUrlServidor,
      timeoutSessaoMinutos: sessionTimeoutMinutes(config?.timeoutSessaoMinutos ?? DEFAULT_SESSION_MINUTES),
    };
  }

  // ---- database, lock, configuration ----

  /** The open database; a failed opening is forgotten, so the next call opens it again. */
  getDb(): Promise<DatabaseHandle> {
    if (!this.dbPromise) this.dbPromise = getDatabase();
    const pending = this.dbPromise;
    return pending.catch((error) => {
      if (this.dbPromise === pending) this.dbPromise = undefined;
      throw error;
    });
  }

  /** Runs the task after every earlier one settled; its own result or failure goes to the caller. */
  runWithTransactionLock<T>(task: () => Promise<T> | T): Promise<T> {
    const result = this.transitionQueue.then(
      () => task(),
      () => task(),
    );
    this.transitionQueue = result.catch(() => undefined);
    return result;
  }

  updateConfig(config: Partial<AuthConfig>, isBoot = false): Promise<void> {
    return this.runWithTransactionLock(async () => {
      const server = typeof config.baseUrlServidor === "string" ? config.baseUrlServidor : "";
      const serverChange = server !== "" && server !== this.config.baseUrlServidor;
      const lengthChange =
        config.timeoutSessaoMinutos !== undefined && config.timeoutSessaoMinutos !== this.config.timeoutSessaoMinutos;
      const firstAtBoot = isBoot && !this.isBootInitialized;
      if (isBoot) this.isBootInitialized = true;
      if (!serverChange && !lengthChange && this.configured) return;
      if (serverChange) {
        this.serverEpoch += 1;
        if (firstAtBoot) {
          this.authEpoch += 1;
          sessionHooks().cancelAllPreloads();
        } else {
          await this.performLogout();
        }
        this.config = { ...this.config, baseUrlServidor: server };
      }
      if (config.timeoutSessaoMinutos !== undefined) {
        this.config = { ...this.config, timeoutSessaoMinutos: sessionTimeoutMinutes(config.timeoutSessaoMinutos) };
      }
      this.configured = true;
    });
  }

  getLastDiagnostic(): SignInDiagnostic | null {
    return this.lastDiagnostic;
  }

  private sessionMs(): number {
    return this.config.timeoutSessaoMinutos * 60_000;
  }

  private note(server?: string): Noted {
    return { authEpoch: this.authEpoch, serverEpoch: this.serverEpoch, server: server ?? this.config.baseUrlServidor };
  }

  /** True while both epochs and the configured server are those noted. */
  private unchanged(noted: Noted): boolean {
    return (
      noted.authEpoch === this.authEpoch &&
      noted.serverEpoch === this.serverEpoch &&
      noted.server === this.config.baseUrlServidor
    );
  }

  // ---- clock ----

  /** The effective central time; failures as ClockGuardError. */
  async effectiveTime(db: DatabaseHandle): Promise<number> {
    try {
      return await centralNow(db);
    } catch (error) {
      throw new ClockGuardError(errorMessage(error));
    }
  }

  /** The strict watermark check of t; failures as ClockGuardError. */
  async clockWatermark(db: DatabaseHandle, t: number): Promise<number> {
    try {
      return await checkTimeWatermark(db, t, true);
    } catch (error) {
      throw new ClockGuardError(errorMessage(error));
    }
  }

  watermarkOperation(t: number, forced = false): SqlOperation {
    return timeWatermarkOp(t, forced);
  }

  /** The effective central time, or the local time when that fails. */
  async safeAuditTime(db: DatabaseHandle): Promise<number> {
    try {
      return await centralNow(db);
    } catch {
      return Date.now();
    }
  }

  /** ISO text of the later of the audit time and the record's start (an unreadable start counts as the audit time). */
  auditEndTimestamp(iniciadoEm: unknown, auditTime: number): string {
    const start = parseDate(iniciadoEm);
    return new Date(start === null ? auditTime : Math.max(start, auditTime)).toISOString();
  }

  /** Closes every open representation record (optionally of one administrator and one represented user). */
  async auditCloseOperations(
    db: DatabaseHandle,
    auditTime: number,
    only?: { admin: string; represented: string },
  ): Promise<SqlOperation[]> {
    const rows = only
      ? await db.select<{ id: string; iniciado_em: unknown }>(
          "SELECT id, iniciado_em FROM log_representacoes WHERE finalizado_em IS NULL AND admin_usuario_id = ? AND representado_usuario_id = ?",
          [only.admin, only.represented],
        )
      : await db.select<{ id: string; iniciado_em: unknown }>(
          "SELECT id, iniciado_em FROM log_representacoes WHERE finalizado_em IS NULL",
        );
    return rows.map((row) => ({
      query: "UPDATE log_representacoes SET finalizado_em = ? WHERE id = ? AND finalizado_em IS NULL;",
      bindValues: [this.auditEndTimestamp(row.iniciado_em, auditTime), row.id],
    }));
  }

  // ---- users and pending verification records ----

  /** Local rows of the CPF, stored as digits or in the formatted form. */
  async usersByCpf(db: DatabaseHandle, digits: string): Promise<UserRow[]> {
    return db.select<UserRow>("SELECT * FROM usuarios WHERE cpf = ? OR cpf = ? ORDER BY rowid", [
      digits,
      formatCpf(digits),
    ]);
  }

  /** Invalidates a user row: no password, no offline authorisation, inactive. */
  invalidateUserOperation(id: string, server: string): SqlOperation {
    return {
      query:
        "UPDATE usuarios SET senha_hash = '', senha_cript = NULL, autorizacao_offline_ate = NULL, ativo = 0 WHERE id = ? AND servidor_url = ?;",
      bindValues: [id, server],
    };
  }

  /** Every stored record; `record` is null for one whose value cannot be read. */
  async readPendingRecords(db: DatabaseHandle): Promise<{ key: string; record: PendingRecord | null }[]> {
    const rows = await db.select<{ chave: string; valor: unknown }>(
      "SELECT chave, valor FROM configuracoes_locais WHERE substr(chave, 1, ?) = ? ORDER BY chave",
      [PENDING_PREFIX.length, PENDING_PREFIX],
    );
    return rows.map((row) => {
      let value: unknown;
      try {
        value = JSON.parse(String(row.valor));
      } catch {
        return { key: row.chave, record: null };
      }
      if (value === null || typeof value !== "object" || Array.isArray(value)) return { key: row.chave, record: null };
      const v = value as Record<string, unknown>;
      return {
        key: row.chave,
        record: {
          key: row.chave,
          cpf: typeof v.cpf === "string" ? onlyDigits(v.cpf) : "",
          serverUrl: typeof v.serverUrl === "string" ? v.serverUrl : "",
          state: v.state === "rejected" ? "rejected" : "pending",
        },
      };
    });
  }

  /** The records of this CPF and server; an unreadable record fails every lookup. */
  async pendingChecks(db: DatabaseHandle, digits: string, server: string): Promise<PendingRecord[]> {
    const all = await this.readPendingRecords(db);
    if (all.some((r) => r.record === null)) throw new AuthBlockedError(MSG.invalidPending);
    return all.map((r) => r.record as PendingRecord).filter((r) => r.cpf === digits && r.serverUrl === server);
  }

  async credentialBlockReason(
    db: DatabaseHandle,
    digits: string,
    server: string,
    ignoreRunning = false,
  ): Promise<CredentialBlock> {
    const records = await this.pendingChecks(db, digits, server);
    if (this.rejectedCredentials.has(`${server}|${digits}`)) return "rejected";
    if (records.some((r) => r.state === "rejected")) return "rejected";
    const standing = records.filter(
      (r) => !(ignoreRunning && r.state === "pending" && this.inFlightPendingChecks.has(r.key)),
    );
    return standing.length > 0 ? "pending" : null;
  }

  async isCredentialBlocked(db: DatabaseHandle, digits: string, server: string, ignoreRunning = false) {
    return (await this.credentialBlockReason(db, digits, server, ignoreRunning)) !== null;
  }

  async assertCredentialAvailable(db: DatabaseHandle, digits: string, server: string, ignoreRunning = false) {
    const reason = await this.credentialBlockReason(db, digits, server, ignoreRunning);
    if (reason === "rejected") throw new CredentialRejectedError();
    if (reason === "pending") throw new AuthBlockedError(MSG.pendingBlock);
  }

  /** Inserts a pending record; the caller holds the lock. */
  async insertPendingRecord(db: DatabaseHandle, key: string, digits: string, server: string): Promise<void> {
    await db.execute("INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES (?, ?, ?);", [
      key,
      JSON.stringify({ cpf: digits, serverUrl: server, state: "pending" }),
      new Date().toISOString(),
    ]);
  }

  clearOwnPendingCheck(key: string): Promise<void> {
    return this.runWithTransactionLock(async () => {
      try {
        const db = await this.getDb();
        await db.execute("DELETE FROM configuracoes_locais WHERE chave = ?;", [key]);
      } catch {
        throw new AuthBlockedError(MSG.pendingNotCleared);
      }
    });
  }

  /** The central service refused this CPF on this server: block it and invalidate what the station holds of it. */
  async rejectCentralCredentials(digits: string, server: string, notedServerEpoch: number, key: string) {
    if (notedServerEpoch === this.serverEpoch && server === this.config.baseUrlServidor) {
      this.authEpoch += 1;
      sessionHooks().cancelAllPreloads();
    }
    this.rejectedCredentials.add(`${server}|${digits}`);
    await this.runWithTransactionLock(async () => {
      try {
        const db = await this.getDb();
        await db.execute("UPDATE configuracoes_locais SET valor = ?, atualizado_em = ? WHERE chave = ?;", [
          JSON.stringify({ cpf: digits, serverUrl: server, state: "rejected" }),
          new Date().toISOString(),
          key,
        ]);
        const users = (await this.usersByCpf(db, digits)).filter((u) => u.servidor_url === server);
        const ids = users.map((u) => u.id);
        const ops: SqlOperation[] = [];
        for (const u of users)
          ops.push(this.invalidateUserOperation(u.id, server), ...vaultPurgeOperations(u.id, server));
        if (ids.length > 0) {
          const marks = ids.map(() => "?").join(", ");
          const sessions = await db.select<{ id: string }>(
            `SELECT id FROM sessao_usuario WHERE servidor_url = ? AND (usuario_id IN (${marks}) OR impersonated_by_usuario_id IN (${marks}))`,
            [server, ...ids, ...ids],
          );
          for (const s of sessions) ops.push({ query: "DELETE FROM sessao_usuario WHERE id = ?;", bindValues: [s.id] });
          const records = await db.select<{ id: string; iniciado_em: unknown }>(
            `SELECT id, iniciado_em FROM log_representacoes WHERE finalizado_em IS NULL AND (admin_usuario_id IN (${marks}) OR representado_usuario_id IN (${marks}))`,
            [...ids, ...ids],
          );
          const auditTime = await this.safeAuditTime(db);
          for (const r of records) {
            ops.push({
              query: "UPDATE log_representacoes SET finalizado_em = ? WHERE id = ?;",
              bindValues: [this.auditEndTimestamp(r.iniciado_em, auditTime), r.id],
            });
          }
        }
        if (ops.length > 0) await db.transaction(ops);
      } catch {
        throw new CredentialRejectedError(MSG.rejectionNotStored);
      }
    });
  }

  // ---- sign-in ----

  async login(credentials: { cpf: string; senha: string }): Promise<AuthState> {
    const cpfText = String(credentials?.cpf ?? "").trim();
    const password = typeof credentials?.senha === "string" ? credentials.senha : "";
    if (cpfText === "" || !hasCpfLength(cpfText)) throw new Error(MSG.cpfLength);
    if (password === "") throw new Error(MSG.passwordRequired);

    const digits = onlyDigits(cpfText);
    const noted = this.note();
    this.lastDiagnostic = {
      timestamp: new Date().toISOString(),
      cpf: maskCpf(digits),
      serverUrl: serverOrigin(noted.server),
    };
    logDebug(TAG, `Iniciando autenticação para CPF: ${maskCpf(digits)} (offline=${false})`);
    try {
      let state: AuthState | null = null;
      try {
        state = await this.attemptOnlineLogin(digits, password, noted);
      } catch (error) {
        logDebug(TAG_ONLINE, authFailureSummary(error));
        if (isBlockingAuthError(error)) throw typeof error === "string" ? new Error(error) : error;
      }
      if (state) {
        logDebug(TAG, "Login online bem-sucedido");
        await this.unlockVault(state, password);
        return state;
      }
      logDebug(TAG, "Recorrendo ao fluxo de autenticação offline via SQLite local...");
      state = await this.performOfflineLogin(digits, password, noted);
      logDebug(TAG, "Login offline bem-sucedido");
      await this.unlockVault(state, password);
      return state;
    } catch (error) {
      if (this.lastDiagnostic) this.lastDiagnostic.finalError = authFailureSummary(error);
      logDebug(TAG_ERROR, authFailureSummary(error));
      throw error;
    }
  }

  private async unlockVault(state: AuthState, password: string): Promise<void> {
    const server = state.sessao.servidor_url;
    if (!server) return;
    try {
      const db = await this.getDb();
      await sessionHooks().desbloquear(db, state.sessao.usuario_id, server, password);
    } catch (error) {
      logDebug(TAG_VAULT, authFailureSummary(error));
    }
  }

  private discard(prefix: string): void {
    logDebug(TAG_EPOCH, `${prefix}${STALE_REASON}`);
  }

  /** Online sign-in; null lets the offline sign-in run. */
  async attemptOnlineLogin(digits: string, password: string, started: Noted): Promise<AuthState | null> {
    const base = started.server || this.config.baseUrlServidor || DEFAULT_CONFIG.baseUrlServidor;
    const noted: Noted = { authEpoch: started.authEpoch, serverEpoch: this.serverEpoch, server: base };
    const diagnostic = this.lastDiagnostic;
    const online: NonNullable<SignInDiagnostic["online"]> = {
      attempted: true,
      url: `${serverOrigin(base)}/auth/login`,
    };
    if (diagnostic) diagnostic.online = online;
    logDebug(TAG_ONLINE, `Disparando autenticação para CPF ${maskCpf(digits)}`);

    const key = PENDING_PREFIX + randomId();
    this.inFlightPendingChecks.add(key);
    try {
      await this.runWithTransactionLock(async () => {
        if (!this.unchanged(noted)) throw new AuthBlockedError(MSG.environmentChanged);
        try {
          await this.insertPendingRecord(await this.getDb(), key, digits, base);
        } catch {
          throw new AuthBlockedError(MSG.pendingNotStored);
        }
      });

      let response: Response;
      try {
        response = await centralRequest(centralUrls.login(base), CENTRAL_TIMEOUT_MS.login, {
          method: "POST",
          headers: JSON_HEADERS,
          body: JSON.stringify({ cpf: digits, senha: password }),
          redirect: "manual",
        });
      } catch (error) {
        throw CentralTransportError.from(error);
      }
      online.status = response.status;
      logDebug(TAG_ONLINE, `Resposta recebida: HTTP ${response.status}`);

      if (!response.ok) {
        online.error = `HTTP ${response.status}`;
        await response.body?.cancel().catch(() => undefined);
        if (response.status === 401 || response.status === 403) {
          await this.rejectCentralCredentials(digits, base, noted.serverEpoch, key);
          throw new CredentialRejectedError();
        }
        await this.clearOwnPendingCheck(key);
        return null;
      }

      const dateMs = parseDate(response.headers.get("date"));
      const reference: ClockReference | undefined =
        dateMs === null ? undefined : { central: dateMs, local: Date.now() };

      let body: unknown;
      try {
        body = await readJson(response);
      } catch (error) {
        throw CentralTransportError.from(error);
      }
      const reply = (body !== null && typeof body === "object" ? body : {}) as Record<string, unknown>;
      const usuario = reply.usuario;
      if (usuario === null || typeof usuario !== "object" || Array.isArray(usuario)) {
        await this.clearOwnPendingCheck(key);
        return null;
      }
      const central = usuario as Record<string, unknown>;
      const ativo = central.ativo === undefined || central.ativo === null ? 1 : central.ativo;
      if (ativo !== 1) {
        await this.rejectCentralCredentials(digits, base, noted.serverEpoch, key);
        throw new CredentialRejectedError(MSG.inactiveUser);
      }
      if (!isAcceptedProfile(central.perfil)) {
        await this.rejectCentralCredentials(digits, base, noted.serverEpoch, key);
        throw new CredentialRejectedError(MSG.profileRefused);
      }
      const token = reply.token;
      if (typeof token !== "string" || token.trim() === "" || onlyDigits(String(central.cpf ?? "")) !== digits) {
        await this.clearOwnPendingCheck(key);
        return null;
      }

      if (!this.unchanged(noted)) {
        this.discard("Descarte pré-hash: ");
        throw new StaleAuthResultError(MSG.staleBeforeHash);
      }
      const newHash = await hashPassword(password);
      if (!this.unchanged(noted)) {
        this.discard("Descarte pós-hash: ");
        throw new StaleAuthResultError(MSG.staleAfterHash);
      }

      let limit: string;
      if (typeof reply.autorizacao_offline_ate === "string" && reply.autorizacao_offline_ate !== "") {
        limit = reply.autorizacao_offline_ate;
      } else if (typeof central.autorizacao_offline_ate === "string" && central.autorizacao_offline_ate !== "") {
        limit = central.autorizacao_offline_ate;
      } else {
        const now = reference
          ? reference.central + Date.now() - reference.local
          : await this.effectiveTime(await this.getDb());
        limit = new Date(now + this.sessionMs()).toISOString();
      }

      return await this.runWithTransactionLock(async () => {
        if (!this.unchanged(noted)) {
          this.discard("Descarte em persistência: ");
          throw new StaleAuthResultError(MSG.staleBeforePersist);
        }
        const db = await this.getDb();
        const rows = await this.usersByCpf(db, digits);
        const b =
          rows.find((r) => r.servidor_url === base) ?? rows.find((r) => !r.servidor_url) ?? rows[0] ?? undefined;
        const stored = b ? (b.senha_cript as string | null) || (b.senha_hash as string | null) : null;
        const keep =
          b !== undefined &&
          b.servidor_url === base &&
          isWellFormedBcrypt(stored) &&
          (await verifyPassword(password, stored));
        const hash = keep ? (stored as string) : newHash;
        const id = b ? b.id : String(central.id ?? "");
        const cpfText = b ? b.cpf : String(central.cpf ?? "");

        const ops: SqlOperation[] = [];
        for (const other of rows) {
          if (other === b || other.servidor_url !== base) continue;
          ops.push(this.invalidateUserOperation(other.id, base), ...vaultPurgeOperations(other.id, base));
        }
        // Records of this CPF and server (and unreadable ones) are settled by this sign-in.
        for (const { key: recordKey, record } of await this.readPendingRecords(db)) {
          const mine = record === null || (record.cpf === digits && record.serverUrl === base);
          if (mine && (recordKey === key || !this.inFlightPendingChecks.has(recordKey))) {
            ops.push({ query: "DELETE FROM configuracoes_locais WHERE chave = ?;", bindValues: [recordKey] });
          }
        }
        if (b && !keep) ops.push(...vaultPurgeOperations(b.id, base));
        const user: UserRow = {
          id,
          cpf: cpfText,
          nome: String(central.nome ?? ""),
          email: String(central.email ?? ""),
          perfil: String(central.perfil),
          ativo: 1,
          autorizacao_offline_ate: limit,
          servidor_url: base,
        };
        ops.push({
          query: [
            "INSERT INTO usuarios (id, cpf, nome, email, perfil, senha_hash, senha_cript, salt, autorizacao_offline_ate, servidor_url, ativo, criado_em)",
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            "ON CONFLICT(id) DO UPDATE SET cpf = excluded.cpf, nome = excluded.nome, email = excluded.email, perfil = excluded.perfil,",
            "senha_hash = excluded.senha_hash, senha_cript = excluded.senha_cript, autorizacao_offline_ate = excluded.autorizacao_offline_ate,",
            "servidor_url = excluded.servidor_url, ativo = excluded.ativo;",
          ].join("\n"),
          bindValues: [
            id,
            cpfText,
            user.nome,
            user.email,
            user.perfil,
            hash,
            hash,
            null,
            limit,
            base,
            1,
            typeof central.criado_em === "string" && central.criado_em !== ""
              ? central.criado_em
              : new Date().toISOString(),
          ],
        });
        const state = await this.createSessionRecordInTx(db, {
          user,
          token,
          online: true,
          limit,
          server: base,
          leading: ops,
          reference,
        });
        this.rejectedCredentials.delete(`${base}|${digits}`);
        return state;
      });
    } catch (error) {
      online.error = authFailureSummary(error);
      logDebug(TAG_ONLINE, online.error);
      if (error instanceof StaleAuthResultError || error instanceof ClockGuardError) {
        await this.clearOwnPendingCheck(key);
      }
      if (isBlockingAuthError(error)) throw error;
      await this.clearOwnPendingCheck(key);
      return null;
    } finally {
      this.inFlightPendingChecks.delete(key);
    }
  }

  /** Offline sign-in against the local user table. */
  async performOfflineLogin(digits: string, password: string, started: Noted): Promise<AuthState> {
    const offline: NonNullable<SignInDiagnostic["offline"]> = { attempted: true };
    const fail = (message: string): never => {
      offline.error = message;
      throw new Error(message);
    };
    const server = started.server || this.config.baseUrlServidor;
    if (!server) throw new Error(MSG.noServer);
    if (this.lastDiagnostic) this.lastDiagnostic.offline = offline;
    logDebug(TAG_OFFLINE, `Buscando usuário offline para CPF ${maskCpf(digits)}`);
    try {
      const db = await this.getDb();
      await this.assertCredentialAvailable(db, digits, server);
      const t = await this.clockWatermark(db, await this.effectiveTime(db));
      const rows = await this.usersByCpf(db, digits);
      const row = rows.find((r) => r.servidor_url === server && Number(r.ativo) === 1);
      if (!row) {
        offline.existingUserCount = rows.length;
        fail(MSG.wrongCredentials);
        return undefined as never;
      }
      offline.matchedUser = { ativo: 1 };
      logDebug(TAG_OFFLINE, "Usuário autorizado localizado no SQLite");
      const limitText = row.autorizacao_offline_ate;
      if (limitText === null || limitText === undefined || limitText === "") fail(MSG.noOfflineAuthorisation);
      const limit = parseDate(limitText);
      if (limit === null || t >= limit) fail(MSG.offlineExpired);
      const stored = (row.senha_cript as string | null) || (row.senha_hash as string | null);
      if (!(await verifyPassword(password, stored))) {
        offline.error = "Senha incorreta para o hash Bcrypt local do usuário";
        logDebug(TAG_OFFLINE, offline.error);
        throw new Error(MSG.wrongCredentials);
      }
      const sameAuth = () => started.authEpoch === this.authEpoch && server === this.config.baseUrlServidor;
      if (!sameAuth()) {
        this.discard("Descarte offline: ");
        throw new Error(MSG.staleAfterHash);
      }
      return await this.runWithTransactionLock(async () => {
        if (!sameAuth()) {
          this.discard("Descarte offline em persistência: ");
          throw new StaleAuthResultError(MSG.staleBeforePersist);
        }
        return this.createSessionRecordInTx(db, {
          user: row,
          token: randomId(),
          online: false,
          limit: String(limitText),
          server,
        });
      });
    } catch (error) {
      offline.error ??= errorMessage(error) || authFailureSummary(error);
      throw error;
    }
  }

  /** Writes the new session row in one transaction; the caller holds the lock. */
  async createSessionRecordInTx(db: DatabaseHandle, input: SessionInput): Promise<AuthState> {
    const server = input.server || this.config.baseUrlServidor;
    const sessionId = randomId();
    const h = input.reference
      ? input.reference.central + Date.now() - input.reference.local
      : await this.effectiveTime(db);
    if (!input.online) await this.assertCredentialAvailable(db, onlyDigits(input.user.cpf), server);
    const watermark = input.reference ? h : await this.clockWatermark(db, h);
    let ttl = h + this.sessionMs();
    const limitMs = parseDate(input.limit);
    if (limitMs !== null) ttl = Math.min(ttl, limitMs);
    ttl = Math.floor(ttl);
    if (!input.online && ttl <= h) throw new Error(MSG.offlineExpired);

    const dataLogin = new Date(h).toISOString();
    const row: SessionRow = {
      id: sessionId,
      usuario_id: input.user.id,
      token: input.token,
      perfil: input.user.perfil,
      data_login: dataLogin,
      ttl_expiracao: ttl,
      offline_valido: input.online ? 0 : 1,
      impersonated_by_usuario_id: null,
      servidor_url: server,
      versao: 1,
      autorizacao_offline_ate: input.limit ?? null,
      representacao_id: null,
    };
    const ops: SqlOperation[] = [...(input.leading ?? [])];
    if (input.reference) {
      ops.push({
        query: [
          "INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES (?, ?, ?)",
          "ON CONFLICT(chave) DO UPDATE SET valor = excluded.valor, atualizado_em = excluded.atualizado_em;",
        ].join("\n"),
        bindValues: [CLOCK_REFERENCE_KEY, JSON.stringify(input.reference), dataLogin],
      });
    }
    ops.push(this.watermarkOperation(watermark, Boolean(input.reference)));
    ops.push(...(await this.auditCloseOperations(db, h)));
    ops.push(...foreignDataPurgeOperations(input.user.id));
    ops.push({ query: "DELETE FROM sessao_usuario;" });
    ops.push({
      query:
        "INSERT INTO sessao_usuario (id, usuario_id, token, perfil, data_login, ttl_expiracao, offline_valido, impersonated_by_usuario_id, servidor_url, versao, autorizacao_offline_ate) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
      bindValues: [
        row.id,
        row.usuario_id,
        row.token,
        row.perfil,
        row.data_login,
        row.ttl_expiracao,
        row.offline_valido,
        null,
        row.servidor_url,
        1,
        row.autorizacao_offline_ate,
      ],
    });
    try {
      await db.transaction(ops);
    } catch (error) {
      if (!input.online) throw error;
      throw new AuthBlockedError(MSG.onlineNotStored);
    }
    this.forgetOnlineRepresentation();
    this.authEpoch += 1;
    sessionHooks().cancelAllPreloads();
    return {
      usuario: publicUser({ ...input.user, ativo: Number(input.user.ativo ?? 1) }),
      sessao: row,
      isOffline: !input.online,
      isImpersonated: false,
      impersonatedBy: null,
    };
  }

  // ---- validation and sign-out ----

  validateSession(options?: { adiarTTLDeSessao?: string | null }): Promise<AuthState | null> {
    return this.runWithTransactionLock(() => this.validateSessionInLock(options));
  }

  /** The newest session row, or null. */
  async currentSessionRow(db: DatabaseHandle): Promise<SessionRow | null> {
    const rows = await db.select<SessionRow>("SELECT * FROM sessao_usuario ORDER BY data_login DESC LIMIT 1");
    return rows[0] ?? null;
  }

  private async signedOut(): Promise<null> {
    await this.performLogout();
    return null;
  }

  /** Validation; the caller holds the lock. */
  async validateSessionInLock(options?: { adiarTTLDeSessao?: string | null }): Promise<AuthState | null> {
    const db = await this.getDb();
    const row = await this.currentSessionRow(db);
    if (!row) return null;
    const server = this.config.baseUrlServidor;

    if (row.representacao_id) {
      const rep = this.onlineRepresentation;
      if (!rep || rep.id !== row.representacao_id || rep.original.sessao.id !== row.id || rep.server !== server) {
        return this.signedOut();
      }
    }

    let t: number;
    try {
      t = await this.clockWatermark(db, await this.effectiveTime(db));
      try {
        await db.transaction([this.watermarkOperation(t)]);
      } catch {
        throw new AuthBlockedError(MSG.clockMovedBackInValidation);
      }
    } catch (error) {
      await this.performLogout().catch(() => undefined);
      throw error;
    }

    if (!row.servidor_url || row.servidor_url !== server) return this.signedOut();
    const loginMs = parseDate(row.data_login);
    const ttl = typeof row.ttl_expiracao === "number" ? row.ttl_expiracao : Number.NaN;
    if (loginMs === null || !Number.isFinite(ttl)) return this.signedOut();

    const deferred = options?.adiarTTLDeSessao === row.id;
    const graceHolds = () => {
      if (!deferred) return false;
      let start = this.inicioTolerancia.get(row.id);
      if (start === undefined) {
        start = t;
        this.inicioTolerancia.set(row.id, t);
      }
      return t - start < SESSION_GRACE_MS;
    };

    let pastEnd = t >= Math.min(ttl, loginMs + SESSION_CAP_MINUTES * 60_000);
    if (pastEnd && !graceHolds()) return this.signedOut();

    const user = (await db.select<UserRow>("SELECT * FROM usuarios WHERE id = ?", [row.usuario_id]))[0];
    if (!user || Number(user.ativo) !== 1) return this.signedOut();
    if (!row.impersonated_by_usuario_id) {
      try {
        if (await this.isCredentialBlocked(db, onlyDigits(user.cpf), server, row.offline_valido === 0)) {
          return this.signedOut();
        }
      } catch (error) {
        await this.performLogout().catch(() => undefined);
        throw error;
      }
    }
    if (!user.servidor_url || user.servidor_url !== server) return this.signedOut();

    if (!row.representacao_id) {
      const limitText = row.autorizacao_offline_ate || (user.autorizacao_offline_ate as string | null) || null;
      if (limitText) {
        const limit = parseDate(limitText);
        if (limit === null) return this.signedOut();
        if (t >= limit) {
          pastEnd = true;
          if (!graceHolds()) return this.signedOut();
        }
      }
    }

    let admin: PublicUser | null = null;
    if (row.impersonated_by_usuario_id) {
      const adminRow = (
        await db.select<UserRow>("SELECT * FROM usuarios WHERE id = ?", [row.impersonated_by_usuario_id])
      )[0];
      if (
        !adminRow ||
        Number(adminRow.ativo) !== 1 ||
        adminRow.perfil !== ADMINISTRATOR_PROFILE ||
        !adminRow.servidor_url ||
        adminRow.servidor_url !== server ||
        user.perfil === ADMINISTRATOR_PROFILE
      ) {
        return this.signedOut();
      }
      try {
        if (await this.isCredentialBlocked(db, onlyDigits(adminRow.cpf), server, row.offline_valido === 0)) {
          return this.signedOut();
        }
      } catch (error) {
        await this.performLogout().catch(() => undefined);
        throw error;
      }
      admin = publicUser(adminRow);
    }

    return {
      usuario: publicUser(user),
      sessao: row,
      isOffline: Number(row.offline_valido) === 1,
      isImpersonated: Boolean(row.impersonated_by_usuario_id),
      impersonatedBy: admin,
      ttlExpired: pastEnd,
    };
  }

  logout(): Promise<void> {
    return this.runWithTransactionLock(() => this.performLogout());
  }

  /** Ends the session; the caller holds the lock. */
  async performLogout(): Promise<void> {
    this.forgetOnlineRepresentation();
    this.authEpoch += 1;
    sessionHooks().cancelAllPreloads();
    sessionHooks().esquecerChaves();
    this.inicioTolerancia.clear();
    const db = await this.getDb();
    const auditTime = await this.safeAuditTime(db);
    const ops = await this.auditCloseOperations(db, auditTime);
    await db.transaction([...ops, { query: "DELETE FROM sessao_usuario;" }]);
  }

  // ---- representation and passwords ----

  startImpersonation(targetUserId: string, motivo: string): Promise<AuthState> {
    return representation.startImpersonation(this, targetUserId, motivo);
  }

  stopImpersonation(): Promise<AuthState> {
    return representation.stopImpersonation(this);
  }

  getRepresentableUsers(): Promise<RepresentableUser[]> {
    return representation.getRepresentableUsers(this);
  }

  forgetOnlineRepresentation(): void {
    representation.forgetOnlineRepresentation(this);
  }

  esqueciSenha(cpf: string): Promise<void> {
    return passwords.esqueciSenha(this, cpf);
  }

  alterarSenha(change: PasswordChange): Promise<void> {
    return passwords.alterarSenha(this, change);
  }
}

/** The web client's one session service. */
export const authService = new AuthService();
