// Recovery and change of a user's password at the central service. Both need
// the central service. A change writes a pending verification record before
// it is sent, so that an unconfirmed change blocks offline sign-in of that CPF
// on that server until an online sign-in succeeds; a confirmed change replaces
// the local hash of this station's rows in one transaction.
import type { SqlOperation } from "../../database/types";
import { centralRequest, centralUrls, CENTRAL_TIMEOUT_MS, JSON_HEADERS, readJson } from "../central/api";
import { PasswordChangeConfirmedError, PasswordRequestRejectedError } from "../central/errors";
import { randomId } from "../central/ids";
import { hashPassword, newPasswordProblem } from "../central/passwords";
import { isValidCpf, isValidEmail, onlyDigits, serverMessage } from "../central/text";
import { sessionHooks } from "../vault/sessionHooks";
import { vaultPurgeOperations } from "../vault/purgeOperations";
import type { AuthService } from "./AuthService";
import { MSG, PENDING_PREFIX, passwordNotConfirmed } from "./messages";
import { isWebViewOnline } from "./online";
import type { PasswordChange } from "./types";

export interface PasswordEnvironment {
  server: string;
  serverEpoch: number;
  authEpoch: number;
}

export function passwordEnvironment(svc: AuthService): PasswordEnvironment {
  if (!isWebViewOnline()) throw new Error(MSG.passwordOffline);
  const server = svc.config.baseUrlServidor;
  if (!server) throw new Error(MSG.noServer);
  return { server, serverEpoch: svc.serverEpoch, authEpoch: svc.authEpoch };
}

export function samePasswordEnvironment(svc: AuthService, env: PasswordEnvironment): boolean {
  return (
    env.server === svc.config.baseUrlServidor && env.serverEpoch === svc.serverEpoch && env.authEpoch === svc.authEpoch
  );
}

function flagOf(body: unknown, name: "success" | "sucesso"): unknown {
  return body !== null && typeof body === "object" ? (body as Record<string, unknown>)[name] : undefined;
}

/** Posts one password operation; resolves only when the central service confirmed it. */
export async function passwordRequest(
  server: string,
  path: "esqueci-senha" | "alterar-senha",
  body: unknown,
): Promise<void> {
  let response: Response;
  try {
    response = await centralRequest(centralUrls.passwordOperation(server, path), CENTRAL_TIMEOUT_MS.password, {
      method: "POST",
      headers: JSON_HEADERS,
      body: JSON.stringify(body),
      redirect: "error",
    });
  } catch {
    throw new Error(MSG.passwordTransport);
  }
  if (response.status === 204) return;
  let reply: unknown;
  try {
    reply = await readJson(response);
  } catch {
    reply = undefined;
  }
  const success = flagOf(reply, "success");
  const sucesso = flagOf(reply, "sucesso");
  if (response.ok && (success === true || sucesso === true)) return;
  const message = serverMessage(reply) ?? passwordNotConfirmed(response.status);
  if ((response.status >= 400 && response.status <= 499) || (response.ok && (success === false || sucesso === false))) {
    throw new PasswordRequestRejectedError(message);
  }
  throw new Error(message);
}

export async function esqueciSenha(svc: AuthService, cpf: string): Promise<void> {
  if (!isValidCpf(cpf)) throw new Error(MSG.invalidCpf);
  const env = passwordEnvironment(svc);
  const digits = onlyDigits(cpf);
  const key = `${env.server}|${digits}|recuperar`;
  if (svc.passwordOperations.has(key)) throw new Error(MSG.recoveryRunning);
  svc.passwordOperations.add(key);
  try {
    await passwordRequest(env.server, "esqueci-senha", { cpf: digits });
    if (!samePasswordEnvironment(svc, env)) throw new Error(MSG.recoveryEnvironmentChanged);
  } finally {
    svc.passwordOperations.delete(key);
  }
}

export async function alterarSenha(svc: AuthService, change: PasswordChange): Promise<void> {
  const { cpf, email, senhaAtual, novaSenha } = change ?? ({} as PasswordChange);
  if (!isValidCpf(cpf)) throw new Error(MSG.invalidCpf);
  if (!isValidEmail(email)) throw new Error(MSG.invalidEmail);
  if (typeof senhaAtual !== "string" || senhaAtual === "") throw new Error(MSG.currentPasswordRequired);
  const problem = newPasswordProblem(typeof novaSenha === "string" ? novaSenha : "");
  if (problem) throw new Error(problem);
  const env = passwordEnvironment(svc);
  const digits = onlyDigits(cpf);
  const opKey = `${env.server}|${digits}|alterar`;
  if (svc.passwordOperations.has(opKey)) throw new Error(MSG.changeRunning);
  svc.passwordOperations.add(opKey);
  const pendingKey = PENDING_PREFIX + randomId();
  svc.inFlightPendingChecks.add(pendingKey);
  try {
    await svc.runWithTransactionLock(async () => {
      if (!samePasswordEnvironment(svc, env)) throw new Error(MSG.environmentChanged);
      try {
        await svc.insertPendingRecord(await svc.getDb(), pendingKey, digits, env.server);
      } catch {
        throw new Error(MSG.credentialNotProtected);
      }
    });

    try {
      await passwordRequest(env.server, "alterar-senha", {
        cpf: digits,
        email: email.trim(),
        senhaAtual,
        novaSenha,
      });
    } catch (error) {
      if (error instanceof PasswordRequestRejectedError) await svc.clearOwnPendingCheck(pendingKey);
      throw error;
    }
    if (!samePasswordEnvironment(svc, env)) throw new PasswordChangeConfirmedError(MSG.changedReplyDiscarded);

    try {
      const hash = await hashPassword(novaSenha);
      await svc.runWithTransactionLock(async () => {
        if (!samePasswordEnvironment(svc, env)) throw new PasswordChangeConfirmedError(MSG.changedUpdateDiscarded);
        const db = await svc.getDb();
        const ops: SqlOperation[] = [];
        for (const row of (await svc.usersByCpf(db, digits)).filter((r) => r.servidor_url === env.server)) {
          ops.push({
            query:
              "UPDATE usuarios SET senha_hash = ?, senha_cript = ?, salt = NULL WHERE id = ? AND servidor_url = ?;",
            bindValues: [hash, hash, row.id, env.server],
            expectedRowsAffected: 1,
          });
          ops.push(...vaultPurgeOperations(row.id, env.server));
        }
        // "rejected" records stay, and so do records this station cannot read.
        for (const { key, record } of await svc.readPendingRecords(db)) {
          const settled =
            key === pendingKey ||
            (record !== null &&
              record.cpf === digits &&
              record.serverUrl === env.server &&
              record.state === "pending" &&
              !svc.inFlightPendingChecks.has(key));
          if (settled) ops.push({ query: "DELETE FROM configuracoes_locais WHERE chave = ?;", bindValues: [key] });
        }
        await db.transaction(ops);
        svc.authEpoch += 1;
        sessionHooks().cancelAllPreloads();
        sessionHooks().esquecerChaves();
      });
    } catch (error) {
      if (error instanceof PasswordChangeConfirmedError) throw error;
      throw new PasswordChangeConfirmedError(MSG.changedLocalFailed);
    }
  } finally {
    svc.inFlightPendingChecks.delete(pendingKey);
    svc.passwordOperations.delete(opKey);
  }
}
