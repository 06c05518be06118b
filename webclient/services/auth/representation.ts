// An active administrator acting for another, non-administrator user, in a
// recorded way. Online, the central service issues a delegation under the id
// the station chose; offline, the station switches the session row locally.
// Every representation is recorded in log_representacoes from start to end,
// and every switch of the session row matches the row as it stood at the
// start, so a concurrent sign-in or sign-out makes it fail as a whole.
import type { SqlOperation } from "../../database/types";
import { centralRequest, centralUrls, CENTRAL_TIMEOUT_MS, JSON_HEADERS, bearerHeaders } from "../central/api";
import { publicUser, randomId, type UserRow } from "../central/ids";
import { logDebug } from "../central/log";
import { onlyDigits, serverMessage } from "../central/text";
import { sessionHooks } from "../vault/sessionHooks";
import type { AuthService } from "./AuthService";
import { parseDate } from "./dates";
import { MSG, representationRejected } from "./messages";
import { ADMINISTRATOR_PROFILE, REPRESENTABLE_PROFILES } from "./roles";
import type { AuthState, RepresentableUser, SessionRow } from "./types";

/** An error carrying the HTTP-like status the screens may show with it. */
export class AccessError extends Error {
  readonly status: number;
  constructor(message: string, status = 403) {
    super(message);
    this.name = "AccessError";
    this.status = status;
  }
}

/** The representation endpoints answered with a refusal (a status that is not a success). */
export class RepresentationReplyError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = "RepresentationReplyError";
    this.status = status;
  }
}

const USER_ID = /^usr-[1-9][0-9]*$/;
const TAG = "AuthService:Representacao";

/** The represented user as the central service gives it; anything else is refused. */
export function normalizeRepresentedUser(value: unknown): RepresentableUser {
  if (value === null || typeof value !== "object" || Array.isArray(value)) throw new Error(MSG.invalidRemoteUser);
  const u = value as Record<string, unknown>;
  if (
    typeof u.id !== "string" ||
    !USER_ID.test(u.id) ||
    typeof u.perfil !== "string" ||
    !REPRESENTABLE_PROFILES.includes(u.perfil) ||
    u.ativo !== 1 ||
    typeof u.cpf !== "string" ||
    typeof u.nome !== "string" ||
    typeof u.email !== "string"
  ) {
    throw new Error(MSG.invalidRemoteUser);
  }
  return { id: u.id, cpf: u.cpf, nome: u.nome, email: u.email, perfil: u.perfil, ativo: 1 };
}

export function sameSession(a: SessionRow, b: SessionRow | null | undefined): boolean {
  return (
    !!b &&
    a.id === b.id &&
    a.versao === b.versao &&
    a.token === b.token &&
    a.usuario_id === b.usuario_id &&
    (a.impersonated_by_usuario_id ?? null) === (b.impersonated_by_usuario_id ?? null) &&
    a.servidor_url === b.servidor_url &&
    a.offline_valido === b.offline_valido
  );
}

/** A request to the representation endpoints; the reply body as an object. */
export async function representationRequest(
  server: string,
  token: string,
  suffix: string,
  method: "GET" | "POST",
  body?: unknown,
): Promise<Record<string, unknown>> {
  const response = await centralRequest(
    centralUrls.representations(server, suffix),
    CENTRAL_TIMEOUT_MS.representation,
    {
      method,
      headers: bearerHeaders(token, { ...JSON_HEADERS }),
      body: body === undefined ? undefined : JSON.stringify(body),
      redirect: "error",
    },
  );
  const text = await response.text();
  let reply: unknown;
  try {
    reply = JSON.parse(text);
  } catch {
    throw new Error(MSG.representationNotConfirmed);
  }
  const message = serverMessage(reply) ?? representationRejected(response.status);
  if (!response.ok) throw new RepresentationReplyError(message, response.status);
  if (reply === null || typeof reply !== "object" || Array.isArray(reply)) throw new Error(message);
  return reply as Record<string, unknown>;
}

/**
 * Asks the central service to close a delegation; only a confirmed closing leaves the retry list. A closing the
 * central service answers 404 finds nothing open under that id (it never opened it, or it was closed already):
 * it counts as closed, or every later start would fail on retrying it.
 */
export async function closeRemoteRepresentation(
  svc: AuthService,
  id: string,
  server: string,
  token: string,
): Promise<void> {
  svc.pendingRepresentationClosures.set(id, { server, token });
  let reply: Record<string, unknown>;
  try {
    reply = await representationRequest(server, token, `/${encodeURIComponent(id)}/encerrar`, "POST");
  } catch (error) {
    if (!(error instanceof RepresentationReplyError) || error.status !== 404) throw error;
    svc.pendingRepresentationClosures.delete(id);
    logDebug(TAG, `Encerramento da representação ${id}: a central não a conhece (HTTP 404); considerada encerrada.`);
    return;
  }
  if (reply.success !== true) throw new Error(MSG.closingNotConfirmed);
  svc.pendingRepresentationClosures.delete(id);
}

/** Drops the online representation at once; its remote closing runs in the background. */
export function forgetOnlineRepresentation(svc: AuthService): void {
  const rep = svc.onlineRepresentation;
  if (rep) {
    svc.onlineRepresentation = null;
    closeRemoteRepresentation(svc, rep.id, rep.server, rep.original.sessao.token).catch(() => undefined);
  }
  svc.pendingRepresentationClosures.clear();
}

async function userById(svc: AuthService, id: string): Promise<UserRow | undefined> {
  const db = await svc.getDb();
  return (await db.select<UserRow>("SELECT * FROM usuarios WHERE id = ?", [id]))[0];
}

export async function startImpersonation(svc: AuthService, targetUserId: string, motivo: string): Promise<AuthState> {
  const validated = await svc.validateSession();
  if (validated && !validated.isOffline) return startOnlineRepresentation(svc, validated, targetUserId, motivo);

  return svc.runWithTransactionLock(async () => {
    const state = await svc.validateSessionInLock();
    if (!state) throw new Error(MSG.sessionExpired);
    if (!state.isOffline) throw new Error(MSG.sessionChangedDuringStart);
    const db = await svc.getDb();
    const server = svc.config.baseUrlServidor;
    const adminId = state.impersonatedBy ? state.impersonatedBy.id : state.usuario.id;
    const admin = await userById(svc, adminId);
    if (
      !admin ||
      Number(admin.ativo) !== 1 ||
      admin.perfil !== ADMINISTRATOR_PROFILE ||
      !admin.servidor_url ||
      admin.servidor_url !== server
    ) {
      await svc.performLogout();
      throw new AccessError(MSG.activeAdminsOnly, 403);
    }
    const target = await userById(svc, String(targetUserId ?? ""));
    if (!target) throw new Error(MSG.targetMissing);
    if (Number(target.ativo) !== 1) throw new Error(MSG.targetInactive);
    if (target.perfil === ADMINISTRATOR_PROFILE) throw new Error(MSG.targetAdmin);
    if (!target.servidor_url) throw new Error(MSG.targetNoServer);
    if (target.servidor_url !== server) throw new Error(MSG.targetOtherServer);

    const row = state.sessao;
    const version = Number(row.versao ?? 1) || 1;
    const startedAt = new Date(await svc.effectiveTime(db)).toISOString();
    const ops: SqlOperation[] = [];
    if (state.isImpersonated) {
      ops.push(
        ...(await svc.auditCloseOperations(db, await svc.safeAuditTime(db), {
          admin: admin.id,
          represented: row.usuario_id,
        })),
      );
    }
    ops.push({
      query:
        "INSERT INTO log_representacoes (id, admin_usuario_id, representado_usuario_id, motivo, iniciado_em, finalizado_em) VALUES (?, ?, ?, ?, ?, ?);",
      bindValues: [
        randomId(),
        admin.id,
        target.id,
        typeof motivo === "string" && motivo.trim() !== "" ? motivo : MSG.defaultReason,
        startedAt,
        null,
      ],
    });
    ops.push({
      query:
        "UPDATE sessao_usuario SET usuario_id = ?, perfil = ?, impersonated_by_usuario_id = ?, versao = ? WHERE id = ? AND usuario_id = ? AND versao = ?;",
      bindValues: [target.id, target.perfil, admin.id, version + 1, row.id, row.usuario_id, version],
      expectedRowsAffected: 1,
    });
    await db.transaction(ops);
    sessionHooks().cancelAllPreloads();
    return {
      usuario: publicUser(target),
      sessao: {
        ...row,
        usuario_id: target.id,
        perfil: target.perfil,
        impersonated_by_usuario_id: admin.id,
        versao: version + 1,
      },
      isOffline: true,
      isImpersonated: true,
      impersonatedBy: publicUser(admin),
    };
  });
}

export async function startOnlineRepresentation(
  svc: AuthService,
  state: AuthState,
  targetUserId: string,
  motivo: string,
): Promise<AuthState> {
  if (state.isImpersonated || state.usuario.perfil !== ADMINISTRATOR_PROFILE) throw new Error(MSG.adminOnly);
  const reason = typeof motivo === "string" ? motivo.trim() : "";
  if (reason === "") throw new Error(MSG.reasonRequired);
  const server = state.sessao.servidor_url ?? svc.config.baseUrlServidor;
  const epoch = svc.authEpoch;
  const adminToken = state.sessao.token;

  for (const [id, pending] of [...svc.pendingRepresentationClosures]) {
    await closeRemoteRepresentation(svc, id, pending.server, pending.token);
  }

  const representacaoId = crypto.randomUUID();
  let refused = false;
  try {
    const reply = await representationRequest(server, adminToken, "", "POST", {
      targetUserId,
      motivo: reason,
      representacaoId,
    }).catch((error: unknown) => {
      refused = error instanceof RepresentationReplyError;
      throw error;
    });
    const central = normalizeRepresentedUser(reply.usuario);
    const expiresAt = typeof reply.expiraEm === "string" ? parseDate(reply.expiraEm) : null;
    if (
      reply.representacaoId !== representacaoId ||
      central.id !== targetUserId ||
      typeof reply.token !== "string" ||
      reply.token === "" ||
      reply.token === adminToken ||
      expiresAt === null
    ) {
      throw new Error(MSG.invalidDelegation);
    }
    const delegatedToken = reply.token;

    const next = await svc.runWithTransactionLock(async () => {
      const current = await svc.validateSessionInLock();
      if (
        svc.authEpoch !== epoch ||
        svc.config.baseUrlServidor !== server ||
        !current ||
        !sameSession(state.sessao, current.sessao)
      ) {
        throw new Error(MSG.representationDiscarded);
      }
      const db = await svc.getDb();
      const centralDigits = onlyDigits(central.cpf);
      let local: UserRow | undefined = await userById(svc, central.id);
      if (local) {
        if (local.servidor_url !== server || onlyDigits(local.cpf) !== centralDigits) {
          throw new Error(MSG.targetConflict);
        }
      } else {
        const byCpf = await svc.usersByCpf(db, centralDigits);
        local = byCpf.find((r) => r.servidor_url === server);
        if (!local && byCpf.length > 0) throw new Error(MSG.targetCpfElsewhere);
      }
      const localId = local ? local.id : central.id;
      const cpfText = local ? local.cpf : central.cpf;

      const t = await svc.effectiveTime(db);
      if (expiresAt <= t) throw new Error(MSG.delegationExpired);
      const startedAt = new Date(t).toISOString();
      const admin = current.sessao;
      const version = Number(admin.versao ?? 1) || 1;
      const ttl = Math.min(admin.ttl_expiracao, expiresAt);

      const ops: SqlOperation[] = [];
      if (local) {
        ops.push({
          query:
            "UPDATE usuarios SET cpf = ?, nome = ?, email = ?, perfil = ?, ativo = 1 WHERE id = ? AND servidor_url = ?;",
          bindValues: [cpfText, central.nome, central.email, central.perfil, localId, server],
          expectedRowsAffected: 1,
        });
      } else {
        ops.push({
          query:
            "INSERT INTO usuarios (id, cpf, nome, email, perfil, ativo, senha_hash, servidor_url, criado_em, autorizacao_offline_ate) VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?, NULL);",
          bindValues: [localId, cpfText, central.nome, central.email, central.perfil, "", server, startedAt],
        });
      }
      ops.push({
        query:
          "INSERT INTO log_representacoes (id, admin_usuario_id, representado_usuario_id, motivo, iniciado_em) VALUES (?, ?, ?, ?, ?);",
        bindValues: [representacaoId, admin.usuario_id, localId, reason, startedAt],
      });
      ops.push({
        query:
          "UPDATE sessao_usuario SET usuario_id = ?, perfil = ?, token = ?, impersonated_by_usuario_id = ?, representacao_id = ?, versao = ?, ttl_expiracao = ?, autorizacao_offline_ate = NULL WHERE id = ? AND usuario_id = ? AND versao = ? AND token = ?;",
        bindValues: [
          localId,
          central.perfil,
          delegatedToken,
          admin.usuario_id,
          representacaoId,
          version + 1,
          ttl,
          admin.id,
          admin.usuario_id,
          version,
          admin.token,
        ],
        expectedRowsAffected: 1,
      });
      await db.transaction(ops);
      const stored = await userById(svc, localId);
      const sessao: SessionRow = {
        ...admin,
        usuario_id: localId,
        perfil: central.perfil,
        token: delegatedToken,
        impersonated_by_usuario_id: admin.usuario_id,
        representacao_id: representacaoId,
        versao: version + 1,
        ttl_expiracao: ttl,
        autorizacao_offline_ate: null,
      };
      svc.onlineRepresentation = { original: current, id: representacaoId, server, epoch };
      sessionHooks().cancelAllPreloads();
      const result: AuthState = {
        usuario: publicUser(stored ?? { ...central, autorizacao_offline_ate: null }),
        sessao,
        isOffline: false,
        isImpersonated: true,
        impersonatedBy: current.usuario,
      };
      return result;
    });
    return next;
  } catch (error) {
    try {
      await closeRemoteRepresentation(svc, representacaoId, server, adminToken);
    } catch {
      // A start the central service refused opened no delegation: its closing is not queued, or
      // every later start would fail on retrying it (the central service does not know that id).
      if (svc.authEpoch !== epoch || refused) svc.pendingRepresentationClosures.delete(representacaoId);
    }
    throw error;
  }
}

export async function stopImpersonation(svc: AuthService): Promise<AuthState> {
  if (svc.onlineRepresentation) return stopOnlineRepresentation(svc);
  return svc.runWithTransactionLock(async () => {
    const state = await svc.validateSessionInLock();
    if (!state || !state.isImpersonated || !state.impersonatedBy) throw new Error(MSG.noRepresentation);
    const db = await svc.getDb();
    const row = state.sessao;
    const admin = state.impersonatedBy;
    const version = Number(row.versao ?? 1) || 1;
    const ops = await svc.auditCloseOperations(db, await svc.safeAuditTime(db), {
      admin: admin.id,
      represented: row.usuario_id,
    });
    ops.push({
      query:
        "UPDATE sessao_usuario SET usuario_id = ?, perfil = ?, impersonated_by_usuario_id = NULL, versao = ? WHERE id = ? AND usuario_id = ? AND impersonated_by_usuario_id = ? AND versao = ?;",
      bindValues: [admin.id, admin.perfil, version + 1, row.id, row.usuario_id, admin.id, version],
      expectedRowsAffected: 1,
    });
    await db.transaction(ops);
    sessionHooks().cancelAllPreloads();
    return {
      usuario: admin,
      sessao: {
        ...row,
        usuario_id: admin.id,
        perfil: admin.perfil,
        impersonated_by_usuario_id: null,
        versao: version + 1,
      },
      isOffline: Number(row.offline_valido) === 1,
      isImpersonated: false,
      impersonatedBy: null,
    };
  });
}

export async function stopOnlineRepresentation(svc: AuthService): Promise<AuthState> {
  const rep = svc.onlineRepresentation;
  if (!rep) throw new Error(MSG.noRepresentation);
  await closeRemoteRepresentation(svc, rep.id, rep.server, rep.original.sessao.token);
  return svc.runWithTransactionLock(async () => {
    const state = await svc.validateSessionInLock();
    if (
      svc.onlineRepresentation !== rep ||
      svc.authEpoch !== rep.epoch ||
      !state ||
      state.sessao.representacao_id !== rep.id
    ) {
      throw new Error(MSG.stopDiscarded);
    }
    const db = await svc.getDb();
    const row = state.sessao;
    const original = rep.original.sessao;
    const version = Number(row.versao ?? 1) || 1;
    const ops = await svc.auditCloseOperations(db, await svc.safeAuditTime(db), {
      admin: original.usuario_id,
      represented: row.usuario_id,
    });
    ops.push({
      query:
        "UPDATE sessao_usuario SET usuario_id = ?, perfil = ?, token = ?, impersonated_by_usuario_id = NULL, representacao_id = NULL, versao = ?, ttl_expiracao = ?, autorizacao_offline_ate = ? WHERE id = ? AND usuario_id = ? AND versao = ? AND token = ?;",
      bindValues: [
        original.usuario_id,
        original.perfil,
        original.token,
        version + 1,
        original.ttl_expiracao,
        original.autorizacao_offline_ate ?? null,
        row.id,
        row.usuario_id,
        version,
        row.token,
      ],
      expectedRowsAffected: 1,
    });
    await db.transaction(ops);
    svc.onlineRepresentation = null;
    sessionHooks().cancelAllPreloads();
    return {
      ...rep.original,
      sessao: {
        ...row,
        usuario_id: original.usuario_id,
        perfil: original.perfil,
        token: original.token,
        impersonated_by_usuario_id: null,
        representacao_id: null,
        versao: version + 1,
        ttl_expiracao: original.ttl_expiracao,
        autorizacao_offline_ate: original.autorizacao_offline_ate ?? null,
      },
    };
  });
}

export async function getRepresentableUsers(svc: AuthService): Promise<RepresentableUser[]> {
  const state = await svc.validateSession();
  const acting = state ? (state.impersonatedBy ?? state.usuario) : null;
  if (!state || !acting || acting.perfil !== ADMINISTRATOR_PROFILE || Number(acting.ativo) !== 1) {
    throw new AccessError(MSG.adminsOnlyCatalogue, 403);
  }
  if (!state.isOffline) {
    if (state.isImpersonated) throw new Error(MSG.stopBeforeCatalogue);
    const epoch = svc.authEpoch;
    const server = state.sessao.servidor_url ?? svc.config.baseUrlServidor;
    const reply = await representationRequest(server, state.sessao.token, "/usuarios", "GET");
    const again = await svc.validateSession();
    if (svc.authEpoch !== epoch || !again || !sameSession(state.sessao, again.sessao)) {
      throw new Error(MSG.catalogueDiscarded);
    }
    if (!Array.isArray(reply.usuarios)) throw new Error(MSG.invalidCatalogue);
    return reply.usuarios.map(normalizeRepresentedUser);
  }
  const db = await svc.getDb();
  return db.select<RepresentableUser>(
    "SELECT id, cpf, nome, email, perfil, ativo FROM usuarios WHERE perfil != 'Administrador' AND ativo = 1 AND servidor_url = ? ORDER BY nome ASC;",
    [svc.config.baseUrlServidor],
  );
}
