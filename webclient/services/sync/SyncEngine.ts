// The synchronisation engine: sends the signed-in grader's saved evaluations
// to the central service, one at a time, each under its own id as
// idempotency key. Guarantees: an evaluation becomes "SINCRONIZADO" only with
// a valid receipt for that very id; its send body is frozen at the first
// attempt, so every retry sends the same bytes under the same key; every
// attempt is recorded in one transaction with absolute counts read from the
// row, so a replayed write never counts twice; a send never goes out under a
// session other than the one the run began with; one run at a time.
import type { DatabaseHandle, SqlOperation } from "../../database/types";
import { executeTransaction } from "../../database/transaction";
import { runWithDistributionLock } from "../../database/distributionLock";
import { centralFetch, timeoutSignal } from "../central/transport";
import { CENTRAL_TIMEOUT_MS, centralUrls, type SendRoute } from "../central/api";
import { centralNow } from "../central/clock";
import { RETRY_AFTER_CAP_MS, retryPolicy, systemClock, type Clock, type HeaderSource } from "../central/retry";
import { registerBusyOperation } from "../update/UpdateManager";
import { notifyExamsUpdated } from "../exams/ExamCache";
import type { SessionRow } from "../grading/records";
import { confirmPublication, publishWithdrawals } from "../special-attention/publication";
import { sendRegradePair } from "../special-attention/regrade";
import {
  CONTRACT_MESSAGE,
  ContractError,
  checkReceipt,
  isUuidV4,
  isValidReceiptTime,
  realOperatorOf,
  syncBlockKey,
  syncPauseKey,
  type Receipt,
  type SyncSession,
} from "./receipts";

export const BLOCK_401_TEXT = "Sessão expirada na central. Faça login online para enviar as avaliações pendentes.";
export const OFFLINE_BLOCK_TEXT = "Faça login online para enviar as avaliações pendentes.";
export const LEGACY_TEXT = "Avaliação legada sem servidor, prova ou número de avaliador; requer revisão manual.";
export const INCOMPLETE_QUESTIONS_TEXT = "Questões locais incompletas para o envio.";
export const JUSTIFICATION_MISSING_TEXT = "Justificativa de nota zero não está no cache deste evento.";
export const SPECIAL_METADATA_TEXT = "Metadados da correção especial incompletos.";
export const FIRST_OF_PAIR_TEXT = "Primeira avaliação da dupla indisponível.";
export const HTTP_401_TEXT = "HTTP 401: sessão rejeitada. Faça login online para retomar os envios.";
export const CONTINGENCY_PREFIX = "CONTINGENCIA:";

export function unexpectedStatusText(status: number | string): string {
  return `A central respondeu com HTTP ${status} inesperado. Uma nova tentativa ocorrerá automaticamente.`;
}

/** A send body that cannot be built: the evaluation goes to "QUARENTENA". */
export class SendBodyError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "SendBodyError";
  }
}

/** A row of `avaliacoes_locais` as the engine reads it. */
export interface EvaluationRow {
  id: string;
  corretor_id: string;
  status: string;
  criado_em: string;
  id_prova_envelope: string | null;
  num_avaliador: number | null;
  cod_evento: string | null;
  cod_disciplina: string | null;
  disciplina_id: string | null;
  tentativas: number;
  proxima_tentativa_em: string | null;
  ultimo_erro: string | null;
  recibo_json: string | null;
  sincronizado_em: string | null;
  lista_respostas_json: string | null;
  servidor_url: string | null;
  flg_nota_mant: string | null;
  parecer_revisao: string | null;
  id_justificativa_zero: string | null;
  origem: string | null;
  atendimento_especial_id: string | null;
  parecer_pedagogico: string | null;
  pedagoga_id: string | null;
  coordenador_id: string | null;
  operador_real_id: string | null;
  operador_perfil: string | null;
  corpo_envio_json: string | null;
  [column: string]: unknown;
}

export interface SyncQueueStatus {
  avaliacoes: EvaluationRow[];
  pendentes: number;
  bloqueio?: string;
  proximaTentativaEm?: number;
  falhasNoDestino?: number;
}

interface Block {
  motivo: string;
  status?: number;
  ate?: string;
}

interface Pause {
  ate: number;
  falhas: number;
}

// ---- Small readers ----

function isPending(row: Pick<EvaluationRow, "status">): boolean {
  return row.status === "PENDENTE" || row.status === "ERRO";
}

export function isContingencyId(id: string | null | undefined): boolean {
  return typeof id === "string" && id.startsWith(CONTINGENCY_PREFIX);
}

function timeOf(text: string | null | undefined): number {
  if (!text) return 0;
  const t = Date.parse(text);
  return Number.isFinite(t) ? t : 0;
}

function iso(ms: number): string {
  return new Date(ms).toISOString();
}

async function readSetting(db: DatabaseHandle, key: string): Promise<string | undefined> {
  const rows = await db.select<{ valor: unknown }>("SELECT valor FROM configuracoes_locais WHERE chave = ?", [key]);
  if (!rows.length) return undefined;
  const v = rows[0].valor;
  return v === null || v === undefined ? "" : String(v);
}

function readBlock(value: string | undefined): Block | undefined {
  if (value === undefined) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(value);
  } catch {
    return { motivo: "401" };
  }
  if (parsed === 401 || parsed === "401") return { motivo: "401" };
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return undefined;
  const b = parsed as Record<string, unknown>;
  if (typeof b.motivo !== "string") return undefined;
  return {
    motivo: b.motivo,
    status: typeof b.status === "number" ? b.status : undefined,
    ate: typeof b.ate === "string" ? b.ate : undefined,
  };
}

function readPause(value: string | undefined): Pause | undefined {
  if (value === undefined) return undefined;
  try {
    const p = JSON.parse(value) as Record<string, unknown>;
    const ate = typeof p?.ate === "string" ? Date.parse(p.ate) : NaN;
    const falhas = p?.falhas;
    if (!Number.isFinite(ate) || typeof falhas !== "number" || !Number.isInteger(falhas) || falhas < 1)
      return undefined;
    return { ate, falhas };
  } catch {
    return undefined;
  }
}

/** The current session row (the newest), or undefined. */
export async function readCurrentSession(db: DatabaseHandle): Promise<SyncSession | undefined> {
  const rows = await db.select<SyncSession>(
    "SELECT * FROM sessao_usuario ORDER BY data_login DESC, rowid DESC LIMIT 1",
  );
  return rows[0];
}

function realOperatorIdOf(session: SyncSession): string {
  return session.impersonated_by_usuario_id || session.usuario_id;
}

async function sessionEvaluations(db: DatabaseHandle, session: SyncSession): Promise<EvaluationRow[]> {
  const rows = await db.select<EvaluationRow>(
    "SELECT * FROM avaliacoes_locais WHERE corretor_id = ? ORDER BY criado_em DESC, rowid DESC",
    [session.usuario_id],
  );
  const operator = realOperatorIdOf(session);
  return rows.filter(
    (row) =>
      (row.operador_real_id || row.corretor_id) === operator &&
      (!row.servidor_url || row.servidor_url === session.servidor_url),
  );
}

// ---- Pending pause writes, per database handle and pause key ----

const pendingPauseWrites = new WeakMap<DatabaseHandle, Map<string, { operations: SqlOperation[]; ate: number }>>();

function pendingWritesOf(db: DatabaseHandle): Map<string, { operations: SqlOperation[]; ate: number }> {
  let map = pendingPauseWrites.get(db);
  if (!map) {
    map = new Map();
    pendingPauseWrites.set(db, map);
  }
  return map;
}

async function sessionIsLive(db: DatabaseHandle, session: SyncSession, clock: Clock): Promise<boolean> {
  if (Number(session.offline_valido) === 1 || !session.token) return false;
  return Number(session.ttl_expiracao) > (await centralNow(db, clock.agora()));
}

// ---- The queue ----

export async function readSyncQueue(db: DatabaseHandle, clock: Clock = systemClock): Promise<SyncQueueStatus> {
  const session = await readCurrentSession(db);
  if (!session || !session.usuario_id || !session.servidor_url) return { avaliacoes: [], pendentes: 0 };
  const avaliacoes = await sessionEvaluations(db, session);
  const pending = avaliacoes.filter(isPending);
  const sendable = pending.filter((row) => !isContingencyId(row.id_prova_envelope));
  const status: SyncQueueStatus = { avaliacoes, pendentes: pending.length };

  const blockKey = syncBlockKey(session);
  const blockText = await readSetting(db, blockKey);
  const block = readBlock(blockText);
  const pauseKey = syncPauseKey(session.servidor_url);
  const pauseText = sendable.length ? await readSetting(db, pauseKey) : undefined;
  const pause = readPause(pauseText);

  if (block?.motivo === "401") return { ...status, bloqueio: BLOCK_401_TEXT };
  if (block?.motivo === "CONTRATO") return { ...status, bloqueio: CONTRACT_MESSAGE };
  const now = clock.agora();
  let unexpectedUntil = block?.motivo === "HTTP_INESPERADO" ? timeOf(block.ate) : 0;

  if (sendable.length && !(await sessionIsLive(db, session, clock))) return { ...status, bloqueio: OFFLINE_BLOCK_TEXT };

  // A stored wait further ahead than a Retry-After may impose (one written before that limit, or under a clock
  // that was wrong) is read as one hour from now, and stored so: left as it is, every later read would again
  // put it an hour ahead and nothing would ever be sent. Each rewrite only replaces the value just read.
  const repairs: SqlOperation[] = [];
  const capped = now + RETRY_AFTER_CAP_MS;
  const nowIso = iso(now);
  if (pause && pauseText !== undefined && pause.ate > capped) {
    pause.ate = capped;
    repairs.push({
      query: "UPDATE configuracoes_locais SET valor = ?, atualizado_em = ? WHERE chave = ? AND valor = ?",
      bindValues: [JSON.stringify({ ate: iso(capped), falhas: pause.falhas }), nowIso, pauseKey, pauseText],
    });
  }
  if (blockText !== undefined && unexpectedUntil > capped) {
    unexpectedUntil = capped;
    repairs.push({
      query: "UPDATE configuracoes_locais SET valor = ?, atualizado_em = ? WHERE chave = ? AND valor = ?",
      bindValues: [JSON.stringify({ ...JSON.parse(blockText), ate: iso(capped) }), nowIso, blockKey, blockText],
    });
  }
  for (const row of sendable) {
    if (timeOf(row.proxima_tentativa_em) <= capped) continue;
    repairs.push({
      query: "UPDATE avaliacoes_locais SET proxima_tentativa_em = ? WHERE id = ? AND proxima_tentativa_em = ?",
      bindValues: [iso(capped), row.id, row.proxima_tentativa_em],
    });
    row.proxima_tentativa_em = iso(capped);
  }
  if (repairs.length) {
    try {
      await executeTransaction(db, repairs);
    } catch {
      // the values above are read capped all the same; the next read stores them again
    }
  }

  const candidates = [pause?.ate ?? 0, unexpectedUntil];
  if (sendable.length) candidates.push(Math.min(...sendable.map((row) => timeOf(row.proxima_tentativa_em))));
  const pendingWrite = pendingWritesOf(db).get(pauseKey);
  if (pendingWrite) candidates.push(pendingWrite.ate);
  const next = Math.max(...candidates);
  if (next > now) status.proximaTentativaEm = next;
  if (pause) status.falhasNoDestino = pause.falhas;
  if (unexpectedUntil > now) status.bloqueio = unexpectedStatusText(block?.status ?? "");
  return status;
}

// ---- The send body ----

function sendRoute(row: EvaluationRow): SendRoute {
  if (row.origem === "ATENDIMENTO_ESPECIAL") return "salvarAvaliacaoAtendimentoEspecial";
  return row.flg_nota_mant === "S" ? "salvarManterNotasCorrecao" : "salvarRespostasCorrecao";
}

async function justificationId(db: DatabaseHandle, row: EvaluationRow): Promise<string | null> {
  const local = row.id_justificativa_zero;
  if (!local) return null;
  if (!row.cod_evento || !row.cod_disciplina) return local;
  if (Number(row.tentativas) > 0) {
    try {
      const parsed = JSON.parse(local) as unknown;
      if (
        Array.isArray(parsed) &&
        parsed.length === 4 &&
        parsed[0] === row.servidor_url &&
        parsed[1] === row.cod_evento &&
        parsed[2] === row.cod_disciplina &&
        typeof parsed[3] === "string" &&
        parsed[3].trim() !== ""
      ) {
        return parsed[3];
      }
    } catch {
      // a plain local id
    }
  }
  const rows = await db.select<{ id_remoto: string }>(
    "SELECT id_remoto FROM justificativas_evento WHERE justificativa_id = ? AND servidor_url = ? AND cod_evento = ? AND cod_disciplina = ?",
    [local, row.servidor_url, row.cod_evento, row.cod_disciplina],
  );
  if (!rows.length) throw new SendBodyError(JUSTIFICATION_MISSING_TEXT);
  return rows[0].id_remoto;
}

async function assembleBody(db: DatabaseHandle, row: EvaluationRow): Promise<Record<string, unknown>> {
  let respostas: unknown;
  try {
    respostas = row.lista_respostas_json ? JSON.parse(row.lista_respostas_json) : [];
  } catch {
    throw new SendBodyError(INCOMPLETE_QUESTIONS_TEXT);
  }
  if (
    !Array.isArray(respostas) ||
    respostas.length === 0 ||
    !respostas.every(
      (item) =>
        item &&
        typeof item === "object" &&
        !Array.isArray(item) &&
        "id" in item &&
        typeof (item as { resposta?: unknown }).resposta === "number" &&
        Number.isFinite((item as { resposta: number }).resposta),
    )
  ) {
    throw new SendBodyError(INCOMPLETE_QUESTIONS_TEXT);
  }
  const body: Record<string, unknown> = {
    listaRespostas: respostas,
    idProvaEnvelope: row.id_prova_envelope,
    numAvaliador: row.num_avaliador,
  };
  if (row.flg_nota_mant !== "S") body.idJustificativaZero = await justificationId(db, row);
  if (
    Number(row.num_avaliador) === 4 &&
    row.flg_nota_mant !== "S" &&
    row.parecer_revisao &&
    row.parecer_revisao !== ""
  ) {
    body.parecerRevisao = row.parecer_revisao;
  }
  if (row.origem === "ATENDIMENTO_ESPECIAL") {
    const byPedagogue = row.operador_perfil === "Pedagogo" && row.corretor_id === row.pedagoga_id;
    if (!row.atendimento_especial_id || !row.pedagoga_id || (!row.coordenador_id && !byPedagogue)) {
      throw new SendBodyError(SPECIAL_METADATA_TEXT);
    }
    body.origem = row.origem;
    body.atendimentoEspecialId = row.atendimento_especial_id;
    body.parecerPedagogico = row.parecer_pedagogico ?? null;
    if (row.coordenador_id) {
      body.coautoria = { pedagogaId: row.pedagoga_id, coordenadorId: row.coordenador_id };
    } else {
      const first = await db.select<{ id: string }>(
        "SELECT id FROM avaliacoes_locais WHERE atendimento_especial_id = ? AND num_avaliador = 1 ORDER BY criado_em LIMIT 1",
        [row.atendimento_especial_id],
      );
      if (!first.length) throw new SendBodyError(FIRST_OF_PAIR_TEXT);
      body.autoria = "sessao";
      body.conclusaoId = first[0].id;
    }
    body.codEvento = row.cod_evento;
    body.codDisciplina = row.cod_disciplina;
    body.statusAvaliacao = "C";
  }
  return body;
}

/**
 * The frozen send body of an evaluation: the stored one while the row is
 * still pending, else built once and stored by a conditional update. Null
 * means skip the evaluation for this run.
 */
async function frozenBody(db: DatabaseHandle, row: EvaluationRow): Promise<string | null> {
  if (row.corpo_envio_json) {
    const again = await db.select<{ status: string; corpo_envio_json: string | null }>(
      "SELECT status, corpo_envio_json FROM avaliacoes_locais WHERE id = ?",
      [row.id],
    );
    if (!again.length || !isPending(again[0]) || !again[0].corpo_envio_json) return null;
    return again[0].corpo_envio_json;
  }
  const text = JSON.stringify(await assembleBody(db, row));
  const result = await db.execute(
    "UPDATE avaliacoes_locais SET corpo_envio_json = ? WHERE id = ? AND status = ? AND corpo_envio_json IS NULL",
    [text, row.id, row.status],
  );
  return result.rowsAffected === 1 ? text : null;
}

// ---- One attempt ----

type Outcome =
  | { kind: "skip" }
  | { kind: "endRun" }
  | {
      kind: "record";
      resultado: "SINCRONIZADO" | "ERRO" | "CONFLITO" | "QUARENTENA";
      detalhe: string | null;
      receipt?: Receipt;
      block?: Block;
      next?: number;
    };

function replyMessage(json: unknown, status: number): string {
  if (json && typeof json === "object") {
    for (const key of ["message", "mensagem", "error", "erro"]) {
      const v = (json as Record<string, unknown>)[key];
      if (typeof v === "string" && v.trim() !== "") return v;
    }
  }
  return `HTTP ${status}`;
}

async function readJsonBody(response: Response): Promise<unknown> {
  try {
    return JSON.parse(await response.text());
  } catch {
    return undefined;
  }
}

function sameSession(a: SyncSession, b: SyncSession): boolean {
  return (
    a.id === b.id &&
    Number(a.versao ?? 1) === Number(b.versao ?? 1) &&
    a.token === b.token &&
    (a.representacao_id ?? null) === (b.representacao_id ?? null) &&
    a.usuario_id === b.usuario_id &&
    realOperatorIdOf(a) === realOperatorIdOf(b) &&
    a.servidor_url === b.servidor_url
  );
}

interface RunContext {
  db: DatabaseHandle;
  serverUrl: string;
  session: SyncSession;
  clock: Clock;
  pauseKey: string;
  blockKey: string;
  pauseFailures: number;
}

async function attempt(ctx: RunContext, row: EvaluationRow): Promise<Outcome> {
  const { db, clock } = ctx;
  let body: string | null;
  try {
    body = await frozenBody(db, row);
  } catch (error) {
    if (error instanceof SendBodyError) {
      return { kind: "record", resultado: "QUARENTENA", detalhe: error.message };
    }
    throw error;
  }
  if (body === null) return { kind: "skip" };

  const now = await readCurrentSession(db);
  if (!now || !sameSession(now, ctx.session) || !(await sessionIsLive(db, now, clock))) return { kind: "endRun" };

  let realOperator: string | null;
  try {
    realOperator = realOperatorOf(ctx.session);
  } catch {
    return { kind: "record", resultado: "ERRO", detalhe: CONTRACT_MESSAGE, block: { motivo: "CONTRATO" } };
  }

  const failureNumber = Math.max(Number(row.tentativas) + 1, ctx.pauseFailures + 1);
  const retryAt = (headers?: HeaderSource | null) => retryPolicy(failureNumber, clock, headers ?? null);
  const { signal, clear } = timeoutSignal(CENTRAL_TIMEOUT_MS.send);
  let response: Response;
  try {
    response = await centralFetch(centralUrls.send(ctx.serverUrl, sendRoute(row)), {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        Authorization: `Bearer ${ctx.session.token}`,
        "X-Idempotency-Key": row.id,
      },
      body,
      redirect: "manual",
      signal,
    });
  } catch (error) {
    clear();
    const message = error instanceof Error ? error.message : String(error);
    return { kind: "record", resultado: "ERRO", detalhe: message, next: retryAt() };
  }
  let json: unknown;
  try {
    json = await readJsonBody(response);
  } finally {
    clear();
  }
  const status = response.status;
  if (status === 409) return { kind: "record", resultado: "CONFLITO", detalhe: replyMessage(json, status) };
  if ([400, 403, 404, 410, 422].includes(status)) {
    return { kind: "record", resultado: "QUARENTENA", detalhe: replyMessage(json, status) };
  }
  if (status === 401) return { kind: "record", resultado: "ERRO", detalhe: HTTP_401_TEXT, block: { motivo: "401" } };
  if (status === 408 || status === 429 || status >= 500) {
    return { kind: "record", resultado: "ERRO", detalhe: `HTTP ${status}`, next: retryAt(response.headers) };
  }
  if (status < 200 || status > 299) {
    const next = retryAt(response.headers);
    return {
      kind: "record",
      resultado: "ERRO",
      detalhe: `HTTP ${status}`,
      next,
      block: { motivo: "HTTP_INESPERADO", status, ate: iso(next) },
    };
  }
  const receipt = checkReceipt(json, row.id, realOperator);
  if (!receipt) return { kind: "record", resultado: "ERRO", detalhe: CONTRACT_MESSAGE, block: { motivo: "CONTRATO" } };
  return { kind: "record", resultado: "SINCRONIZADO", detalhe: null, receipt };
}

function recordOperations(
  ctx: RunContext,
  row: EvaluationRow,
  outcome: Extract<Outcome, { kind: "record" }>,
  attemptId: string,
  startedAt: number,
): SqlOperation[] {
  const nowIso = iso(ctx.clock.agora());
  const ops: SqlOperation[] = [
    {
      query:
        "INSERT OR IGNORE INTO tentativas_envio (id, avaliacao_id, iniciado_em, resultado, detalhe) " +
        "SELECT ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM avaliacoes_locais WHERE id = ?)",
      bindValues: [attemptId, row.id, iso(startedAt), outcome.resultado, outcome.detalhe, row.id],
    },
    {
      // Absolute values from the row read: a replay of this write never counts twice.
      query:
        "UPDATE avaliacoes_locais SET status = ?, tentativas = ?, proxima_tentativa_em = ?, ultimo_erro = ?, " +
        "recibo_json = ?, sincronizado_em = ? WHERE id = ?",
      bindValues: [
        outcome.resultado === "ERRO" ? "PENDENTE" : outcome.resultado,
        Number(row.tentativas) + 1,
        outcome.next !== undefined ? iso(outcome.next) : null,
        outcome.detalhe,
        outcome.receipt ? JSON.stringify(outcome.receipt) : null,
        outcome.receipt ? outcome.receipt.recebidoEm : null,
        row.id,
      ],
    },
  ];
  if (outcome.block) {
    ops.push({
      query:
        "INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES (?, ?, ?) " +
        "ON CONFLICT(chave) DO UPDATE SET valor = excluded.valor, atualizado_em = excluded.atualizado_em",
      bindValues: [ctx.blockKey, JSON.stringify(outcome.block), nowIso],
    });
  }
  if (outcome.next !== undefined) {
    ops.push({
      query:
        "INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES (?, ?, ?) " +
        "ON CONFLICT(chave) DO UPDATE SET valor = excluded.valor, atualizado_em = excluded.atualizado_em",
      bindValues: [ctx.pauseKey, JSON.stringify({ ate: iso(outcome.next), falhas: ctx.pauseFailures + 1 }), nowIso],
    });
  }
  if (outcome.resultado === "SINCRONIZADO" && ctx.pauseFailures > 0) {
    ops.push({ query: "DELETE FROM configuracoes_locais WHERE chave = ?", bindValues: [ctx.pauseKey] });
  }
  return ops;
}

async function recordAttempt(
  ctx: RunContext,
  row: EvaluationRow,
  outcome: Extract<Outcome, { kind: "record" }>,
  startedAt: number,
): Promise<boolean> {
  const attemptId = crypto.randomUUID();
  const operations = recordOperations(ctx, row, outcome, attemptId, startedAt);
  const keptReview = outcome.resultado === "CONFLITO" && Number(row.num_avaliador) === 4 && row.flg_nota_mant === "S";
  if (keptReview) {
    const exists = await ctx.db.select<{ id: string }>("SELECT id FROM avaliacoes_locais WHERE id = ?", [row.id]);
    if (!exists.length) return false;
    // The review's cached context is cleared only when the evaluation's update changed a row.
    operations.push({
      query:
        "UPDATE provas_cache SET contexto_banca_json = NULL WHERE dono_usuario_id = ? AND servidor_url = ? " +
        "AND disciplina_id = ? AND id_prova_envelope = ? AND num_avaliador = 4 AND changes() > 0",
      bindValues: [row.corretor_id, row.servidor_url, row.disciplina_id, row.id_prova_envelope],
    });
    await runWithDistributionLock(ctx.db, operations);
    return true;
  }
  const pending = outcome.next !== undefined ? pendingWritesOf(ctx.db) : undefined;
  pending?.set(ctx.pauseKey, { operations, ate: outcome.next! });
  await executeTransaction(ctx.db, operations);
  pending?.delete(ctx.pauseKey);
  if (outcome.resultado === "SINCRONIZADO") ctx.pauseFailures = 0;
  return true;
}

// ---- A run ----

/** A re-grade pair's receipt: a real time and, in a representation, the real operator and its representation. */
function pairReceiptValid(receipt: Receipt, realOperator: string | null, representacaoId: string | null): boolean {
  if (!isValidReceiptTime(receipt.recebidoEm)) return false;
  if (realOperator === null) return true;
  const operator = receipt.operadorRealId;
  const named = typeof operator === "number" || typeof operator === "string" ? String(operator) : "";
  return (named === realOperator || `usr-${named}` === realOperator) && receipt.representacaoId === representacaoId;
}

let running = false;

/** Whether a run is under way in this page. */
export function isSyncRunning(): boolean {
  return running;
}

function legacy(row: EvaluationRow): boolean {
  const evaluator = Number(row.num_avaliador);
  return (
    !isUuidV4(row.id) || !row.servidor_url || !row.id_prova_envelope || !(Number.isInteger(evaluator) && evaluator >= 1)
  );
}

export async function runSync(
  db: DatabaseHandle,
  serverUrl: string,
  manual = false,
  clock: Clock = systemClock,
): Promise<void> {
  void manual;
  if (running) return;
  const release = registerBusyOperation("sync");
  running = true;
  try {
    const pauseKey = syncPauseKey(serverUrl);
    const leftover = pendingWritesOf(db).get(pauseKey);
    if (leftover) {
      await executeTransaction(db, leftover.operations);
      pendingWritesOf(db).delete(pauseKey);
    }

    const session = await readCurrentSession(db);
    if (!session || session.servidor_url !== serverUrl || !(await sessionIsLive(db, session, clock))) return;
    const queue = await readSyncQueue(db, clock);
    if (queue.bloqueio !== undefined || queue.proximaTentativaEm !== undefined) return;

    const ctx: RunContext = {
      db,
      serverUrl,
      session,
      clock,
      pauseKey,
      blockKey: syncBlockKey(session),
      pauseFailures: queue.falhasNoDestino ?? 0,
    };
    const pairsSent = new Set<string>();
    let ordered = [...queue.avaliacoes].reverse();
    if (ctx.pauseFailures >= 2) {
      ordered = ordered
        .map((row, index) => ({ row, index }))
        .sort((a, b) => Number(a.row.tentativas) - Number(b.row.tentativas) || a.index - b.index)
        .map(({ row }) => row);
    }

    for (const row of ordered) {
      if (isContingencyId(row.id_prova_envelope) || !isPending(row)) continue;
      if (legacy(row)) {
        if (row.status !== "QUARENTENA") {
          await executeTransaction(db, [
            {
              query:
                "UPDATE avaliacoes_locais SET status = 'QUARENTENA', ultimo_erro = ?, proxima_tentativa_em = NULL WHERE id = ?",
              bindValues: [LEGACY_TEXT, row.id],
            },
          ]);
          notifyExamsUpdated();
        }
        continue;
      }
      if (row.servidor_url !== serverUrl) continue;
      if (timeOf(row.proxima_tentativa_em) > clock.agora()) continue;
      if (row.origem === "ATENDIMENTO_ESPECIAL") {
        const pairs = await db.select<Record<string, unknown>>(
          "SELECT * FROM recorrecoes_especiais WHERE avaliacao1_id = ? OR avaliacao2_id = ?",
          [row.id, row.id],
        );
        if (pairs.length > 0) {
          const pair = pairs[0];
          const key = String(pair.conclusao_id);
          if (pairsSent.has(key)) continue;
          pairsSent.add(key);
          const realOperator = realOperatorOf(session);
          const stop = await sendRegradePair(db, session as unknown as SessionRow, pair, clock, {
            chavePausa: pauseKey,
            chaveBloqueio: ctx.blockKey,
            falhasDestino: ctx.pauseFailures,
            validarRecibo: (receipt) => pairReceiptValid(receipt, realOperator, session.representacao_id),
          });
          if (stop) break;
          continue;
        }
        // a first conclusion's evaluations wait until their withdrawal is published
        if (!(await confirmPublication(db, session as unknown as SessionRow, row))) continue;
      }

      const startedAt = clock.agora();
      const outcome = await attempt(ctx, row);
      if (outcome.kind === "skip") continue;
      if (outcome.kind === "endRun") return;
      const recorded = await recordAttempt(ctx, row, outcome, startedAt);
      if (!recorded) continue;
      notifyExamsUpdated();
      const retryable = outcome.resultado === "ERRO" && !outcome.block;
      if (retryable || outcome.block) break;
    }
    await publishWithdrawals(db, session as unknown as SessionRow);
  } catch (error) {
    if (error instanceof ContractError) throw new Error(CONTRACT_MESSAGE, { cause: error });
    throw error;
  } finally {
    running = false;
    release();
  }
}
