// The exchange with the central special-attention queue: publishing this
// station's withdrawals, confirming a publication before a special
// evaluation is sent (never throws), re-checking one exam before it opens,
// and refreshing the local queue from the central one. Every transaction
// starts with the session guard (and, for central items, the distribution
// version right behind it); a failing item never stops the others, and the
// closing transaction of a refresh always runs.
import {
  DISTRIBUTION_CONTROL_MISSING,
  DISTRIBUTION_COUNTER_ID,
  distributionVersionGuard,
  readDistributionVersion,
} from "../../database/distributionLock";
import { executeTransaction } from "../../database/transaction";
import type { DatabaseHandle, SqlOperation, SqlValue } from "../../database/types";
import { DISTRIBUTION_MANAGER_ROLES, hasRole } from "../auth/roles";
import { apiBase, readJson } from "../central/api";
import { CLOCK_REFERENCE_KEY, centralNow, centralTimeFrom } from "../central/clock";
import { centralFetch, timeoutSignal } from "../central/transport";
import { normalizeModality, normalizeQuestions, questionRecord, zeroJustificationOps } from "../exams/ExamCache";
import type { SessionRow } from "../grading/records";
import {
  CONCLUDED_STATUS,
  WITHDRAWN_STATUS,
  dominantModality,
  isLinkedToDiscipline,
  recountEnvelopeOperations,
  checkSessionRow,
  checkSessionUser,
  sessionGuardOperation,
  type Row,
} from "./domain";

export const QUEUE_MSG = {
  online: "Sessão online necessária para atualizar a fila central.",
  timeout: "A central excedeu o tempo de resposta ao consultar a fila.",
  unreachable: "Conexão com a fila central indisponível.",
  refused: "Acesso ao atendimento recusado pela central.",
  conflict: "Desmembramento em conflito. Solicite conciliação à coordenação.",
  identity: "Identidade divergente na confirmação da central.",
  noMessage: "Central indisponível.",
  invalidList: "Lista de atendimentos inválida.",
  unavailable: "Atendimento indisponível para uma nova correção.",
  incomplete: "Identificação da prova especial incompleta.",
  invalidItem: "Atendimento inválido.",
} as const;

export const unavailableStatus = (status: number) => `Fila central indisponível (HTTP ${status}).`;

/** The queue could not be reached, or answered 5xx or 429: transient. */
export class SpecialQueueUnavailableError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "SpecialQueueUnavailableError";
  }
}

/** The queue answered 409. */
export class SpecialQueueConflictError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "SpecialQueueConflictError";
  }
}

const QUEUE_TIMEOUT_MS = 8_000;
const text = (v: unknown): string => (v === null || v === undefined ? "" : String(v));
const isObject = (v: unknown): v is Row => !!v && typeof v === "object" && !Array.isArray(v);
const nullable = (v: unknown): SqlValue => (v === undefined ? null : (v as SqlValue));

/** The session's server less one trailing "/" and a trailing "/v1", plus the queue path and suffix. */
export function specialQueueUrl(server: string, suffix = ""): string {
  return `${apiBase(server)}/atendimentos-especiais${suffix}`;
}

// The latest session, the clock reference and the session user's standing,
// as columns that may join any one-row read: a check of the session costs no
// round trip of its own when it rides on the read that precedes a write.
const SESSION_CHECK_COLUMNS = `s.rowid AS sessao_linha__, s.id AS sessao_id__, s.usuario_id AS sessao_usuario__,
       s.token AS sessao_token__, s.perfil AS sessao_perfil__, s.ttl_expiracao AS sessao_ttl__,
       s.offline_valido AS sessao_offline__, s.servidor_url AS sessao_servidor__, s.versao AS sessao_versao__,
       EXISTS (SELECT 1 FROM configuracoes_locais WHERE chave = '${CLOCK_REFERENCE_KEY}') AS relogio_existe__,
       (SELECT valor FROM configuracoes_locais WHERE chave = '${CLOCK_REFERENCE_KEY}') AS relogio_valor__,
       u.rowid AS usuario_linha__, u.ativo AS usuario_ativo__, u.servidor_url AS usuario_servidor__,
       u.perfil AS usuario_perfil__, u.autorizacao_offline_ate AS usuario_offline_ate__`;
const SESSION_CHECK_JOINS = `LEFT JOIN (SELECT * FROM sessao_usuario ORDER BY data_login DESC LIMIT 1) s ON 1
  LEFT JOIN usuarios u ON u.id = s.usuario_id`;
const SESSION_CHECK_QUERY = `SELECT ${SESSION_CHECK_COLUMNS} FROM (SELECT 1) ${SESSION_CHECK_JOINS}`;

const present = (v: unknown) => v !== null && v !== undefined;

/** The session check of `requireOnlineSession` on the columns above. */
function checkOnlineSession(read: Row | undefined, session: SessionRow): void {
  let current: SessionRow;
  try {
    if (!read || !present(read.sessao_linha__)) throw new Error(QUEUE_MSG.online);
    const now = centralTimeFrom(Number(read.relogio_existe__) === 1 ? { valor: read.relogio_valor__ } : undefined);
    current = {
      id: read.sessao_id__,
      usuario_id: read.sessao_usuario__,
      token: read.sessao_token__,
      perfil: read.sessao_perfil__,
      ttl_expiracao: read.sessao_ttl__,
      offline_valido: read.sessao_offline__,
      servidor_url: read.sessao_servidor__,
      versao: read.sessao_versao__,
    } as unknown as SessionRow;
    checkSessionRow(current, now, false);
    const usuario = present(read.usuario_linha__)
      ? {
          ativo: read.usuario_ativo__,
          servidor_url: read.usuario_servidor__,
          perfil: read.usuario_perfil__,
          autorizacao_offline_ate: read.usuario_offline_ate__,
        }
      : undefined;
    checkSessionUser(current, usuario, now, false);
  } catch {
    throw new Error(QUEUE_MSG.online);
  }
  if (
    current.id !== session.id ||
    current.versao !== session.versao ||
    current.token !== session.token ||
    current.servidor_url !== session.servidor_url ||
    current.usuario_id !== session.usuario_id ||
    Number(current.offline_valido) !== 0 ||
    !current.token
  ) {
    throw new Error(QUEUE_MSG.online);
  }
}

/** The current session must be this very online session. */
export async function requireOnlineSession(db: DatabaseHandle, session: SessionRow): Promise<void> {
  let read: Row | undefined;
  try {
    read = (await db.select<Row>(SESSION_CHECK_QUERY))[0];
  } catch {
    throw new Error(QUEUE_MSG.online);
  }
  checkOnlineSession(read, session);
}

/** One request to the central queue, with the outcome table of the queue. */
export async function specialQueueRequest(
  db: DatabaseHandle,
  session: SessionRow,
  suffix: string,
  body?: unknown,
  signal?: AbortSignal,
): Promise<unknown> {
  await requireOnlineSession(db, session);
  const timer = timeoutSignal(QUEUE_TIMEOUT_MS, signal);
  let timedOut = false;
  timer.signal.addEventListener("abort", () => {
    timedOut = !signal?.aborted;
  });
  let response: Response;
  try {
    const headers: Record<string, string> = { Accept: "application/json", Authorization: `Bearer ${session.token}` };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    response = await centralFetch(specialQueueUrl(text(session.servidor_url), suffix), {
      method: body !== undefined ? "POST" : "GET",
      headers,
      body: body !== undefined ? JSON.stringify(body) : undefined,
      cache: "no-store",
      redirect: "error",
      signal: timer.signal,
    });
  } catch {
    timer.clear();
    if (signal?.aborted) throw signal.reason;
    throw new SpecialQueueUnavailableError(timedOut ? QUEUE_MSG.timeout : QUEUE_MSG.unreachable);
  }
  let reply: unknown;
  try {
    reply = await readJson(response);
  } catch {
    if (signal?.aborted) throw signal.reason;
    throw new SpecialQueueUnavailableError(timedOut ? QUEUE_MSG.timeout : QUEUE_MSG.unreachable);
  } finally {
    timer.clear();
  }
  const status = response.status;
  if (status >= 500 || status === 429) throw new SpecialQueueUnavailableError(unavailableStatus(status));
  if (status === 401 || status === 403) throw new Error(QUEUE_MSG.refused);
  if (status === 409) throw new SpecialQueueConflictError(QUEUE_MSG.conflict);
  if (status < 200 || status > 299) throw new Error(unavailableStatus(status));
  return reply;
}

/** The session guard, then the operations, as one transaction, after the online check. */
export async function runSpecialQueueTransaction(
  db: DatabaseHandle,
  session: SessionRow,
  operations: SqlOperation[],
  signal?: AbortSignal,
): Promise<void> {
  await requireOnlineSession(db, session);
  await executeTransaction(db, [sessionGuardOperation(session), ...operations], signal ? { signal } : undefined);
}

/** `runSpecialQueueTransaction` with the online check made on session columns the caller read last. */
async function runCheckedQueueTransaction(
  db: DatabaseHandle,
  session: SessionRow,
  read: Row | undefined,
  operations: SqlOperation[],
  signal?: AbortSignal,
): Promise<void> {
  checkOnlineSession(read, session);
  await executeTransaction(db, [sessionGuardOperation(session), ...operations], signal ? { signal } : undefined);
}

export function markPublishedOperation(id: string): SqlOperation {
  return {
    query: "UPDATE atendimento_especial_provas SET publicado_em = ?, publicacao_erro = NULL WHERE id = ?",
    bindValues: [new Date().toISOString(), id],
    expectedRowsAffected: 1,
  };
}

export function availabilityOperation(id: string, flag: boolean): SqlOperation {
  return {
    query: "UPDATE atendimento_especial_provas SET disponivel_central = ? WHERE id = ?",
    bindValues: [flag ? 1 : 0, id],
  };
}

export function centralItemMetadata(item: Row, fallback: string | null = null) {
  const name = typeof item.nomeDisciplina === "string" ? item.nomeDisciplina.trim() : "";
  return {
    nome_disciplina: name === "" ? null : name,
    cod_avaliacao: item.codAvaliacao === undefined || item.codAvaliacao === null ? null : Number(item.codAvaliacao),
    modalidade: normalizeModality(item.modalidadeCorrecao) ?? fallback,
  };
}

export function metadataOperation(row: Row, item: Row, onlyPending = false): SqlOperation {
  const m = centralItemMetadata(item);
  return {
    query:
      "UPDATE atendimento_especial_provas SET nome_disciplina = COALESCE(?, nome_disciplina), cod_avaliacao = COALESCE(?, cod_avaliacao), modalidade = COALESCE(?, modalidade) WHERE id = ?" +
      (onlyPending ? " AND status = 'DESMEMBRADA_ESPECIAL'" : ""),
    bindValues: [m.nome_disciplina, m.cod_avaliacao, m.modalidade, text(row.id)],
  };
}

/**
 * `markPublishedOperation`, `availabilityOperation` and `metadataOperation`
 * of one row as a single statement (they change distinct columns of the same
 * row: the effect and the row-count check are those of the three in turn),
 * with further changes of the row and conditions on it when given.
 */
function publishedRowOperation(
  row: Row,
  item: Row,
  available: boolean,
  more?: { sets: string; values: SqlValue[]; where: string; whereValues: SqlValue[] },
): SqlOperation {
  const m = centralItemMetadata(item);
  return {
    query:
      "UPDATE atendimento_especial_provas SET publicado_em = ?, publicacao_erro = NULL, disponivel_central = ?, " +
      "nome_disciplina = COALESCE(?, nome_disciplina), cod_avaliacao = COALESCE(?, cod_avaliacao), " +
      "modalidade = COALESCE(?, modalidade)" +
      (more ? `, ${more.sets}` : "") +
      " WHERE id = ?" +
      (more ? ` AND ${more.where}` : ""),
    bindValues: [
      new Date().toISOString(),
      available ? 1 : 0,
      m.nome_disciplina,
      m.cod_avaliacao,
      m.modalidade,
      ...(more?.values ?? []),
      text(row.id),
      ...(more?.whereValues ?? []),
    ],
    expectedRowsAffected: 1,
  };
}

/** Leading zeros removed only when a digit 1-9 follows ("000" stays "000"). */
export function withoutLeadingZeros(id: string): string {
  return id.replace(/^0+(?=[1-9])/, "");
}

export function matchesCentralIdentity(row: Row, item: unknown): boolean {
  return (
    isObject(item) &&
    typeof item.atendimentoEspecialId === "string" &&
    item.atendimentoEspecialId.toLowerCase() === text(row.id).toLowerCase() &&
    text(item.idProvaEnvelope) === withoutLeadingZeros(text(row.id_prova_envelope)) &&
    text(item.codEvento) === text(row.cod_evento) &&
    text(item.codDisciplina) === text(row.cod_disciplina)
  );
}

const messageOf = (error: unknown): string => {
  const m = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return m === "" ? QUEUE_MSG.noMessage : m;
};

/** Publishes this author's unpublished withdrawals (same representation only). */
export async function publishWithdrawals(db: DatabaseHandle, session: SessionRow): Promise<void> {
  if (!hasRole(session.perfil, DISTRIBUTION_MANAGER_ROLES)) return;
  if (Number(session.offline_valido) !== 0 || !session.token) return;
  if (!(Number(session.ttl_expiracao) > (await centralNow(db)))) return;
  const rows = await db.select<Row>(
    "SELECT p.*, l.motivo, l.impersonated_by FROM atendimento_especial_provas p JOIN log_overrides_distribuicao l ON l.atendimento_id = p.id WHERE p.publicado_em IS NULL AND p.conflito_publicacao = 0 AND p.servidor_url = ? AND l.autor_id = ?",
    [session.servidor_url, session.usuario_id],
  );
  const mine = rows.filter((r) => (r.impersonated_by ?? null) === (session.impersonated_by_usuario_id ?? null));
  for (const row of mine) {
    try {
      const reply = await specialQueueRequest(db, session, "", {
        atendimentoEspecialId: row.id,
        idProvaEnvelope: row.id_prova_envelope,
        codEvento: row.cod_evento,
        codDisciplina: row.cod_disciplina,
        tipoAtendimento: row.tipo_atendimento,
        motivo: row.motivo,
      });
      if (!matchesCentralIdentity(row, reply)) throw new Error(QUEUE_MSG.identity);
      await runSpecialQueueTransaction(db, session, [markPublishedOperation(text(row.id))]);
    } catch (error) {
      const conflict = error instanceof SpecialQueueConflictError;
      await runSpecialQueueTransaction(db, session, [
        {
          query:
            "UPDATE atendimento_especial_provas SET publicacao_erro = ?, conflito_publicacao = ? WHERE id = ? AND publicado_em IS NULL",
          bindValues: [messageOf(error), conflict ? 1 : 0, text(row.id)],
        },
      ]);
      if (!conflict) return;
    }
  }
}

/** Whether the exam of a special evaluation is published centrally; never throws. */
export interface SpecialEvaluationRef {
  atendimento_especial_id?: unknown;
  id_prova_envelope?: unknown;
  cod_evento?: unknown;
  cod_disciplina?: unknown;
  coordenador_id?: unknown;
}

export async function confirmPublication(
  db: DatabaseHandle,
  session: SessionRow,
  evaluation: SpecialEvaluationRef,
): Promise<boolean> {
  try {
    const rows = await db.select<Row>("SELECT * FROM atendimento_especial_provas WHERE id = ?", [
      text(evaluation.atendimento_especial_id),
    ]);
    const row = rows[0];
    if (
      !row ||
      row.servidor_url !== session.servidor_url ||
      text(row.id_prova_envelope) !== text(evaluation.id_prova_envelope) ||
      text(row.cod_evento) !== text(evaluation.cod_evento) ||
      text(row.cod_disciplina) !== text(evaluation.cod_disciplina) ||
      Number(row.conflito_publicacao) === 1
    ) {
      return false;
    }
    if (row.publicado_em) return true;
    if (!evaluation.coordenador_id) return false;
    const reply = await specialQueueRequest(db, session, `?atendimentoEspecialId=${encodeURIComponent(text(row.id))}`);
    const list = isObject(reply) && Array.isArray(reply.atendimentos) ? reply.atendimentos : null;
    if (!list || !list.some((item) => matchesCentralIdentity(row, item))) return false;
    await runSpecialQueueTransaction(db, session, [markPublishedOperation(text(row.id))]);
    return true;
  } catch {
    return false;
  }
}

/** Re-checks one published exam before the assisted session opens it. */
export async function refreshSpecialAvailability(db: DatabaseHandle, id: string, session: SessionRow): Promise<void> {
  const rows = await db.select<Row>("SELECT * FROM atendimento_especial_provas WHERE id = ?", [id]);
  const row = rows[0];
  if (!row || !row.publicado_em || row.status === CONCLUDED_STATUS) return;
  if (Number(session.offline_valido) !== 0 || !session.token) return;
  let reply: unknown;
  try {
    reply = await specialQueueRequest(db, session, `?atendimentoEspecialId=${encodeURIComponent(id)}`);
  } catch (error) {
    if (error instanceof SpecialQueueUnavailableError) return;
    throw error;
  }
  if (!isObject(reply) || !Array.isArray(reply.atendimentos)) throw new Error(QUEUE_MSG.invalidList);
  const item = (reply.atendimentos as unknown[]).find(
    (i) => matchesCentralIdentity(row, i) && (i as Row).iniciado === false,
  ) as Row | undefined;
  const operations: SqlOperation[] = [
    {
      query:
        "UPDATE atendimento_especial_provas SET disponivel_central = ? WHERE id = ? AND status = 'DESMEMBRADA_ESPECIAL'",
      bindValues: [item ? 1 : 0, id],
    },
  ];
  if (item) operations.push(metadataOperation(row, item, true));
  await runSpecialQueueTransaction(db, session, operations);
  const after = await db.select<Row>("SELECT * FROM atendimento_especial_provas WHERE id = ?", [id]);
  if (!after[0] || Number(after[0].disponivel_central) === 0) throw new Error(QUEUE_MSG.unavailable);
}

const isWholeNumber = (v: unknown) =>
  (typeof v === "number" && Number.isInteger(v)) || (typeof v === "string" && /^[0-9]+$/.test(v));
const nonEmptyText = (v: unknown) => (typeof v === "string" || typeof v === "number") && String(v) !== "";

/** The special-attention row's columns out of the combined read. */
function localRow(read: Row): Row {
  const row: Row = {};
  for (const [k, v] of Object.entries(read)) if (!k.endsWith("__")) row[k] = v;
  return row;
}

/** Applies one item of the central queue to the local rows, in one transaction. */
export async function applyCentralItem(
  db: DatabaseHandle,
  session: SessionRow,
  item: Row,
  signal?: AbortSignal,
): Promise<void> {
  const valid =
    isObject(item) &&
    typeof item.atendimentoEspecialId === "string" &&
    item.atendimentoEspecialId !== "" &&
    ["idProvaEnvelope", "idDisciplina", "codDisciplina", "codEvento", "tipoAtendimento"].every((k) =>
      nonEmptyText(item[k]),
    ) &&
    isWholeNumber(item.numPosicao) &&
    Number(item.numPosicao) >= 1 &&
    isWholeNumber(item.numEnvelope);
  if (!valid) {
    await readDistributionVersion(db);
    throw new Error(QUEUE_MSG.incomplete);
  }
  const server = text(session.servidor_url);
  const event = text(item.codEvento);
  const code = text(item.codDisciplina);
  const itemId = String(item.atendimentoEspecialId).toLowerCase();
  // The distribution version, the local row of this exam (the columns the
  // decisions below use) and the session check's columns, read together. The row matches on the central id without
  // leading zeros; a stored id that does is either the item's id so trimmed
  // or begins with a zero, which lets the lookup use the exam's unique index
  // instead of a scan (the "+" keeps the sort from choosing the scan).
  const found = await db.select<Row>(
    `SELECT c.versao AS versao_distribuicao__, ${SESSION_CHECK_COLUMNS},
            EXISTS (SELECT 1 FROM justificativas_evento j
                     WHERE j.servidor_url = ? AND j.cod_evento = ? AND j.cod_disciplina = ?) AS justificativas__,
            a.rowid AS linha__, a.id, a.status, a.concluido_em, a.disciplina_id, a.conflito_publicacao,
            a.id_prova_envelope, a.cod_evento, a.cod_disciplina
       FROM controle_distribuicao c
       ${SESSION_CHECK_JOINS}
       LEFT JOIN atendimento_especial_provas a
         ON a.servidor_url = ? AND a.cod_evento = ? AND a.cod_disciplina = ?
        AND ltrim(a.id_prova_envelope, '0') = ltrim(?, '0')
        AND (a.id_prova_envelope = ltrim(?, '0') OR a.id_prova_envelope GLOB '0*')
      WHERE c.id = ?
      ORDER BY +a.id_prova_envelope`,
    [
      server,
      event,
      code,
      server,
      event,
      code,
      text(item.idProvaEnvelope),
      text(item.idProvaEnvelope),
      DISTRIBUTION_COUNTER_ID,
    ],
  );
  if (found.length === 0) throw new Error(DISTRIBUTION_CONTROL_MISSING);
  const version = Number(found[0].versao_distribuicao__);
  // Until another read, the session check rides on the read above; after one
  // it reads the session again right before the transaction.
  let checked: Row | undefined = found[0];
  const select = <T = Row>(query: string, values: SqlValue[]) => {
    checked = undefined;
    return db.select<T>(query, values);
  };
  const run = (operations: SqlOperation[]) => {
    const all = [distributionVersionGuard(version, true), ...operations];
    return checked
      ? runCheckedQueueTransaction(db, session, checked, all, signal)
      : runSpecialQueueTransaction(db, session, all, signal);
  };
  const row: Row | undefined = present(found[0].linha__) ? localRow(found[0]) : undefined;
  if (row && Number(row.conflito_publicacao) === 1) return;
  if (row && !matchesCentralIdentity(row, item)) {
    await run([
      {
        query: "UPDATE atendimento_especial_provas SET conflito_publicacao = 1, publicacao_erro = ? WHERE id = ?",
        bindValues: [
          `Outra publicação central (${itemId}) para esta prova. Solicite conciliação à coordenação.`,
          text(row.id),
        ],
      },
    ]);
    return;
  }
  const concluded = item.concluida === true;
  const reopen = !!row && row.status === CONCLUDED_STATUS && !row.concluido_em && item.concluida === false;
  const gradable = !concluded && item.iniciado === false && (!row || row.status !== CONCLUDED_STATUS || reopen);
  const operations: SqlOperation[] = [];
  if (row) {
    if (!gradable) {
      operations.push(publishedRowOperation(row, item, concluded));
      if (concluded && row.status !== CONCLUDED_STATUS) {
        operations.push({
          query: "UPDATE atendimento_especial_provas SET status = 'CONCLUIDA' WHERE id = ?",
          bindValues: [text(row.id)],
        });
      }
      await run(operations);
      return;
    }
  } else if (!gradable && !concluded) return;

  const synthetic = JSON.stringify([server, event, code]);
  let subjectId = row ? text(row.disciplina_id) : "";
  // the matched envelope serves a row still without a subject, and a new row
  let envelope: Row | undefined;
  if (!row || subjectId === "") {
    const envelopes = await select<Row>(
      "SELECT * FROM envelopes WHERE servidor_url = ? AND cod_evento = ? AND cod_disciplina = ? AND num_envelope = ?",
      [server, event, code, Number(item.numEnvelope)],
    );
    envelope = envelopes.length === 1 ? envelopes[0] : undefined;
  }
  if (subjectId === "" && envelope) subjectId = text(envelope.disciplina_id);
  if (subjectId === "") {
    const bySynthetic = await select<Row>("SELECT id FROM disciplinas WHERE codigo = ?", [synthetic]);
    subjectId = bySynthetic[0]
      ? text(bySynthetic[0].id)
      : JSON.stringify([server, event, code, text(item.idDisciplina)]);
  }
  const questions = concluded ? [] : normalizeQuestions(item).map((q) => questionRecord(q, subjectId));
  if (!row || reopen) {
    const name =
      typeof item.nomeDisciplina === "string" && item.nomeDisciplina.trim() !== "" ? item.nomeDisciplina.trim() : code;
    operations.push({
      query:
        "INSERT INTO disciplinas (id, codigo, nome, total_questoes, ativa, cod_disciplina) VALUES (?, ?, ?, ?, 1, ?) ON CONFLICT(id) DO UPDATE SET total_questoes = CASE WHEN disciplinas.total_questoes = 0 THEN excluded.total_questoes ELSE disciplinas.total_questoes END",
      bindValues: [subjectId, synthetic, name, questions.length, /^[0-9]+$/.test(code) ? Number(code) : null],
    });
  }
  if (!concluded) {
    const list = item.listaJustificativasZeroInicial;
    const justifications = zeroJustificationOps(list, server, event, code);
    // an empty list only clears the event's links: nothing to send when it had none
    const hasEntries = Array.isArray(list) && list.length > 0;
    if (hasEntries || Number(found[0].justificativas__) === 1) operations.push(...justifications);
  }
  if (row) {
    // published, available and described as the item says, and made gradable
    // again as long as it still has the status read and was not concluded here
    // (a row already gradable keeps its status as it is: the condition holds it)
    const reopens = row.status !== WITHDRAWN_STATUS ? "status = 'DESMEMBRADA_ESPECIAL', " : "";
    operations.unshift(
      publishedRowOperation(row, item, true, {
        sets: `${reopens}questoes_json = ?, caminho_documento = ?, observacoes = ?`,
        values: [JSON.stringify(questions), nullable(item.caminhoExibicaoProva), nullable(item.observacoes)],
        where: "status = ? AND concluido_em IS NULL",
        whereValues: [text(row.status)],
      }),
    );
  } else {
    let position: Row | undefined;
    if (envelope) {
      const positions = await select<Row>("SELECT * FROM provas_envelope WHERE envelope_id = ? AND num_posicao = ?", [
        text(envelope.id),
        Number(item.numPosicao),
      ]);
      const only = positions.length === 1 ? positions[0] : undefined;
      if (
        only &&
        Number(only.presente) === 1 &&
        (only.id_prova_envelope === null ||
          only.id_prova_envelope === "" ||
          text(only.id_prova_envelope) === text(item.idProvaEnvelope))
      ) {
        position = only;
      }
    }
    const copies = await select<Row>(
      "SELECT * FROM provas_cache WHERE servidor_url = ? AND cod_evento = ? AND cod_disciplina = ? AND id_prova_envelope = ?",
      [server, event, code, text(item.idProvaEnvelope)],
    );
    const meta = centralItemMetadata(item, dominantModality(copies));
    const newRow: Row = {
      id: itemId,
      servidor_url: server,
      cod_evento: event,
      cod_disciplina: code,
      nome_disciplina: meta.nome_disciplina,
      cod_avaliacao: meta.cod_avaliacao,
      modalidade: meta.modalidade,
      disciplina_id: subjectId,
      id_prova_envelope: text(item.idProvaEnvelope),
      prova_envelope_id: position ? text(position.id) : null,
      envelope_id: position ? text(envelope?.id) : null,
      num_envelope: Number(item.numEnvelope),
      num_posicao: Number(item.numPosicao),
      tipo_atendimento: text(item.tipoAtendimento),
      status: concluded ? CONCLUDED_STATUS : WITHDRAWN_STATUS,
      questoes_json: concluded ? "[]" : JSON.stringify(questions),
      documento_fixture: "",
      caminho_documento: nullable(item.caminhoExibicaoProva),
      tipo_documento: null,
      observacoes: nullable(item.observacoes),
      criado_em: nullable(item.criadoEm),
      publicado_em: new Date().toISOString(),
    };
    const columns = Object.keys(newRow);
    operations.push({
      query: `INSERT INTO atendimento_especial_provas (${columns.join(", ")}) VALUES (${columns.map(() => "?").join(", ")})`,
      bindValues: columns.map((c) => nullable(newRow[c])),
    });
    operations.push(...(await recountEnvelopeOperations(db, newRow, copies, envelope)));
  }
  await run(operations);
}

/** Refreshes the local queue from the central one; a warning text when items failed, else null. */
export async function refreshSpecialQueue(
  db: DatabaseHandle,
  session: SessionRow,
  signal?: AbortSignal,
): Promise<string | null> {
  const local = await db.select<Row>("SELECT * FROM atendimento_especial_provas WHERE servidor_url = ?", [
    session.servidor_url,
  ]);
  const reply = await specialQueueRequest(db, session, "?incluirConcluidas=1", undefined, signal);
  if (!isObject(reply) || !Array.isArray(reply.atendimentos)) throw new Error(QUEUE_MSG.invalidList);
  const seen = new Set<string>();
  const failures: string[] = [];
  for (const item of reply.atendimentos as Row[]) {
    if (signal?.aborted) throw signal.reason;
    try {
      await applyCentralItem(db, session, item, signal);
      if (isObject(item) && typeof item.atendimentoEspecialId === "string") {
        seen.add(item.atendimentoEspecialId.toLowerCase());
      }
    } catch (error) {
      if (signal?.aborted) throw signal.reason;
      if (isObject(item) && typeof item.atendimentoEspecialId === "string") {
        const id = item.atendimentoEspecialId.toLowerCase();
        const named = local.find((r) => text(r.id).toLowerCase() === id);
        if (
          named &&
          named.status === WITHDRAWN_STATUS &&
          item.iniciado === false &&
          matchesCentralIdentity(named, item)
        ) {
          seen.add(id);
        }
      }
      const m = error instanceof Error ? error.message : typeof error === "string" ? error : "";
      failures.push(m === "" ? QUEUE_MSG.invalidItem : m);
    }
  }
  const everyone = session.perfil === "Pedagogo" || session.perfil === "Administrador";
  const operations: SqlOperation[] = [];
  for (const row of local) {
    if (!row.publicado_em || Number(row.disponivel_central) === 0 || seen.has(text(row.id).toLowerCase())) continue;
    if (!everyone && !(await isLinkedToDiscipline(db, session.usuario_id, row))) continue;
    operations.push(availabilityOperation(text(row.id), false));
  }
  await runSpecialQueueTransaction(db, session, operations, signal);
  return failures.length > 0 ? `${failures.length} atendimento(s) sem atualização. ${failures[0]}` : null;
}
