// Special attention on this station: who may withdraw exams and grade them,
// the session and subject-link checks, the withdrawal of an exam from the
// regular distribution (one guarded transaction with its immutable audit row
// and envelope recount, rebuilt from the start on a concurrency failure, four
// attempts in all), opening a withdrawn exam for grading, and the
// distribution per envelope and grader. Every failure is thrown with the text
// shown to the user; a failed withdrawal leaves nothing behind.
import {
  isConcurrencyFailure,
  readDistributionVersion,
  distributionVersionGuard,
} from "../../database/distributionLock";
import { executeTransaction } from "../../database/transaction";
import type { DatabaseHandle, SqlOperation, SqlValue } from "../../database/types";
import { DISTRIBUTION_MANAGER_ROLES, SPECIAL_GRADING_ROLES, hasRole } from "../auth/roles";
import { parseDate } from "../auth/dates";
import { centralNow } from "../central/clock";
import { onlyDigits } from "../central/text";
import { notifyExamsUpdated } from "../exams/ExamCache";
import {
  readObservations,
  readQuestionStructure,
  resolveEnvelopePosition,
  type CachedExamRow,
  type QuestionRecord,
} from "../exams/ExamLookup";
import { assertNotWithdrawn } from "../exams/withdrawn";
import { COUNTED_ENVELOPE, COUNTED_POSITION } from "../grading/DailyQuota";
import { centralQuestionId } from "../grading/questions";
import { formatLocalDate, type SessionRow } from "../grading/records";
import { isEditPending } from "../update/UpdateManager";

export { DISTRIBUTION_MANAGER_ROLES, SPECIAL_GRADING_ROLES };

export type Row = Record<string, unknown>;

export const SPECIAL_ATTENTION_EVENT = "mirtandex:atendimento-especial";
export const WITHDRAWN_STATUS = "DESMEMBRADA_ESPECIAL";
export const CONCLUDED_STATUS = "CONCLUIDA";
const COORDINATOR_LINK_PROFILES = ["Supervisor", "Chefe de Banca"];

export const MSG = {
  session: "Sessão válida necessária para correção especial.",
  user: "Usuário sem autorização vigente nesta sessão.",
  access: "Perfil ou vínculo de disciplina não autorizado para correção especial.",
  notFound: "Correção especial não encontrada.",
  changed: "Sessão ou prova mudou durante a edição.",
  withdrawRole: "Perfil não autorizado para desmembrar provas.",
  reason: "Informe o tipo de atendimento e motivo com pelo menos 10 caracteres.",
  regularUnavailable: "Prova regular indisponível nesta sessão.",
  divergentCopies: "Posições divergentes nas cópias da prova. Atualize a distribuição.",
  ambiguousCopies: "Vínculo presencial ambíguo nas cópias da prova.",
  cacheMismatch: "Prova presencial não corresponde ao cache selecionado.",
  identify: "Identifique uma prova da distribuição local.",
  absent: "Prova regular presente não encontrada.",
  envelope: "Envelope não disponível neste servidor.",
  canonical: "A posição informada diverge da posição canônica da prova.",
  envelopeMismatch: "Envelope informado não corresponde à prova.",
  remoteAmbiguous: "Vínculo remoto ambíguo para a prova presencial.",
  position: "Informe a posição da prova no envelope.",
  eventSubject: "Evento e disciplina necessários para isolar a prova.",
  unlinked: "Coordenador sem vínculo com esta disciplina.",
  graded: "Prova com avaliação concluída. Solicite análise da coordenação.",
  distributionRole: "Perfil não autorizado para consultar a distribuição.",
} as const;

// ---------------------------------------------------------------- small helpers

const text = (v: unknown): string => (v === null || v === undefined ? "" : String(v));
const empty = (v: unknown): boolean => v === null || v === undefined || v === "";
const nullable = (v: unknown): SqlValue => (v === undefined ? null : (v as SqlValue));

/** Calls the listeners of cached exams, then announces the change on the window. */
export function announceSpecialAttentionChange(): void {
  notifyExamsUpdated();
  if (typeof window !== "undefined" && typeof window.dispatchEvent === "function") {
    window.dispatchEvent(new Event(SPECIAL_ATTENTION_EVENT));
  }
}

/** Writes the session row's version back unchanged: the transaction fails when the row changed meanwhile. */
export function sessionGuardOperation(s: SessionRow): SqlOperation {
  return {
    query:
      "UPDATE sessao_usuario SET versao = ? WHERE id = ? AND usuario_id = ? AND servidor_url = ? AND versao = ? AND token = ? AND perfil = ?",
    bindValues: [s.versao, s.id, s.usuario_id, s.servidor_url, s.versao, s.token, s.perfil],
    expectedRowsAffected: 1,
  };
}

/** "online" when any copy is online, else "presencial" when any is, else null. */
export function dominantModality(copies: readonly Row[]): string | null {
  if (copies.some((c) => c.modalidade === "online")) return "online";
  if (copies.some((c) => c.modalidade === "presencial")) return "presencial";
  return null;
}

/** True when the exam may be graded here, or was concluded here. */
export function isSpecialAvailable(row: Row): boolean {
  return Number(row.disponivel_central) !== 0 || (row.status === CONCLUDED_STATUS && !empty(row.concluido_em));
}

// ---------------------------------------------------------------- conclusion authorisation

/** Issued by `openSpecialGrading`: the session an assisted edit belongs to. */
export interface ConclusionAuthorization {
  readonly sessaoId: string;
}

const conclusionAuthorizationRegistry = new WeakMap<object, { db: DatabaseHandle; id: string }>();

/** The authorisation's session id when it was issued for this handle and exam and an edit is pending. */
export function pendingEditSessionId(
  db: DatabaseHandle,
  attentionId: string,
  authorization: ConclusionAuthorization | null | undefined,
): string | undefined {
  if (!authorization) return undefined;
  const held = conclusionAuthorizationRegistry.get(authorization);
  if (!held || held.db !== db || held.id !== attentionId) return undefined;
  return isEditPending() ? authorization.sessaoId : undefined;
}

function registered(db: DatabaseHandle, id: string, authorization: ConclusionAuthorization): boolean {
  const held = conclusionAuthorizationRegistry.get(authorization);
  return !!held && held.db === db && held.id === id;
}

// ---------------------------------------------------------------- session and access

export interface SpecialSession {
  sessao: SessionRow;
  usuario: Row;
}

/** The current session and its user, checked on the central clock; an edit in progress tolerates expiry. */
export async function requireSpecialSession(db: DatabaseHandle, tolerated?: string): Promise<SpecialSession> {
  const sessions = await db.select<SessionRow>("SELECT * FROM sessao_usuario ORDER BY data_login DESC LIMIT 1");
  const sessao = sessions[0];
  const tolerant = !!sessao && tolerated !== undefined && sessao.id === tolerated && isEditPending();
  const now = await centralNow(db);
  checkSessionRow(sessao, now, tolerant);
  const users = await db.select<Row>("SELECT * FROM usuarios WHERE id = ?", [sessao.usuario_id]);
  const usuario = users[0];
  checkSessionUser(sessao, usuario, now, tolerant);
  return { sessao, usuario };
}

/** The latest session row must name a server and, unless tolerated, be unexpired at `now`. */
export function checkSessionRow(sessao: SessionRow | undefined, now: number, tolerant: boolean): asserts sessao {
  if (!sessao || empty(sessao.servidor_url) || (Number(sessao.ttl_expiracao) <= now && !tolerant)) {
    throw new Error(MSG.session);
  }
}

/** The session's user must be active, of its server and profile, and within its offline authorisation. */
export function checkSessionUser(
  sessao: SessionRow,
  usuario: Row | undefined,
  now: number,
  tolerant: boolean,
): asserts usuario {
  if (
    !usuario ||
    Number(usuario.ativo) !== 1 ||
    usuario.servidor_url !== sessao.servidor_url ||
    usuario.perfil !== sessao.perfil
  ) {
    throw new Error(MSG.user);
  }
  if (Number(sessao.offline_valido) === 1) {
    const until = parseDate(usuario.autorizacao_offline_ate);
    if (until === null || (!tolerant && until <= now)) throw new Error(MSG.user);
  }
}

export interface SubjectScope {
  servidor_url?: unknown;
  cod_evento?: unknown;
  cod_disciplina?: unknown;
  disciplina_id?: unknown;
}

/** An active row of `profissionais_disciplinas` for the user and the scope. */
export async function hasProfessionalLink(db: DatabaseHandle, userId: string, scope: SubjectScope): Promise<boolean> {
  const rows = await db.select(
    "SELECT id FROM profissionais_disciplinas WHERE usuario_id = ? AND servidor_url = ? AND cod_evento = ? AND cod_disciplina = ? AND disciplina_id = ? AND ativo = 1",
    [userId, text(scope.servidor_url), text(scope.cod_evento), text(scope.cod_disciplina), text(scope.disciplina_id)],
  );
  return rows.length > 0;
}

/** The bench supervisors of the subject, only when its supervision was synchronised. */
export async function syncedSubjectSupervisors(db: DatabaseHandle, subjectId: unknown): Promise<Row[]> {
  const subjects = await db.select<Row>("SELECT * FROM disciplinas WHERE id = ?", [text(subjectId)]);
  if (!subjects[0] || Number(subjects[0].supervisao_sincronizada) !== 1) return [];
  return db.select<Row>("SELECT * FROM supervisores_banca WHERE disciplina_id = ?", [text(subjectId)]);
}

/** The professional link, else an active supervisor entry of the synchronised snapshot (by id or CPF). */
export async function isLinkedToDiscipline(db: DatabaseHandle, userId: string, scope: SubjectScope): Promise<boolean> {
  if (await hasProfessionalLink(db, userId, scope)) return true;
  const users = await db.select<Row>("SELECT * FROM usuarios WHERE id = ? AND servidor_url = ?", [
    userId,
    text(scope.servidor_url),
  ]);
  const cpf = onlyDigits(text(users[0]?.cpf));
  const entries = await syncedSubjectSupervisors(db, scope.disciplina_id);
  return entries.some(
    (e) =>
      Number(e.ativo) === 1 &&
      COORDINATOR_LINK_PROFILES.includes(text(e.perfil)) &&
      (e.usuario_id === userId || (cpf !== "" && onlyDigits(text(e.cpf)) === cpf)),
  );
}

/** The session check plus the grading role and, for a given exam, its server and the user's link. */
export async function requireSpecialGradingAccess(
  db: DatabaseHandle,
  row?: Row | null,
  tolerated?: string,
): Promise<SpecialSession> {
  const checked = await requireSpecialSession(db, tolerated);
  const perfil = text(checked.usuario.perfil);
  if (!hasRole(perfil, SPECIAL_GRADING_ROLES)) throw new Error(MSG.access);
  if (row) {
    if (row.servidor_url !== checked.sessao.servidor_url) throw new Error(MSG.access);
    if (perfil !== "Pedagogo" && !(await isLinkedToDiscipline(db, checked.sessao.usuario_id, row))) {
      throw new Error(MSG.access);
    }
  }
  return checked;
}

// ---------------------------------------------------------------- queue and opening

export interface QueueRow extends Row {
  id: string;
  nome_disciplina: string | null;
  cod_disciplina_etiqueta: string | null;
}

function labelled(row: Row, subject: Row | undefined): QueueRow {
  return {
    ...row,
    id: text(row.id),
    nome_disciplina: !empty(row.nome_disciplina) ? text(row.nome_disciplina) : subject ? text(subject.nome) : null,
    cod_disciplina_etiqueta: subject && !empty(subject.cod_disciplina) ? text(subject.cod_disciplina) : null,
  };
}

/** The special-attention rows of the session's server that the user may see, oldest first. */
export async function listSpecialQueue(db: DatabaseHandle): Promise<QueueRow[]> {
  const { sessao, usuario } = await requireSpecialGradingAccess(db);
  const rows = await db.select<Row>(
    "SELECT * FROM atendimento_especial_provas WHERE servidor_url = ? ORDER BY criado_em ASC",
    [sessao.servidor_url],
  );
  const subjects = new Map(
    (await db.select<Row>("SELECT id, nome, cod_disciplina FROM disciplinas")).map((s) => [text(s.id), s]),
  );
  const pedagogue = usuario.perfil === "Pedagogo";
  const result: QueueRow[] = [];
  for (const row of rows) {
    if (!isSpecialAvailable(row) && Number(row.conflito_publicacao) !== 1) continue;
    if (!pedagogue && !(await isLinkedToDiscipline(db, sessao.usuario_id, row))) continue;
    result.push(labelled(row, subjects.get(text(row.disciplina_id))));
  }
  return result;
}

/** A question of the exam's structure, as the grading core reads it. */
export type QuestionStructure = QuestionRecord;

export interface OpenedSpecialExam {
  prova: QueueRow;
  questoes: QuestionStructure[];
  laudo: { laudo: string; orientacoes: string } | null;
  autorizacaoConclusao: ConclusionAuthorization;
}

function parseQuestions(json: unknown): QuestionStructure[] {
  try {
    const parsed = JSON.parse(text(json));
    return Array.isArray(parsed) ? (parsed as QuestionStructure[]) : [];
  } catch {
    return [];
  }
}

/** Opens a special-attention exam for grading and hands out (or keeps) its conclusion authorisation. */
export async function openSpecialGrading(
  db: DatabaseHandle,
  id: string,
  authorization?: ConclusionAuthorization | null,
): Promise<OpenedSpecialExam> {
  const rows = await db.select<Row>("SELECT * FROM atendimento_especial_provas WHERE id = ?", [id]);
  const row = rows[0];
  if (
    !row ||
    Number(row.conflito_publicacao) === 1 ||
    (!isSpecialAvailable(row) && (row.status === CONCLUDED_STATUS || !authorization))
  ) {
    throw new Error(MSG.notFound);
  }
  const pending = pendingEditSessionId(db, id, authorization);
  const { sessao } = await requireSpecialGradingAccess(db, row, pending);
  if (authorization && (!registered(db, id, authorization) || authorization.sessaoId !== sessao.id)) {
    throw new Error(MSG.changed);
  }
  const reports = await db.select<{ laudo: string; orientacoes: string }>(
    "SELECT laudo, orientacoes FROM laudos_atendimento_especial WHERE servidor_url = ? AND cod_evento = ? AND cod_disciplina = ? AND id_prova_envelope = ?",
    [text(row.servidor_url), text(row.cod_evento), text(row.cod_disciplina), text(row.id_prova_envelope)],
  );
  const kept = authorization && pending === sessao.id ? authorization : { sessaoId: sessao.id };
  conclusionAuthorizationRegistry.set(kept, { db, id });
  const subjects = await db.select<Row>("SELECT id, nome, cod_disciplina FROM disciplinas WHERE id = ?", [
    text(row.disciplina_id),
  ]);
  return {
    prova: labelled(row, subjects[0]),
    questoes: parseQuestions(row.questoes_json),
    laudo: reports[0] ?? null,
    autorizacaoConclusao: kept,
  };
}

// ---------------------------------------------------------------- withdrawal

export interface WithdrawalRequest {
  provaCacheId?: string;
  provaEnvelopeId?: string;
  disciplinaId?: string;
  numEnvelope?: number | null;
  numPosicao?: number | null;
  motivo: string;
  tipoAtendimento: string;
}

const ROW_COLUMNS = [
  "id",
  "servidor_url",
  "cod_evento",
  "cod_disciplina",
  "disciplina_id",
  "id_prova_envelope",
  "prova_envelope_id",
  "envelope_id",
  "num_envelope",
  "num_posicao",
  "tipo_atendimento",
  "status",
  "cod_avaliacao",
  "questoes_json",
  "documento_fixture",
  "tipo_documento",
  "caminho_documento",
  "observacoes",
  "criado_em",
  "modalidade",
] as const;

const MAX_WITHDRAWAL_RETRIES = 3;

/** Withdraws an exam from the regular distribution; returns the inserted special-attention row. */
export async function withdrawExam(db: DatabaseHandle, request: WithdrawalRequest, attempt = 0): Promise<Row> {
  let row: Row;
  try {
    row = await withdrawOnce(db, request);
  } catch (error) {
    if (isConcurrencyFailure(error) && attempt < MAX_WITHDRAWAL_RETRIES) return withdrawExam(db, request, attempt + 1);
    throw error;
  }
  announceSpecialAttentionChange();
  return row;
}

interface Located {
  copy: Row | undefined;
  envelope: Row | undefined;
  positionRow: Row | undefined;
  posicao: number | null | undefined;
  centralId: string | undefined;
}

async function locateOnlineCopy(db: DatabaseHandle, request: WithdrawalRequest, server: string): Promise<Located> {
  const copies = await db.select<Row>("SELECT * FROM provas_cache WHERE id = ? AND servidor_url = ?", [
    text(request.provaCacheId),
    server,
  ]);
  const copy = copies[0];
  if (!copy || Number(copy.ativo) !== 1 || ![1, 2].includes(Number(copy.num_avaliador))) {
    throw new Error(MSG.regularUnavailable);
  }
  let result = await resolveEnvelopePosition(db, copy as unknown as CachedExamRow, request.numPosicao ?? null);
  if (!result.local) {
    const others = await db.select<Row>(
      "SELECT * FROM provas_cache WHERE servidor_url = ? AND cod_evento = ? AND cod_disciplina = ? AND id_prova_envelope = ?",
      [server, text(copy.cod_evento), text(copy.cod_disciplina), text(copy.id_prova_envelope)],
    );
    for (const other of others) {
      if (other.id === copy.id) continue;
      const resolved = await resolveEnvelopePosition(db, other as unknown as CachedExamRow);
      if (!resolved.local) continue;
      if (result.posicao !== null && resolved.posicao !== result.posicao) throw new Error(MSG.divergentCopies);
      if (result.local && result.local.id !== resolved.local.id) throw new Error(MSG.ambiguousCopies);
      result = resolved;
    }
  }
  if (request.provaEnvelopeId && (!result.local || result.local.id !== request.provaEnvelopeId)) {
    throw new Error(MSG.cacheMismatch);
  }
  return { copy, envelope: result.envelope, positionRow: result.local, posicao: result.posicao, centralId: undefined };
}

async function locateInPerson(db: DatabaseHandle, request: WithdrawalRequest, server: string): Promise<Located> {
  if (!request.disciplinaId || !request.provaEnvelopeId) throw new Error(MSG.identify);
  const positions = await db.select<Row>(
    "SELECT envelope_id, num_posicao, presente, id_prova_envelope FROM provas_envelope WHERE id = ?",
    [request.provaEnvelopeId],
  );
  const position = positions[0];
  if (!position || Number(position.presente) === 0) throw new Error(MSG.absent);
  const envelopes = await db.select<Row>("SELECT * FROM envelopes WHERE id = ? AND disciplina_id = ?", [
    text(position.envelope_id),
    request.disciplinaId,
  ]);
  const envelope = envelopes[0];
  if (!envelope || (!empty(envelope.servidor_url) && envelope.servidor_url !== server)) throw new Error(MSG.envelope);
  const posicao = Number(position.num_posicao);
  const centralId = !empty(position.id_prova_envelope) ? text(position.id_prova_envelope) : request.provaEnvelopeId;
  if (request.numPosicao !== undefined && request.numPosicao !== null && Number(request.numPosicao) !== posicao) {
    throw new Error(MSG.canonical);
  }
  if (
    request.numEnvelope !== undefined &&
    request.numEnvelope !== null &&
    Number(request.numEnvelope) !== Number(envelope.num_envelope)
  ) {
    throw new Error(MSG.envelopeMismatch);
  }
  const positionRow = { ...position, id: request.provaEnvelopeId };
  const candidates = await db.select<Row>(
    "SELECT * FROM provas_cache WHERE servidor_url = ? AND disciplina_id = ? AND envelope_numero = ?",
    [server, request.disciplinaId, Number(envelope.num_envelope)],
  );
  let copy: Row | undefined;
  for (const candidate of candidates) {
    let resolved;
    try {
      resolved = await resolveEnvelopePosition(db, candidate as unknown as CachedExamRow);
    } catch {
      continue;
    }
    if (resolved.local?.id !== request.provaEnvelopeId) continue;
    if (copy && copy.id_prova_envelope !== candidate.id_prova_envelope) throw new Error(MSG.remoteAmbiguous);
    copy ??= candidate;
  }
  return { copy, envelope, positionRow, posicao, centralId };
}

async function withdrawOnce(db: DatabaseHandle, request: WithdrawalRequest): Promise<Row> {
  const version = await readDistributionVersion(db);
  const { sessao, usuario } = await requireSpecialSession(db);
  if (!hasRole(text(usuario.perfil), DISTRIBUTION_MANAGER_ROLES)) throw new Error(MSG.withdrawRole);
  const motivo = text(request.motivo).trim();
  const tipo = text(request.tipoAtendimento).trim();
  if (motivo.length < 10 || tipo === "") throw new Error(MSG.reason);
  const server = text(sessao.servidor_url);

  const located = request.provaCacheId
    ? await locateOnlineCopy(db, request, server)
    : await locateInPerson(db, request, server);
  const { copy, envelope, positionRow, posicao } = located;
  if (typeof posicao !== "number" || !Number.isInteger(posicao) || posicao < 1) throw new Error(MSG.position);

  const subjectId = text(copy?.disciplina_id ?? envelope?.disciplina_id);
  const subjects = await db.select<Row>("SELECT codigo, cod_avaliacao, cod_disciplina FROM disciplinas WHERE id = ?", [
    subjectId,
  ]);
  const subject = subjects[0] ?? {};
  const firstText = (...values: unknown[]) => text(values.find((v) => !empty(v)));
  const event = firstText(copy?.cod_evento, envelope?.cod_evento, subject.cod_avaliacao);
  const subjectCode = firstText(copy?.cod_disciplina, envelope?.cod_disciplina, subject.cod_disciplina, subject.codigo);
  if (event === "" || subjectCode === "") throw new Error(MSG.eventSubject);

  let questoes: string;
  if (copy) questoes = text(copy.questoes_json);
  else {
    const structure = await readQuestionStructure(db, subjectId);
    questoes = JSON.stringify(
      structure.map((q) => ({ ...q, id: centralQuestionId(q.id, server, event, subjectCode) })),
    );
  }
  const row: Row = {
    id: crypto.randomUUID(),
    servidor_url: server,
    cod_evento: event,
    cod_disciplina: subjectCode,
    disciplina_id: subjectId,
    id_prova_envelope: text(copy?.id_prova_envelope ?? located.centralId ?? positionRow?.id),
    prova_envelope_id: positionRow ? text(positionRow.id) : null,
    envelope_id: envelope ? text(envelope.id) : null,
    num_envelope: Number(copy ? copy.envelope_numero : envelope?.num_envelope),
    num_posicao: posicao,
    tipo_atendimento: tipo,
    status: WITHDRAWN_STATUS,
    cod_avaliacao: empty(subject.cod_avaliacao) ? null : Number(subject.cod_avaliacao),
    questoes_json: questoes,
    documento_fixture: copy ? text(copy.documento_fixture) : "",
    tipo_documento: copy ? nullable(copy.tipo_documento) : null,
    caminho_documento: copy ? nullable(copy.caminho_documento) : null,
    observacoes: copy ? readObservations(text(copy.dados_json)) : null,
    criado_em: new Date().toISOString(),
    modalidade: null,
  };

  if (usuario.perfil !== "Administrador" && !(await isLinkedToDiscipline(db, sessao.usuario_id, row))) {
    throw new Error(MSG.unlinked);
  }
  await assertNotWithdrawn(db, {
    servidorUrl: server,
    disciplinaId: subjectId,
    idProvaEnvelope: text(row.id_prova_envelope),
    numEnvelope: row.num_envelope as number,
    numPosicao: posicao,
    codEvento: event,
    codDisciplina: subjectCode,
  });

  const evaluations = await db.select<Row>("SELECT * FROM avaliacoes_locais WHERE disciplina_id = ?", [subjectId]);
  const copies = await db.select<Row>(
    "SELECT * FROM provas_cache WHERE servidor_url = ? AND cod_evento = ? AND cod_disciplina = ? AND id_prova_envelope = ?",
    [server, event, subjectCode, text(row.id_prova_envelope)],
  );
  row.modalidade = dominantModality(copies) ?? (!request.provaCacheId && copies.length === 0 ? "presencial" : null);
  const emptyOr = (v: unknown, expected: unknown) => empty(v) || text(v) === text(expected);
  const graded =
    copies.some((c) => Number(c.corrigida_central) === 1) ||
    evaluations.some(
      (e) =>
        emptyOr(e.servidor_url, server) &&
        emptyOr(e.cod_evento, event) &&
        emptyOr(e.cod_disciplina, subjectCode) &&
        (text(e.id_prova_envelope) === text(row.id_prova_envelope) ||
          (!!positionRow && text(e.prova_envelope_id) === text(positionRow.id)) ||
          (Number(e.num_envelope) === Number(row.num_envelope) && Number(e.num_posicao) === posicao)),
    );
  if (graded) throw new Error(MSG.graded);

  const operations: SqlOperation[] = [
    distributionVersionGuard(version, true),
    sessionGuardOperation(sessao),
    {
      query: `INSERT INTO atendimento_especial_provas (${ROW_COLUMNS.join(", ")}) VALUES (${ROW_COLUMNS.map(() => "?").join(", ")})`,
      bindValues: ROW_COLUMNS.map((c) => nullable(row[c])),
      expectedRowsAffected: 1,
    },
    {
      query:
        "INSERT INTO log_overrides_distribuicao (id, atendimento_id, autor_id, impersonated_by, tipo_atendimento, servidor_url, cod_evento, cod_disciplina, id_prova_envelope, envelope_id, num_envelope, num_posicao, motivo, criado_em) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      bindValues: [
        crypto.randomUUID(),
        text(row.id),
        sessao.usuario_id,
        sessao.impersonated_by_usuario_id ?? null,
        tipo,
        server,
        event,
        subjectCode,
        text(row.id_prova_envelope),
        nullable(row.envelope_id),
        row.num_envelope as number,
        posicao,
        motivo,
        text(row.criado_em),
      ],
    },
    ...(await recountEnvelopeOperations(db, row, copies, envelope)),
  ];
  await executeTransaction(db, operations);
  return row;
}

/** Deactivates every cached copy of the exam, marks its position and recounts the envelopes that held it. */
export async function recountEnvelopeOperations(
  db: DatabaseHandle,
  row: Row,
  copies: readonly Row[],
  envelope: Row | undefined,
): Promise<SqlOperation[]> {
  const operations: SqlOperation[] = [
    {
      query:
        "UPDATE provas_cache SET ativo = 0 WHERE servidor_url = ? AND cod_evento = ? AND cod_disciplina = ? AND id_prova_envelope = ?",
      bindValues: [text(row.servidor_url), text(row.cod_evento), text(row.cod_disciplina), text(row.id_prova_envelope)],
    },
  ];
  if (!empty(row.prova_envelope_id)) {
    operations.push({
      query: "UPDATE provas_envelope SET estado = ? WHERE id = ?",
      bindValues: [WITHDRAWN_STATUS, text(row.prova_envelope_id)],
      expectedRowsAffected: 1,
    });
  }
  const envelopes = await db.select<Row>(
    "SELECT * FROM envelopes WHERE servidor_url = ? AND cod_evento = ? AND cod_disciplina = ? AND num_envelope = ?",
    [text(row.servidor_url), text(row.cod_evento), text(row.cod_disciplina), Number(row.num_envelope)],
  );
  if (envelope && !envelopes.some((e) => e.id === envelope.id)) envelopes.push(envelope);
  for (const env of envelopes) {
    const assignees = new Set(
      (await db.select<Row>("SELECT usuario_id FROM correcoes WHERE envelope_id = ?", [text(env.id)])).map((a) =>
        text(a.usuario_id),
      ),
    );
    const holds = !empty(row.prova_envelope_id) && env.id === row.envelope_id;
    const owner = env.dono_usuario_id;
    const copyHere = copies.some(
      (c) =>
        Number(c.ativo) === 1 &&
        (empty(owner) || c.dono_usuario_id === owner || assignees.has(text(c.dono_usuario_id))),
    );
    const removed = holds || copyHere ? 1 : 0;
    let total: number;
    const positions = holds
      ? await db.select<Row>("SELECT id, presente, estado FROM provas_envelope WHERE envelope_id = ?", [text(env.id)])
      : [];
    if (holds && positions.length > 0) {
      total = positions.filter(
        (p) => p.id !== row.prova_envelope_id && Number(p.presente) !== 0 && p.estado !== WITHDRAWN_STATUS,
      ).length;
    } else {
      total = Math.max(0, Number(env.total_provas) - removed);
    }
    const ready = Math.min(total, Math.max(0, Number(env.provas_prontas) - removed));
    operations.push({
      query: "UPDATE envelopes SET total_provas = ?, provas_prontas = ? WHERE id = ?",
      bindValues: [total, ready, text(env.id)],
    });
  }
  return operations;
}

// ---------------------------------------------------------------- distribution

export interface DistributionExam {
  id: string;
  posicao: number | null;
  avaliador: number;
  modalidade: string;
  erroIdentificacao?: string;
  status: "Correção Especial" | "Concluída" | "Pendente";
  pedido: Omit<WithdrawalRequest, "motivo" | "tipoAtendimento">;
}

export interface DistributionGroup {
  id: string;
  numero: number;
  disciplina: string;
  evento: string;
  corretor: string;
  corretorId: string;
  cotaHoje: number;
  totalRegular: number;
  pendentes: number;
  provas: DistributionExam[];
}

interface GroupDraft {
  key: string;
  server: string;
  event: string;
  subjectCode: string;
  subjectId: string;
  numero: number;
  graderId: string;
  envelope: Row | undefined;
  copies: Row[];
}

/** The positions of an envelope, column by column: row id, number, absent (`presente` 0), withdrawn. */
interface Positions {
  ids: unknown[];
  numbers: number[];
  absent: boolean[];
  withdrawn: boolean[];
}

const WHOLE_NUMBERS = /^-?[0-9]+(?:,-?[0-9]+)*$/;

/**
 * The positions packed by the distribution's envelope read: their count, the
 * numbers and the `presente` values (separated by commas; no values when all
 * are 1), one digit per position (1 when withdrawn; none when no position
 * is), each followed by ";", then the ids separated by "|". Null unless it
 * unpacks exactly: as many of each as the count (an id with a "|" in it, or a
 * null, breaks that) and whole numbers only (a real or a text might not read
 * back as the same value); the caller then reads the positions plainly.
 */
export function unpackPositions(packed: string): Positions | null {
  if (packed === "0") return { ids: [], numbers: [], absent: [], withdrawn: [] };
  const parts: string[] = [];
  let from = 0;
  for (let k = 0; k < 4; k++) {
    const end = packed.indexOf(";", from);
    if (end < 0) return null;
    parts.push(packed.slice(from, end));
    from = end + 1;
  }
  const count = Number(parts[0]);
  const allPresent = parts[2] === "";
  const noneWithdrawn = parts[3] === "";
  if (!WHOLE_NUMBERS.test(parts[1]) || (!allPresent && !WHOLE_NUMBERS.test(parts[2]))) return null;
  const numbers = parts[1].split(",");
  const present = allPresent ? [] : parts[2].split(",");
  const flags = parts[3];
  const ids = packed.slice(from).split("|");
  if (
    ids.length !== count ||
    numbers.length !== count ||
    (!allPresent && present.length !== count) ||
    (!noneWithdrawn && flags.length !== count)
  ) {
    return null;
  }
  const unpacked: Positions = {
    ids,
    numbers: new Array<number>(count),
    absent: new Array<boolean>(count),
    withdrawn: new Array<boolean>(count),
  };
  for (let i = 0; i < count; i++) {
    unpacked.numbers[i] = Number(numbers[i]);
    unpacked.absent[i] = !allPresent && Number(present[i]) === 0;
    unpacked.withdrawn[i] = !noneWithdrawn && flags.charCodeAt(i) === 49; // "1"
  }
  return unpacked;
}

/** Per envelope id: the position row ids and the position numbers its special-attention rows take. */
function casesByEnvelope(cases: readonly Row[]): Map<string, { ids: Set<unknown>; positions: Set<number> }> {
  const byEnvelope = new Map<string, { ids: Set<unknown>; positions: Set<number> }>();
  for (const c of cases) {
    if (typeof c.envelope_id !== "string") continue;
    let entry = byEnvelope.get(c.envelope_id);
    if (!entry) {
      entry = { ids: new Set(), positions: new Set() };
      byEnvelope.set(c.envelope_id, entry);
    }
    entry.ids.add(c.prova_envelope_id);
    const position = Number(c.num_posicao);
    if (!Number.isNaN(position)) entry.positions.add(position);
  }
  return byEnvelope;
}

const NOTHING_GRADED: { ids: ReadonlySet<unknown>; positions: ReadonlySet<string> } = {
  ids: new Set(),
  positions: new Set(),
};

/**
 * Of one grader's evaluations in the group's subject for one evaluator
 * number, those with no event or the group's event: their position row ids
 * and their "envelope/position" numbers.
 */
function gradedPositionsOf(
  evaluations: readonly Row[] | undefined,
  group: { event: string },
): { ids: ReadonlySet<unknown>; positions: ReadonlySet<string> } {
  if (!evaluations) return NOTHING_GRADED;
  const ids = new Set<unknown>();
  const positions = new Set<string>();
  for (const e of evaluations) {
    if (!empty(e.cod_evento) && text(e.cod_evento) !== group.event) continue;
    ids.add(e.prova_envelope_id);
    const numero = Number(e.num_envelope);
    const position = Number(e.num_posicao);
    if (!Number.isNaN(numero) && !Number.isNaN(position)) positions.add(`${numero}/${position}`);
  }
  return { ids, positions };
}

/** True when the exams are by position ascending, those without a position last (none unreadable). */
function inOrder(provas: readonly DistributionExam[]): boolean {
  for (let i = 1; i < provas.length; i++) {
    const a = provas[i - 1].posicao;
    const b = provas[i].posicao;
    if (a === null) {
      if (b !== null) return false;
    } else if (b !== null && (Number.isNaN(a) || Number.isNaN(b) || a > b)) {
      return false;
    }
  }
  return true;
}

/** The in-person exams of one planned grading: each present position of the envelope not already listed. */
function addPositionExams(
  provas: DistributionExam[],
  group: { subjectId: string; numero: number },
  positions: Positions,
  evaluator: number,
  seen: ReadonlySet<string> | undefined,
  withdrawn: { ids: ReadonlySet<unknown>; positions: ReadonlySet<number> } | undefined,
  graded: { ids: ReadonlySet<unknown>; positions: ReadonlySet<string> },
): void {
  for (let i = 0; i < positions.ids.length; i++) {
    if (positions.absent[i]) continue;
    const rowId = positions.ids[i];
    const posId = text(rowId);
    if (seen?.has(posId)) continue;
    const numPos = positions.numbers[i];
    let status: DistributionExam["status"] = "Pendente";
    if (positions.withdrawn[i] || (!!withdrawn && (withdrawn.ids.has(rowId) || withdrawn.positions.has(numPos)))) {
      status = "Correção Especial";
    } else if (
      (graded.ids.size > 0 && graded.ids.has(rowId)) ||
      (graded.positions.size > 0 && graded.positions.has(`${group.numero}/${numPos}`))
    ) {
      status = "Concluída";
    }
    provas.push({
      id: `${posId}:${evaluator}`,
      posicao: numPos,
      avaliador: evaluator,
      modalidade: "Presencial",
      status,
      pedido: { provaEnvelopeId: posId, disciplinaId: group.subjectId, numEnvelope: group.numero, numPosicao: numPos },
    });
  }
}

/** How many reads of the envelopes' positions the distribution sends side by side. */
const POSITION_READS = 4;

/** The distribution per envelope and grader, as managers see it. */
export async function loadDistribution(
  db: DatabaseHandle,
  date: string = formatLocalDate(),
): Promise<DistributionGroup[]> {
  const { sessao, usuario } = await requireSpecialSession(db);
  if (!hasRole(text(usuario.perfil), DISTRIBUTION_MANAGER_ROLES)) throw new Error(MSG.distributionRole);
  const server = text(sessao.servidor_url);
  // The reads are independent of one another: they are sent together.
  const listed = "FROM envelopes env WHERE (env.servidor_url IS NULL OR env.servidor_url = ?)";
  // Each envelope with, when it has planned gradings, its positions packed in
  // one text (see `unpackPositions`), and, when some are planned for the date,
  // the number of its positions that count toward a daily target (null for a
  // revoked envelope). The envelopes are read in parts, side by side.
  const packedParts = Array.from({ length: POSITION_READS }, (_, part) =>
    db
      .select<Row>(
        `SELECT env.id,
              CASE WHEN EXISTS (SELECT 1 FROM correcoes c WHERE c.envelope_id = env.id) THEN ifnull((
                SELECT CASE
                  WHEN count(*) = 0 THEN '0'
                  ELSE count(*) || ';' || group_concat(pe.num_posicao) || ';'
                       || CASE WHEN min(pe.presente) = 1 AND max(pe.presente) = 1 THEN ''
                               ELSE group_concat(pe.presente) END || ';'
                       || CASE WHEN max(pe.estado = 'DESMEMBRADA_ESPECIAL') = 0 THEN ''
                               ELSE group_concat(ifnull(pe.estado = 'DESMEMBRADA_ESPECIAL', 0), '') END || ';'
                       || group_concat(pe.id, '|') END
                  FROM provas_envelope pe WHERE pe.envelope_id = env.id), '?') END AS posicoes,
              CASE WHEN ${COUNTED_ENVELOPE}
                    AND EXISTS (SELECT 1 FROM correcoes c WHERE c.envelope_id = env.id AND c.data_prevista = ?) THEN (
                SELECT COUNT(*) FROM provas_envelope pe WHERE pe.envelope_id = env.id AND ${COUNTED_POSITION}) END AS cota
         ${listed} AND env.rowid % ${POSITION_READS} = ${part}`,
        [date, server],
      )
      .then((rows) => {
        // unpacked as each part arrives, while the others are still read
        for (const row of rows)
          if (typeof row.posicoes === "string") row.desempacotadas = unpackPositions(row.posicoes);
        return rows;
      }),
  );
  const [subjectRows, envelopes, copies, cases, evaluations, userRows, plans, ...packed] = await Promise.all([
    db.select<Row>("SELECT * FROM disciplinas"),
    db.select<Row>(
      `SELECT env.id, env.disciplina_id, env.cod_evento, env.cod_disciplina, env.num_envelope, env.dono_usuario_id ${listed}`,
      [server],
    ),
    db.select<Row>("SELECT * FROM provas_cache WHERE servidor_url = ?", [server]),
    db.select<Row>("SELECT * FROM atendimento_especial_provas WHERE servidor_url = ?", [server]),
    db.select<Row>("SELECT * FROM avaliacoes_locais WHERE servidor_url IS NULL OR servidor_url = ?", [server]),
    db.select<Row>("SELECT id, nome, servidor_url FROM usuarios WHERE servidor_url = ?", [server]),
    db.select<Row>("SELECT * FROM correcoes"),
    ...packedParts,
  ]);
  const packedByEnvelope = new Map<string, Row>();
  for (const part of packed) for (const row of part) packedByEnvelope.set(text(row.id), row);
  const subjects = new Map(subjectRows.map((s) => [text(s.id), s]));
  const users = new Map(userRows.map((u) => [text(u.id), u]));

  const withdrawnKeys = new Set(
    cases.map((c) => JSON.stringify([text(c.cod_evento), text(c.cod_disciplina), text(c.id_prova_envelope)])),
  );
  const isWithdrawn = (c: Row) =>
    withdrawnKeys.has(JSON.stringify([text(c.cod_evento), text(c.cod_disciplina), text(c.id_prova_envelope)]));
  const plansByEnvelope = new Map<string, Row[]>();
  for (const p of plans) {
    const list = plansByEnvelope.get(text(p.envelope_id)) ?? [];
    list.push(p);
    plansByEnvelope.set(text(p.envelope_id), list);
  }

  const groups = new Map<string, GroupDraft>();
  const keyOf = (event: string, code: string, numero: number, grader: string) =>
    JSON.stringify([server, event, code, numero, grader]);
  for (const env of envelopes) {
    const subject = subjects.get(text(env.disciplina_id));
    const event = !empty(env.cod_evento) ? text(env.cod_evento) : text(subject?.cod_avaliacao);
    const code = !empty(env.cod_disciplina)
      ? text(env.cod_disciplina)
      : !empty(subject?.cod_disciplina)
        ? text(subject?.cod_disciplina)
        : text(subject?.codigo);
    if (event === "" || code === "") continue;
    const graders: string[] = [];
    if (!empty(env.dono_usuario_id)) graders.push(text(env.dono_usuario_id));
    for (const p of plansByEnvelope.get(text(env.id)) ?? []) graders.push(text(p.usuario_id));
    for (const grader of graders) {
      const key = keyOf(event, code, Number(env.num_envelope), grader);
      if (groups.has(key)) continue;
      groups.set(key, {
        key,
        server,
        event,
        subjectCode: code,
        subjectId: text(env.disciplina_id),
        numero: Number(env.num_envelope),
        graderId: grader,
        envelope: env,
        copies: [],
      });
    }
  }
  for (const copy of copies) {
    if (Number(copy.ativo) !== 1 && !isWithdrawn(copy)) continue;
    const key = keyOf(
      text(copy.cod_evento),
      text(copy.cod_disciplina),
      Number(copy.envelope_numero),
      text(copy.dono_usuario_id),
    );
    let group = groups.get(key);
    if (!group) {
      group = {
        key,
        server,
        event: text(copy.cod_evento),
        subjectCode: text(copy.cod_disciplina),
        subjectId: text(copy.disciplina_id),
        numero: Number(copy.envelope_numero),
        graderId: text(copy.dono_usuario_id),
        envelope: undefined,
        copies: [],
      };
      groups.set(key, group);
    }
    group.copies.push(copy);
  }

  const coordinator = text(usuario.perfil).startsWith("Coordenador");
  const links = new Map<string, Promise<boolean>>();
  const linkedTo = (group: GroupDraft) => {
    const key = JSON.stringify([group.event, group.subjectCode, group.subjectId]);
    let linked = links.get(key);
    if (!linked) {
      linked = isLinkedToDiscipline(db, sessao.usuario_id, {
        servidor_url: server,
        cod_evento: group.event,
        cod_disciplina: group.subjectCode,
        disciplina_id: group.subjectId,
      });
      links.set(key, linked);
    }
    return linked;
  };
  const shown: GroupDraft[] = [];
  for (const group of groups.values()) {
    if (!coordinator || (await linkedTo(group))) shown.push(group);
  }

  // A grader's daily target: the counted positions of every envelope (read
  // above, of this session's server or of none) that plans the grader on the date.
  const quota = new Map<string, number>();
  for (const env of envelopes) {
    const cota = packedByEnvelope.get(text(env.id))?.cota;
    if (cota === null || cota === undefined) continue;
    const planned = new Set<string>();
    for (const p of plansByEnvelope.get(text(env.id)) ?? []) {
      if (p.data_prevista === date && typeof p.usuario_id === "string") planned.add(p.usuario_id);
    }
    for (const grader of planned) quota.set(grader, (quota.get(grader) ?? 0) + Number(cota));
  }
  const withdrawals = casesByEnvelope(cases);
  const gradedCopies = new Set<string>();
  const gradedPositions = new Map<string, Row[]>();
  for (const e of evaluations) {
    if (typeof e.corretor_id !== "string") continue;
    const evaluator = Number(e.num_avaliador);
    if (Number.isNaN(evaluator)) continue;
    gradedCopies.add(
      JSON.stringify([
        e.corretor_id,
        text(e.cod_evento),
        text(e.cod_disciplina),
        text(e.id_prova_envelope),
        String(evaluator),
      ]),
    );
    if (typeof e.disciplina_id !== "string") continue;
    const key = JSON.stringify([e.corretor_id, e.disciplina_id, String(evaluator)]);
    const list = gradedPositions.get(key) ?? [];
    list.push(e);
    gradedPositions.set(key, list);
  }

  // the positions of every envelope with planned gradings, unpacked once
  const positionsByEnvelope = new Map<Row, Positions>();
  for (const env of envelopes) {
    const packedRow = packedByEnvelope.get(text(env.id));
    if (typeof packedRow?.posicoes !== "string") continue;
    let positions = packedRow.desempacotadas as Positions | null;
    if (!positions) {
      const rows = await db.select<Row>(
        "SELECT id, num_posicao, presente, estado FROM provas_envelope WHERE envelope_id = ?",
        [text(env.id)],
      );
      positions = {
        ids: rows.map((r) => r.id),
        numbers: rows.map((r) => Number(r.num_posicao)),
        absent: rows.map((r) => Number(r.presente) === 0),
        withdrawn: rows.map((r) => r.estado === WITHDRAWN_STATUS),
      };
    }
    positionsByEnvelope.set(env, positions);
  }
  const result: DistributionGroup[] = [];
  for (const group of shown) {
    const provas: DistributionExam[] = [];
    const seen = new Map<string, Set<string>>();
    for (const copy of group.copies) {
      let posicao: number | null = null;
      let erro: string | undefined;
      try {
        const resolved = await resolveEnvelopePosition(db, copy as unknown as CachedExamRow);
        posicao = resolved.posicao;
        if (resolved.local) {
          const evaluator = JSON.stringify(Number(copy.num_avaliador));
          const ids = seen.get(evaluator) ?? new Set<string>();
          ids.add(text(resolved.local.id));
          seen.set(evaluator, ids);
        }
      } catch (error) {
        erro = error instanceof Error ? error.message : String(error);
      }
      let status: DistributionExam["status"] = "Pendente";
      if (isWithdrawn(copy)) status = "Correção Especial";
      else if (
        Number(copy.corrigida_central) === 1 ||
        gradedCopies.has(
          JSON.stringify([
            group.graderId,
            text(copy.cod_evento),
            text(copy.cod_disciplina),
            text(copy.id_prova_envelope),
            String(Number(copy.num_avaliador)),
          ]),
        )
      ) {
        status = "Concluída";
      }
      const exam: DistributionExam = {
        id: text(copy.id),
        posicao,
        avaliador: Number(copy.num_avaliador),
        modalidade: !empty(copy.modalidade) ? text(copy.modalidade) : "Online",
        status,
        pedido:
          posicao !== null ? { provaCacheId: text(copy.id), numPosicao: posicao } : { provaCacheId: text(copy.id) },
      };
      if (erro !== undefined) exam.erroIdentificacao = erro;
      provas.push(exam);
    }
    const env = group.envelope;
    if (env) {
      const envId = text(env.id);
      const withdrawn = withdrawals.get(envId);
      const mine = (plansByEnvelope.get(envId) ?? []).filter((p) => p.usuario_id === group.graderId);
      const positions = positionsByEnvelope.get(env);
      for (const plan of mine) {
        const evaluator = Number(plan.num_avaliador);
        const seenHere = seen.get(JSON.stringify(evaluator));
        const graded = gradedPositionsOf(
          gradedPositions.get(JSON.stringify([group.graderId, group.subjectId, String(evaluator)])),
          group,
        );
        if (positions) addPositionExams(provas, group, positions, evaluator, seenHere, withdrawn, graded);
      }
    }
    if (!inOrder(provas))
      provas.sort((a, b) => {
        if (a.posicao === null && b.posicao === null) return 0;
        if (a.posicao === null) return 1;
        if (b.posicao === null) return -1;
        return a.posicao - b.posicao;
      });
    let totalRegular = 0;
    let pendentes = 0;
    for (const p of provas) {
      if (p.status !== "Correção Especial") totalRegular++;
      if (p.status === "Pendente") pendentes++;
    }
    const subject = subjects.get(group.subjectId);
    const grader = users.get(group.graderId);
    result.push({
      id: group.key,
      numero: group.numero,
      disciplina: subject && !empty(subject.nome) ? text(subject.nome) : group.subjectCode,
      evento: group.event,
      corretor: grader && !empty(grader.nome) ? text(grader.nome) : group.graderId,
      corretorId: group.graderId,
      cotaHoje: quota.get(group.graderId) ?? 0,
      totalRegular,
      pendentes,
      provas,
    });
  }
  return result;
}
