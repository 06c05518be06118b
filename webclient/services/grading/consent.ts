// Supervisor consent at the grader's station: who may consent for a grader
// and subject, the password check (the password never leaves the station
// and is never logged), the attempt lock-out kept in memory only, and the
// audit line of every attempt.
import type { DatabaseHandle } from "../../database/types";
import { logDebug } from "../central/log";
import { verifyPassword } from "../central/passwords";
import { publicUser, type PublicUser, type UserRow } from "../central/ids";
import { timeOf, type SessionRow } from "./records";

export type ConsentFailure = "SEM_SUPERVISOR_NA_BANCA" | "CREDENCIAL_INVALIDA";

export const NO_SUPERVISOR_TEXT =
  "Nenhum supervisor na banca desta disciplina pode autorizar esta operação. Procure a coordenação da banca.";
export const WRONG_PASSWORD_TEXT = "Senha do supervisor inválida";
export const LOCKOUT_TEXT = "Limite de tentativas de senha excedido (3). Operação bloqueada para segurança.";
export const CHECK_RUNNING_TEXT = "Uma verificação de senha já está em andamento.";
export const PASSWORD_LOCKOUT_MS = 300_000;
export const PASSWORD_ATTEMPT_LIMIT = 3;

/** The failure of a consent check. */
export class AnuenciaSupervisorError extends Error {
  readonly motivo: ConsentFailure;
  constructor(motivo: ConsentFailure) {
    super(motivo === "SEM_SUPERVISOR_NA_BANCA" ? NO_SUPERVISOR_TEXT : WRONG_PASSWORD_TEXT);
    this.name = "AnuenciaSupervisorError";
    this.motivo = motivo;
  }
}

const CONSENTING_PROFILES = new Set(["Supervisor", "Chefe de Banca", "Administrador"]);

interface CandidateWithSecret {
  user: PublicUser;
  hash: string;
}

interface EligibilityFields {
  ativo: unknown;
  perfil: unknown;
  autorizacao_offline_ate?: unknown;
}

function eligible(row: EligibilityFields, hash: string | null, session: SessionRow | undefined, now: number): boolean {
  if (Number(row.ativo) !== 1) return false;
  if (typeof row.perfil !== "string" || !CONSENTING_PROFILES.has(row.perfil)) return false;
  if (!hash) return false;
  if (session && Number(session.offline_valido) === 1) {
    const until = timeOf(row.autorizacao_offline_ate);
    if (!Number.isFinite(until) || until <= now) return false;
  }
  return true;
}

const storedHash = (row: { [column: string]: unknown }): string | null => {
  for (const v of [row.senha_cript, row.senha_hash]) if (typeof v === "string" && v !== "") return v;
  return null;
};

async function candidatesWithSecrets(
  db: DatabaseHandle,
  corretorId: string,
  disciplinaId: string,
  recorrecao: boolean,
): Promise<CandidateWithSecret[]> {
  const now = Date.now();
  const sessions = await db.select<SessionRow>(
    "SELECT * FROM sessao_usuario WHERE usuario_id = ? ORDER BY data_login DESC LIMIT 1",
    [corretorId],
  );
  const session = sessions[0];
  const excluded = new Set<string>([corretorId]);
  if (session) {
    excluded.add(session.usuario_id);
    if (session.impersonated_by_usuario_id) excluded.add(session.impersonated_by_usuario_id);
  }
  const server = session?.servidor_url ?? null;

  const administrators: CandidateWithSecret[] = [];
  if (recorrecao && server) {
    const admins = await db.select<UserRow>(
      "SELECT * FROM usuarios WHERE perfil = 'Administrador' AND servidor_url = ? ORDER BY id",
      [server],
    );
    for (const row of admins) {
      const hash = storedHash(row);
      if (!excluded.has(row.id) && eligible(row, hash, session, now))
        administrators.push({ user: publicUser(row), hash: hash! });
    }
  }

  const subjects = await db.select<{ codigo: string; supervisao_sincronizada: number }>(
    "SELECT codigo, supervisao_sincronizada FROM disciplinas WHERE id = ?",
    [disciplinaId],
  );
  const subject = subjects[0];
  const result: CandidateWithSecret[] = [];
  if (subject && Number(subject.supervisao_sincronizada) === 1) {
    let codigo: unknown;
    try {
      codigo = JSON.parse(subject.codigo);
    } catch {
      codigo = undefined;
    }
    if (!server || !Array.isArray(codigo) || codigo[0] !== server) return [];
    const members = await db.select<{
      usuario_id: string;
      cpf: string;
      nome: string;
      email: string;
      perfil: string;
      ativo: number;
      senha_cript: string | null;
      autorizacao_offline_ate: string | null;
    }>("SELECT * FROM supervisores_banca WHERE disciplina_id = ? ORDER BY usuario_id", [disciplinaId]);
    for (const m of members) {
      const hash = storedHash(m);
      if (excluded.has(m.usuario_id) || !eligible(m, hash, session, now)) continue;
      result.push({
        user: publicUser({ ...m, id: m.usuario_id } as unknown as UserRow),
        hash: hash!,
      });
    }
  } else {
    const supervisors = await db.select<{ supervisor_id: string }>(
      "SELECT DISTINCT supervisor_id FROM corretores WHERE disciplina_id = ? ORDER BY supervisor_id",
      [disciplinaId],
    );
    for (const { supervisor_id } of supervisors) {
      if (excluded.has(supervisor_id)) continue;
      const users = await db.select<UserRow>("SELECT * FROM usuarios WHERE id = ?", [supervisor_id]);
      const row = users[0];
      if (!row) continue;
      const hash = storedHash(row);
      const userServer = (row.servidor_url as string | null | undefined) ?? null;
      const sameServer = !userServer || !server || userServer === server;
      if (sameServer && eligible(row, hash, session, now)) result.push({ user: publicUser(row), hash: hash! });
    }
  }
  const seen = new Set<string>();
  return [...result, ...administrators].filter((c) => (seen.has(c.user.id) ? false : (seen.add(c.user.id), true)));
}

/** The users who may consent for this grader and subject, without secrets. */
export async function consentCandidates(
  db: DatabaseHandle,
  corretorId: string,
  disciplinaId: string,
  recorrecao = false,
): Promise<PublicUser[]> {
  return (await candidatesWithSecrets(db, corretorId, disciplinaId, recorrecao)).map((c) => c.user);
}

export interface SupervisorPasswordInput {
  corretorId: string;
  disciplinaId: string;
  senha: string;
  recorrecao?: boolean;
}

/** The consenting user whose password this is; throws `AnuenciaSupervisorError`. */
export async function verifySupervisorPassword(
  db: DatabaseHandle,
  input: SupervisorPasswordInput,
): Promise<PublicUser> {
  const candidates = await candidatesWithSecrets(db, input.corretorId, input.disciplinaId, input.recorrecao === true);
  if (candidates.length === 0) throw new AnuenciaSupervisorError("SEM_SUPERVISOR_NA_BANCA");
  if (!input.senha) throw new AnuenciaSupervisorError("CREDENCIAL_INVALIDA");
  for (const c of candidates) {
    if (await verifyPassword(input.senha, c.hash)) return c.user;
  }
  throw new AnuenciaSupervisorError("CREDENCIAL_INVALIDA");
}

/** The zero-grade consent: a supervisor of regular grading. */
export function verifyZeroGradeConsent(
  db: DatabaseHandle,
  input: Omit<SupervisorPasswordInput, "recorrecao">,
): Promise<PublicUser> {
  return verifySupervisorPassword(db, { ...input, recorrecao: false });
}

/** True when that supervisor is one of the grader's candidates and not the grader. */
export async function isConsentCandidate(
  db: DatabaseHandle,
  input: { corretorId: string; disciplinaId: string; supervisorId: string | null | undefined; recorrecao?: boolean },
): Promise<boolean> {
  if (!input.supervisorId || input.supervisorId === input.corretorId) return false;
  const candidates = await consentCandidates(db, input.corretorId, input.disciplinaId, input.recorrecao === true);
  return candidates.some((c) => c.id === input.supervisorId);
}

/** Writes the audit line of one supervisor password check. */
export function auditSupervisorAttempt(
  sucesso: boolean,
  falhas: number,
  contexto: { operacao: string; detalhe?: string | null },
): void {
  const ctx = contexto.detalhe ? ` Contexto: ${contexto.detalhe}` : "";
  let text: string;
  if (sucesso) text = `Autenticação de supervisor bem-sucedida para ${contexto.operacao}.${ctx}`;
  else if (falhas < PASSWORD_ATTEMPT_LIMIT) {
    text = `Tentativa inválida de senha de supervisor (${falhas}/3) para ${contexto.operacao}.${ctx}`;
  } else {
    text = `ALERTA DE SEGURANÇA: Limite de tentativas de supervisor excedido (${falhas}/3) para ${contexto.operacao}. Operação bloqueada.${ctx}`;
  }
  logDebug("Auditoria:Supervisor", text);
}

/** The attempt state of one key: failures, the end of a block (monotonic ms, 0 when none), a running check. */
export interface AttemptState {
  falhas: number;
  bloqueadoAte: number;
  pendente: boolean;
  ouvintes: Set<() => void>;
}

/** The monotonic clock the blocks run on (ms). */
export let monotonicNow: () => number = () => performance.now();

/** Test support: replaces the monotonic clock; returns the restore function. */
export function setMonotonicClockForTests(clock: () => number): () => void {
  const previous = monotonicNow;
  monotonicNow = clock;
  return () => {
    monotonicNow = previous;
  };
}

export function notifyAttemptState(state: AttemptState): void {
  for (const listener of [...state.ouvintes]) {
    try {
      listener();
    } catch (error) {
      console.error("Falha num ouvinte de tentativas de senha:", error);
    }
  }
}

/** A registry of attempt states per database handle and key, created on first use. */
function attemptRegistry(): (db: DatabaseHandle, key: string) => AttemptState {
  const byHandle = new WeakMap<DatabaseHandle, Map<string, AttemptState>>();
  return (db, key) => {
    let states = byHandle.get(db);
    if (!states) {
      states = new Map();
      byHandle.set(db, states);
    }
    let state = states.get(key);
    if (!state) {
      state = { falhas: 0, bloqueadoAte: 0, pendente: false, ouvintes: new Set() };
      states.set(key, state);
    }
    if (state.bloqueadoAte > 0 && monotonicNow() >= state.bloqueadoAte) {
      state.falhas = 0;
      state.bloqueadoAte = 0;
      notifyAttemptState(state);
    }
    return state;
  };
}

/** The release flows' attempt state (grader, server and subject in the key). */
export const lockoutState = attemptRegistry();

/** The zero-grade consent's attempt state (the grading context in the key). */
export const zeroConsentState = attemptRegistry();

/** True while the state's block lies ahead. */
export function isBlocked(state: AttemptState): boolean {
  return state.falhas >= PASSWORD_ATTEMPT_LIMIT && state.bloqueadoAte > monotonicNow();
}

/**
 * Runs one password check under the attempt rule of `state`: refused while
 * blocked or while another check runs; a failure that `counts` adds to the
 * count and the third one blocks for five minutes; every counted attempt and
 * every success is audited.
 */
export async function withPasswordAttempts<T>(
  state: AttemptState,
  audit: { operacao: string; detalhe?: string | null },
  counts: (error: unknown) => boolean,
  check: () => Promise<T>,
  pendingText: string = CHECK_RUNNING_TEXT,
): Promise<T> {
  if (state.falhas >= PASSWORD_ATTEMPT_LIMIT) throw new Error(LOCKOUT_TEXT);
  if (state.pendente) throw new Error(pendingText);
  state.pendente = true;
  notifyAttemptState(state);
  try {
    const result = await check();
    state.falhas = 0;
    state.bloqueadoAte = 0;
    auditSupervisorAttempt(true, 0, audit);
    return result;
  } catch (error) {
    if (counts(error)) {
      state.falhas += 1;
      if (state.falhas >= PASSWORD_ATTEMPT_LIMIT) state.bloqueadoAte = monotonicNow() + PASSWORD_LOCKOUT_MS;
      auditSupervisorAttempt(false, state.falhas, audit);
    }
    throw error;
  } finally {
    state.pendente = false;
    notifyAttemptState(state);
  }
}

/** Only a wrong password counts against the release flows' limit. */
export const countsWrongPassword = (error: unknown): boolean =>
  error instanceof AnuenciaSupervisorError && error.motivo === "CREDENCIAL_INVALIDA";

/** The zero-grade consent counts every consent refusal, never a fault of the station. */
export const countsConsentRefusal = (error: unknown): boolean => error instanceof AnuenciaSupervisorError;
