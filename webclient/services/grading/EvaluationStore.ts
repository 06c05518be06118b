// The only writer of regular evaluations. Every grading is validated once
// more, independently of the screen, and written as one "PENDENTE" row in one
// guarded transaction headed by the session guard, together with what a
// supervisor release implies (the distribution version check and the
// archiving of the replaced evaluation) and the resolution of an arbitration
// discrepancy. Nothing is written when a check fails; the save is never
// retried. Listeners hear of a save only after its commit.
import type { DatabaseHandle, SqlOperation, SqlValue } from "../../database/types";
import { DISK_FULL_FAILURE, executeTransaction } from "../../database/transaction";
import { distributionVersionGuard, readDistributionVersion } from "../../database/distributionLock";
import { currentConfig } from "../config/ExternalConfig";
import { assertNotWithdrawn, WITHDRAWN_REFUSAL } from "../exams/withdrawn";
import { isConsentCandidate } from "./consent";
import { checkGradeCompleteness, gradeTotal, type GradeMap } from "./GradingScale";
import {
  CONFLICT_NOT_REGRADABLE,
  findPriorEvaluations,
  identifyExam,
  isRecoverableKeepConflict,
  isResendable,
  KEEP_CONFLICT_NOT_RECOVERABLE,
  SEVERAL_HISTORICAL,
} from "./identification";
import type { ExamLabel } from "./label";
import { codigoParts } from "./label";
import { MIN_JUSTIFICATION_LENGTH, requiresReviewOpinion } from "../exams/ExamCache";
import { readCachedExamQuestions, readQuestionStructure, type QuestionRecord } from "../exams/ExamLookup";
import { centralQuestionId } from "./questions";
import { messageOf, readLatestSession, type CachedExamRow, type EvaluationRow, type SessionRow } from "./records";
import { releaseCodes, releaseHash, type ReleaseRecord } from "./release";

export type LocalEvaluation = EvaluationRow;

/** The in-person identification a grading names. */
export interface InPersonExam {
  numEnvelope: number;
  numPosicao: number;
  numAvaliador: number;
  provaEnvelopeId: string | null;
  idProvaEnvelope: string | null;
  liberacaoId?: string | null;
}

/** What a screen hands to `saveEvaluation`. */
export interface GradingInput {
  disciplinaId: string;
  corretorId: string;
  notas: GradeMap;
  somaDasNotas: number;
  idJustificativaZero?: string | null;
  supervisorAnuenteId?: string | null;
  anuenciaEm?: string | null;
  prova?: InPersonExam | null;
  idProvaEnvelope?: string | null;
  numAvaliador?: number | null;
  provaCacheId?: string | null;
  codEvento?: string | null;
  codDisciplina?: string | null;
  exigirParecer?: boolean;
  parecerRevisao?: string | null;
  exigirAnuenciaSupervisorNotaZero?: boolean;
}

export const SAVED_EVENT = "mirtandex:avaliacao-local-gravada";
export const SESSION_REFUSAL = "Sessão não corresponde ao corretor e servidor da avaliação.";
export const RELEASE_MISMATCH = "Liberação não corresponde à avaliação ou possui auditoria inválida.";
export const RELEASE_STALE_IDENTITY =
  "Liberação obsoleta: a identidade central da prova mudou. Identifique a prova novamente.";
export const RELEASE_STALE_DIVERGENCES =
  "Liberação obsoleta: a distribuição ou as divergências da prova mudaram. Identifique a prova novamente.";
export const PREVIOUS_CHANGED = "A versão anterior da avaliação mudou. Identifique a prova e solicite nova liberação.";
export const EXAM_UNAVAILABLE = "Prova selecionada não está disponível para avaliação nesta sessão.";

/** Every column of `avaliacoes_locais`, in table order. */
export const EVALUATION_COLUMNS = [
  "id",
  "disciplina_id",
  "corretor_id",
  "notas_json",
  "soma_das_notas",
  "id_justificativa_zero",
  "supervisor_anuente_id",
  "anuencia_em",
  "status",
  "criado_em",
  "prova_envelope_id",
  "num_envelope",
  "num_posicao",
  "num_avaliador",
  "liberacao_id",
  "id_prova_envelope",
  "cod_evento",
  "cod_disciplina",
  "tentativas",
  "proxima_tentativa_em",
  "ultimo_erro",
  "recibo_json",
  "sincronizado_em",
  "lista_respostas_json",
  "servidor_url",
  "status_avaliacao",
  "flg_nota_mant",
  "parecer_revisao",
  "origem",
  "atendimento_especial_id",
  "parecer_pedagogico",
  "pedagoga_id",
  "coordenador_id",
  "operador_real_id",
  "operador_perfil",
  "representacao_id",
  "corpo_envio_json",
] as const satisfies readonly (keyof EvaluationRow)[];

/** The 26 columns a save writes, in the order of its INSERT. */
export const INSERT_COLUMNS = [
  "id",
  "disciplina_id",
  "corretor_id",
  "notas_json",
  "soma_das_notas",
  "id_justificativa_zero",
  "supervisor_anuente_id",
  "anuencia_em",
  "status",
  "criado_em",
  "prova_envelope_id",
  "num_envelope",
  "num_posicao",
  "num_avaliador",
  "liberacao_id",
  "id_prova_envelope",
  "cod_evento",
  "cod_disciplina",
  "lista_respostas_json",
  "servidor_url",
  "status_avaliacao",
  "flg_nota_mant",
  "parecer_revisao",
  "operador_real_id",
  "operador_perfil",
  "representacao_id",
] as const satisfies readonly (keyof EvaluationRow)[];

/** A save refused because the station's disk is full; the grades stay on screen to be saved again. */
export const DISK_FULL_REFUSAL =
  "Avaliação não gravada: o disco da estação está cheio. Libere espaço e grave novamente.";

const fail = (message: string): never => {
  throw new Error(message);
};

const given = (v: unknown): boolean => v !== null && v !== undefined && v !== "";
const textOrNull = (v: unknown): string | null => (given(v) ? String(v) : null);

/** "CONTINGENCIA:{subject}:{envelope}:{position}" for an exam released outside the distribution, else null. */
export function contingencyExamId(disciplinaId: string, numEnvelope: unknown, numPosicao: unknown): string | null {
  if (typeof numEnvelope !== "number" || typeof numPosicao !== "number") return null;
  if (!Number.isInteger(numEnvelope) || !Number.isInteger(numPosicao)) return null;
  if (numEnvelope < 1 || numEnvelope > 9999 || numPosicao < 1 || numPosicao > 99) return null;
  return `CONTINGENCIA:${disciplinaId}:${numEnvelope}:${numPosicao}`;
}

// ---------------------------------------------------------------------------
// Saved-evaluation listeners

type SavedListener = (row: LocalEvaluation) => void;
const savedListeners = new Set<SavedListener>();

/** Adds a listener called with every saved row; returns its removal. */
export function onEvaluationSaved(listener: SavedListener): () => void {
  savedListeners.add(listener);
  return () => {
    savedListeners.delete(listener);
  };
}

function announceSaved(row: LocalEvaluation): void {
  if (typeof window !== "undefined" && typeof window.dispatchEvent === "function") {
    window.dispatchEvent(new Event(SAVED_EVENT));
  }
  for (const listener of [...savedListeners]) {
    try {
      listener(row);
    } catch (error) {
      console.error("Falha num ouvinte de avaliação gravada:", error);
    }
  }
}

// ---------------------------------------------------------------------------
// Zero-grade justifications

export interface ZeroJustification {
  id: string;
  disciplina_id: string | null;
  motivo: string;
  descricao: string;
  ativa: number;
}

/** The justifications a zero total of this subject (and event, on this server) may cite, sorted by id. */
export async function listZeroJustifications(
  db: DatabaseHandle,
  disciplinaId: string,
  codEvento?: string | null,
  codDisciplina?: string | null,
  servidorUrl?: string | null,
): Promise<ZeroJustification[]> {
  let evento = textOrNull(codEvento);
  let disciplina = textOrNull(codDisciplina);
  let server = textOrNull(servidorUrl);
  if (evento === null || disciplina === null) {
    const rows = await db.select<{ codigo: string }>("SELECT codigo FROM disciplinas WHERE id = ?", [disciplinaId]);
    const parts = rows[0] ? codigoParts(rows[0].codigo) : null;
    if (parts && (server === null || parts.servidor === server)) {
      evento ??= textOrNull(parts.evento);
      disciplina ??= textOrNull(parts.disciplina);
      if (server === null && typeof parts.servidor === "string") server = parts.servidor;
    }
  }
  if (server === null && evento !== null && disciplina !== null) {
    server = (await readLatestSession(db))?.servidor_url ?? null;
  }
  let eventList: Set<string> | null = null;
  if (evento !== null && disciplina !== null && server !== null) {
    const rows = await db.select<{ justificativa_id: string }>(
      "SELECT justificativa_id FROM justificativas_evento WHERE servidor_url = ? AND cod_evento = ? AND cod_disciplina = ?",
      [server, evento, disciplina],
    );
    eventList = new Set(rows.map((r) => r.justificativa_id));
  }
  const all = await db.select<ZeroJustification>(
    "SELECT id, disciplina_id, motivo, descricao, ativa FROM justificativas_zero WHERE ativa = 1 ORDER BY id",
  );
  return all
    .filter((j) => (eventList ? eventList.has(j.id) : j.disciplina_id === null || j.disciplina_id === disciplinaId))
    .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

// ---------------------------------------------------------------------------
// Release re-verification

async function readRelease(db: DatabaseHandle, id: string): Promise<ReleaseRecord | undefined> {
  const rows = await db.select<ReleaseRecord>("SELECT * FROM log_liberacoes_prova WHERE id = ?", [id]);
  return rows[0];
}

/** Re-verifies the release record a new row names; returns the record or throws. */
export async function validateRelease(db: DatabaseHandle, row: LocalEvaluation): Promise<ReleaseRecord> {
  const record = row.liberacao_id ? await readRelease(db, row.liberacao_id) : undefined;
  if (!record) return fail(RELEASE_MISMATCH);
  const codes = releaseCodes(record.motivo);
  const { hash_sha256, ...fields } = record;
  const hashMatches = hash_sha256 === (await releaseHash(fields));
  const sameExam =
    record.corretor_id === row.corretor_id &&
    (record.servidor_url ?? null) === (row.servidor_url ?? null) &&
    record.disciplina_id === row.disciplina_id &&
    record.num_envelope === row.num_envelope &&
    record.num_posicao === row.num_posicao &&
    record.num_avaliador === row.num_avaliador &&
    given(record.supervisor_id) &&
    codes.length > 0;
  let sameIds: boolean;
  if (record.id_prova_envelope !== null || record.prova_envelope_id !== null) {
    sameIds =
      (record.id_prova_envelope ?? null) === (row.id_prova_envelope ?? null) &&
      (record.prova_envelope_id ?? null) === (row.prova_envelope_id ?? null);
  } else {
    const contingency = contingencyExamId(record.disciplina_id, record.num_envelope, record.num_posicao);
    sameIds = contingency !== null && row.id_prova_envelope === contingency && row.prova_envelope_id === contingency;
  }
  if (!hashMatches || !sameExam || !sameIds) fail(RELEASE_MISMATCH);
  const candidate = await isConsentCandidate(db, {
    corretorId: row.corretor_id,
    disciplinaId: row.disciplina_id,
    supervisorId: record.supervisor_id,
    recorrecao: codes.includes("JA_CORRIGIDA"),
  });
  if (!candidate) fail(RELEASE_MISMATCH);

  if (record.prova_envelope_id !== null) {
    const positions = await db.select<{
      id_prova_envelope: string | null;
      num_posicao: number;
      disciplina_id: string;
      num_envelope: number;
      status: string;
      servidor_url: string | null;
    }>(
      `SELECT pe.id_prova_envelope, pe.num_posicao, e.disciplina_id, e.num_envelope, e.status, e.servidor_url
         FROM provas_envelope pe JOIN envelopes e ON e.id = pe.envelope_id WHERE pe.id = ?`,
      [record.prova_envelope_id],
    );
    const p = positions[0];
    const still =
      p !== undefined &&
      (p.id_prova_envelope ?? record.prova_envelope_id) === record.id_prova_envelope &&
      p.num_posicao === record.num_posicao &&
      p.disciplina_id === record.disciplina_id &&
      p.num_envelope === record.num_envelope &&
      p.status !== "revogado" &&
      (p.servidor_url === null || p.servidor_url === record.servidor_url);
    if (!still) fail(RELEASE_STALE_IDENTITY);
  }

  let label: ExamLabel;
  try {
    label = JSON.parse(record.identificacao_json ?? "") as ExamLabel;
  } catch {
    return fail("Identificação da liberação inválida.");
  }
  if (
    label === null ||
    typeof label !== "object" ||
    label.numEnvelope !== record.num_envelope ||
    label.numPosicao !== record.num_posicao ||
    label.numAvaliador !== record.num_avaliador
  ) {
    fail("Identificação da liberação inválida.");
  }

  const again = await identifyExam(db, record.corretor_id, label);
  if (again.tipo === "erro") fail(again.mensagem);
  if (again.tipo === "erro") return record;
  const identity = again.prova.idProvaEnvelope ?? again.prova.provaEnvelopeId;
  const unreleased = again.tipo === "divergente" && again.divergencias.some((d) => !codes.includes(d.codigo));
  if (again.disciplina.id !== record.disciplina_id || identity !== record.id_prova_envelope || unreleased) {
    fail(RELEASE_STALE_DIVERGENCES);
  }
  return record;
}

/** The statements a released save adds: the version check and, for a re-grading, the replacement. */
export async function releaseOperations(db: DatabaseHandle, row: LocalEvaluation): Promise<SqlOperation[]> {
  const version = await readDistributionVersion(db);
  const record = await validateRelease(db, row);
  const operations: SqlOperation[] = [distributionVersionGuard(version, false)];
  if (!releaseCodes(record.motivo).includes("JA_CORRIGIDA")) return operations;

  const prior = await findPriorEvaluations(db, {
    corretorId: row.corretor_id,
    servidorUrl: row.servidor_url,
    disciplinaId: row.disciplina_id,
    numEnvelope: row.num_envelope,
    numPosicao: row.num_posicao,
    numAvaliador: row.num_avaliador,
    idProvaEnvelope: row.id_prova_envelope,
  });
  if (prior.length > 1) fail(SEVERAL_HISTORICAL);
  const previous = prior[0];
  let details: unknown;
  try {
    details = JSON.parse(record.detalhes_json ?? "");
  } catch {
    details = null;
  }
  const entry = Array.isArray(details)
    ? (details as { codigo?: unknown; avaliacao_anterior_id?: unknown }[]).find((d) => d?.codigo === "JA_CORRIGIDA")
    : undefined;
  if (!entry || (entry.avaliacao_anterior_id ?? null) !== (previous?.id ?? null)) fail(PREVIOUS_CHANGED);
  if (!previous) return operations;
  if (!isResendable(previous, true)) fail(CONFLICT_NOT_REGRADABLE);
  if (previous.status === "CONFLITO" && !(await isRecoverableKeepConflict(db, previous))) {
    fail(KEEP_CONFLICT_NOT_RECOVERABLE);
  }
  const attempts = await db.select<Record<string, unknown>>(
    "SELECT * FROM tentativas_envio WHERE avaliacao_id = ? ORDER BY iniciado_em, rowid",
    [previous.id],
  );
  const archived: Record<string, unknown> = {};
  for (const column of EVALUATION_COLUMNS) archived[column] = previous[column] ?? null;
  operations.push({
    query: `INSERT INTO avaliacoes_substituidas
      (id, avaliacao_id, substituida_por, liberacao_id, avaliacao_json, tentativas_json, substituida_em)
      VALUES (?, ?, ?, ?, ?, ?, ?)`,
    bindValues: [
      crypto.randomUUID(),
      previous.id,
      row.id,
      record.id,
      JSON.stringify(archived),
      JSON.stringify(attempts),
      row.criado_em,
    ],
    expectedRowsAffected: 1,
  });
  operations.push({
    query: `DELETE FROM avaliacoes_locais WHERE ${EVALUATION_COLUMNS.map((c) => `${c} IS ?`).join(" AND ")}`,
    bindValues: EVALUATION_COLUMNS.map((c) => (previous[c] ?? null) as SqlValue),
    expectedRowsAffected: 1,
  });
  return operations;
}

// ---------------------------------------------------------------------------
// Saving

/** The guard that commits only while the session read is still current. */
export function sessionGuard(session: SessionRow): SqlOperation {
  return {
    query: `UPDATE sessao_usuario SET versao = ?
      WHERE id = ? AND versao = ? AND token = ? AND usuario_id = ? AND servidor_url = ?
        AND impersonated_by_usuario_id IS ?`,
    bindValues: [
      session.versao,
      session.id,
      session.versao,
      session.token,
      session.usuario_id,
      session.servidor_url,
      session.impersonated_by_usuario_id ?? null,
    ],
    expectedRowsAffected: 1,
  };
}

/** Fails the save when one grader would hold two evaluator numbers of one exam on one server. */
export async function assertOneEvaluatorRole(
  db: DatabaseHandle,
  row: Pick<
    LocalEvaluation,
    | "corretor_id"
    | "id_prova_envelope"
    | "num_avaliador"
    | "servidor_url"
    | "disciplina_id"
    | "num_envelope"
    | "num_posicao"
  >,
  inPerson: boolean,
): Promise<void> {
  const others = await db.select<{ num_avaliador: number; servidor_url: string | null }>(
    `SELECT num_avaliador, servidor_url FROM avaliacoes_locais
      WHERE corretor_id = ? AND num_avaliador <> ?
        AND (id_prova_envelope = ?
             OR (? = 1 AND disciplina_id = ? AND num_envelope = ? AND num_posicao = ?))
      ORDER BY rowid`,
    [
      row.corretor_id,
      row.num_avaliador,
      row.id_prova_envelope,
      inPerson ? 1 : 0,
      row.disciplina_id,
      row.num_envelope,
      row.num_posicao,
    ],
  );
  const clash = others.find((o) => (o.servidor_url ?? null) === (row.servidor_url ?? null));
  if (clash) {
    fail(
      `O mesmo corretor não pode gravar a ${row.num_avaliador}ª e a ${clash.num_avaliador}ª avaliação da mesma prova.`,
    );
  }
}

async function activeCachedExam(
  db: DatabaseHandle,
  where: string,
  values: SqlValue[],
): Promise<CachedExamRow | undefined> {
  const rows = await db.select<CachedExamRow>(`SELECT * FROM provas_cache WHERE ativo = 1 AND ${where}`, values);
  return rows[0];
}

function insertOperation(row: LocalEvaluation): SqlOperation {
  return {
    query: `INSERT INTO avaliacoes_locais (${INSERT_COLUMNS.join(", ")}) VALUES (${INSERT_COLUMNS.map(() => "?").join(", ")})`,
    bindValues: INSERT_COLUMNS.map((c) => row[c] as SqlValue),
    expectedRowsAffected: 1,
  };
}

function gradesJson(questoes: readonly QuestionRecord[], notas: GradeMap): string {
  const ordered: Record<string, number> = {};
  for (const q of [...questoes].sort((a, b) => a.numero_questao - b.numero_questao)) {
    ordered[String(q.numero_questao)] = notas[q.numero_questao] as number;
  }
  return JSON.stringify(ordered);
}

/** A complete row with the store's defaults for the columns a save leaves alone. */
function completeRow(values: Pick<LocalEvaluation, (typeof INSERT_COLUMNS)[number]>): LocalEvaluation {
  return {
    ...values,
    tentativas: 0,
    proxima_tentativa_em: null,
    ultimo_erro: null,
    recibo_json: null,
    sincronizado_em: null,
    origem: "REGULAR",
    atendimento_especial_id: null,
    parecer_pedagogico: null,
    pedagoga_id: null,
    coordenador_id: null,
    corpo_envio_json: null,
  };
}

async function commit(
  db: DatabaseHandle,
  session: SessionRow,
  row: LocalEvaluation,
  extra: { release: SqlOperation[]; after: SqlOperation[] },
): Promise<LocalEvaluation> {
  try {
    await executeTransaction(db, [sessionGuard(session), ...extra.release, insertOperation(row), ...extra.after]);
  } catch (error) {
    if (messageOf(error) === DISK_FULL_FAILURE) fail(DISK_FULL_REFUSAL);
    throw error;
  }
  announceSaved(row);
  return row;
}

/** Validates a grading once more and saves it as a pending evaluation; returns the saved row or throws one message. */
export async function saveEvaluation(db: DatabaseHandle, input: GradingInput): Promise<LocalEvaluation> {
  if (!input.disciplinaId || !input.corretorId) fail("Disciplina e corretor são obrigatórios para gravar a avaliação.");
  if (given(input.idProvaEnvelope) !== given(input.numAvaliador)) {
    fail("Prova e número do avaliador devem ser informados juntos.");
  }
  if (typeof input.somaDasNotas !== "number" || !Number.isFinite(input.somaDasNotas) || input.somaDasNotas < 0) {
    fail("Soma das notas inválida.");
  }
  const prova = input.prova ?? null;
  let numAvaliador = prova ? prova.numAvaliador : input.numAvaliador;
  if (typeof numAvaliador !== "number" || ![1, 2, 3, 4].includes(numAvaliador)) {
    fail("Avaliação sem prova ou com número de avaliador inválido não pode ser gravada.");
  }

  const session = await readLatestSession(db);
  if (!session || session.usuario_id !== input.corretorId || !session.servidor_url) fail(SESSION_REFUSAL);
  const sess = session as SessionRow;
  const server = sess.servidor_url as string;

  let codEvento = textOrNull(input.codEvento);
  let codDisciplina = textOrNull(input.codDisciplina);
  let idProvaEnvelope = textOrNull(input.idProvaEnvelope);
  let provaCacheId = textOrNull(input.provaCacheId);

  const subjects = await db.select<{ codigo: string }>("SELECT codigo FROM disciplinas WHERE id = ?", [
    input.disciplinaId,
  ]);
  const subjectParts = subjects[0] ? codigoParts(subjects[0].codigo) : null;
  const ownParts = subjectParts && subjectParts.servidor === server ? subjectParts : null;
  if (ownParts && prova && !given(prova.idProvaEnvelope) && !given(prova.provaEnvelopeId) && idProvaEnvelope === null) {
    codEvento ??= textOrNull(ownParts.evento);
    codDisciplina ??= textOrNull(ownParts.disciplina);
  }

  if (prova && given(prova.idProvaEnvelope)) {
    if (idProvaEnvelope !== null && idProvaEnvelope !== String(prova.idProvaEnvelope)) {
      fail("Identificação central diverge da prova presencial.");
    }
    if (provaCacheId === null) {
      const copy = await activeCachedExam(
        db,
        "dono_usuario_id = ? AND servidor_url = ? AND disciplina_id = ? AND id_prova_envelope = ? AND num_avaliador = ?",
        [input.corretorId, server, input.disciplinaId, String(prova.idProvaEnvelope), prova.numAvaliador],
      );
      if (!copy) return fail("Estrutura da prova presencial indisponível no cache.");
      provaCacheId = copy.id;
      idProvaEnvelope = copy.id_prova_envelope;
      numAvaliador = copy.num_avaliador;
      codEvento = copy.cod_evento;
      codDisciplina = copy.cod_disciplina;
    }
  }
  const evaluator = numAvaliador as number;

  try {
    await assertNotWithdrawn(db, {
      disciplinaId: input.disciplinaId,
      servidorUrl: server,
      codEvento,
      codDisciplina,
      idProvaEnvelope: idProvaEnvelope ?? textOrNull(prova?.idProvaEnvelope) ?? textOrNull(prova?.provaEnvelopeId),
      numEnvelope: prova?.numEnvelope ?? null,
      numPosicao: prova?.numPosicao ?? null,
    });
  } catch {
    fail(WITHDRAWN_REFUSAL);
  }

  let exigirParecer = input.exigirParecer === true;
  let cached: CachedExamRow | undefined;
  if (provaCacheId !== null) {
    cached = await activeCachedExam(db, "id = ? AND dono_usuario_id = ? AND servidor_url = ?", [
      provaCacheId,
      input.corretorId,
      server,
    ]);
    const centralId = idProvaEnvelope ?? textOrNull(prova?.idProvaEnvelope);
    const released = given(prova?.liberacaoId);
    if (
      !cached ||
      (centralId !== null && cached.id_prova_envelope !== centralId) ||
      Number(cached.num_avaliador) !== evaluator ||
      cached.disciplina_id !== input.disciplinaId ||
      (Number(cached.corrigida_central) === 1 && !released)
    ) {
      return fail(EXAM_UNAVAILABLE);
    }
    if (requiresReviewOpinion(cached.dados_json)) exigirParecer = true;
  } else if (evaluator === 4) {
    const copies = await db.select<{ dados_json: string }>(
      `SELECT dados_json FROM provas_cache WHERE ativo = 1 AND dono_usuario_id = ? AND servidor_url = ?
          AND disciplina_id = ? AND num_avaliador = 4
          AND (id_prova_envelope = ? OR (? IS NOT NULL AND envelope_numero = ?))`,
      [
        input.corretorId,
        server,
        input.disciplinaId,
        idProvaEnvelope ?? textOrNull(prova?.provaEnvelopeId),
        prova?.numEnvelope ?? null,
        prova?.numEnvelope ?? null,
      ],
    );
    if (copies.some((c) => requiresReviewOpinion(c.dados_json))) exigirParecer = true;
  }

  const questoes = cached
    ? await readCachedExamQuestions(db, cached.id, input.corretorId, server)
    : await readQuestionStructure(db, input.disciplinaId);
  const numbers = questoes.map((q) => q.numero_questao);
  const notas = input.notas ?? {};
  const gradeKeys = Object.keys(notas).filter((k) => notas[k] !== undefined);
  const completeness = checkGradeCompleteness(questoes, notas);
  if (
    !completeness.completo ||
    new Set(numbers).size !== numbers.length ||
    gradeKeys.length !== numbers.length ||
    !gradeKeys.every((k) => numbers.includes(Number(k)) && String(Number(k)) === k)
  ) {
    fail("Avaliação incompleta ou com notas inválidas para a disciplina.");
  }
  const total = gradeTotal(questoes, notas);
  if (input.somaDasNotas !== total) fail("Soma das notas não corresponde às notas das questões.");

  const justification = textOrNull(input.idJustificativaZero);
  const supervisor = textOrNull(input.supervisorAnuenteId);
  const consentAt = textOrNull(input.anuenciaEm);
  if (total === 0 && justification === null) fail("Prova com nota zero exige justificativa formal.");
  if (total > 0 && (justification !== null || supervisor !== null || consentAt !== null)) {
    fail("Justificativa de nota zero só se aplica a provas com soma zero.");
  }
  if (justification !== null) {
    const allowed = await listZeroJustifications(
      db,
      input.disciplinaId,
      codEvento,
      codDisciplina,
      provaCacheId !== null ? server : undefined,
    );
    if (!allowed.some((j) => j.id === justification)) fail("Justificativa de nota zero inválida para a disciplina.");
  }
  if ((supervisor === null) !== (consentAt === null)) {
    fail("Supervisor anuente e data da anuência devem ser gravados juntos.");
  }
  const consentRequired =
    input.exigirAnuenciaSupervisorNotaZero === true ||
    currentConfig().config.exigirAnuenciaSupervisorNotaZero !== false;
  if (total === 0 && consentRequired && supervisor === null)
    fail("Prova com nota zero exige a anuência do supervisor.");
  if (
    supervisor !== null &&
    !(await isConsentCandidate(db, {
      corretorId: input.corretorId,
      disciplinaId: input.disciplinaId,
      supervisorId: supervisor,
    }))
  ) {
    fail("Supervisor anuente sem permissão para anuir à nota zero deste corretor.");
  }

  const opinion = (input.parecerRevisao ?? "").trim();
  if (evaluator === 4 && (exigirParecer || opinion !== "") && opinion.length < MIN_JUSTIFICATION_LENGTH) {
    fail(
      exigirParecer
        ? `A retificação da revisão exige parecer com pelo menos ${MIN_JUSTIFICATION_LENGTH} caracteres.`
        : `Complete o parecer da revisão com pelo menos ${MIN_JUSTIFICATION_LENGTH} caracteres ou apague o texto para continuar sem parecer.`,
    );
  }

  const centralIdentity = idProvaEnvelope ?? textOrNull(prova?.idProvaEnvelope) ?? textOrNull(prova?.provaEnvelopeId);
  const contingency = prova ? contingencyExamId(input.disciplinaId, prova.numEnvelope, prova.numPosicao) : null;
  const identity = centralIdentity ?? contingency;
  if (identity === null) {
    fail("Prova sem identificação da central: pré-carregue a prova antes de corrigi-la. A avaliação não foi gravada.");
  }

  const base = {
    corretor_id: input.corretorId,
    id_prova_envelope: identity,
    num_avaliador: evaluator,
    servidor_url: server,
    disciplina_id: input.disciplinaId,
    num_envelope: prova?.numEnvelope ?? null,
    num_posicao: prova?.numPosicao ?? null,
  };
  await assertOneEvaluatorRole(db, base, prova !== null);

  const row = completeRow({
    id: crypto.randomUUID(),
    disciplina_id: input.disciplinaId,
    corretor_id: input.corretorId,
    notas_json: gradesJson(questoes, notas),
    soma_das_notas: total,
    id_justificativa_zero: justification,
    supervisor_anuente_id: supervisor,
    anuencia_em: consentAt,
    status: "PENDENTE",
    criado_em: new Date().toISOString(),
    prova_envelope_id: textOrNull(prova?.provaEnvelopeId) ?? centralIdentity ?? contingency,
    num_envelope: prova?.numEnvelope ?? null,
    num_posicao: prova?.numPosicao ?? null,
    num_avaliador: evaluator,
    liberacao_id: textOrNull(prova?.liberacaoId),
    id_prova_envelope: identity,
    cod_evento: codEvento,
    cod_disciplina: codDisciplina,
    lista_respostas_json: JSON.stringify(
      questoes.map((q) => ({
        id: centralQuestionId(
          q.id,
          server,
          codEvento ?? textOrNull(ownParts?.evento),
          codDisciplina ?? textOrNull(ownParts?.disciplina),
        ),
        resposta: notas[q.numero_questao] as number,
      })),
    ),
    servidor_url: server,
    status_avaliacao: evaluator === 3 ? "D" : evaluator === 4 ? "R" : "C",
    flg_nota_mant: "N",
    parecer_revisao: evaluator === 4 && opinion.length >= MIN_JUSTIFICATION_LENGTH ? opinion : null,
    operador_real_id: sess.impersonated_by_usuario_id ?? input.corretorId,
    operador_perfil: sess.perfil ?? null,
    representacao_id: sess.representacao_id ?? null,
  });

  const release = row.liberacao_id !== null ? await releaseOperations(db, row) : [];
  const after: SqlOperation[] = [];
  if (evaluator === 3) {
    after.push({
      query: `UPDATE discrepancias_locais SET status = 'RESOLVIDA', arbitro_id = ?, avaliacao_id = ?, resolvida_em = ?
        WHERE id = ? AND (status = 'PENDENTE' OR avaliacao_id IS NULL
          OR NOT EXISTS (SELECT 1 FROM avaliacoes_locais a WHERE a.id = discrepancias_locais.avaliacao_id))`,
      bindValues: [
        input.corretorId,
        row.id,
        row.criado_em,
        JSON.stringify([input.corretorId, server, String(identity)]),
      ],
      expectedRowsAffected: null,
    });
  }
  return commit(db, sess, row, { release, after });
}

// ---------------------------------------------------------------------------
// "Manter Notas"

interface ReviewContext {
  tipo: "revisao";
  homologadas: Record<string, unknown> | null;
  somaHomologada: number | null;
}

function reviewContext(text: string | null): ReviewContext | null {
  try {
    const parsed = JSON.parse(text ?? "") as ReviewContext;
    return parsed && typeof parsed === "object" && parsed.tipo === "revisao" ? parsed : null;
  } catch {
    return null;
  }
}

/** A review keeps the homologated grades ("Manter Notas"); returns the saved row. */
export async function keepHomologatedGrades(
  db: DatabaseHandle,
  input: { provaCacheId: string; corretorId: string; prova?: InPersonExam | null },
): Promise<LocalEvaluation> {
  const session = await readLatestSession(db);
  if (!session || session.usuario_id !== input.corretorId || !session.servidor_url) {
    fail("Sessão do revisor indisponível para manter as notas.");
  }
  const sess = session as SessionRow;
  const server = sess.servidor_url as string;
  const prova = input.prova ?? null;
  const cached = await activeCachedExam(db, "id = ? AND dono_usuario_id = ? AND servidor_url = ?", [
    input.provaCacheId,
    input.corretorId,
    server,
  ]);
  if (!cached || (Number(cached.corrigida_central) === 1 && !given(prova?.liberacaoId))) return fail(EXAM_UNAVAILABLE);
  if (Number(cached.num_avaliador) !== 4) fail('"Manter Notas" só vale para a revisão (4ª avaliação).');
  if (prova) {
    const matches =
      prova.numAvaliador === 4 &&
      Number(cached.envelope_numero) === prova.numEnvelope &&
      (!given(prova.idProvaEnvelope) || String(prova.idProvaEnvelope) === cached.id_prova_envelope);
    if (!matches) fail("Identificação presencial diverge da prova selecionada.");
  }
  const context = reviewContext(cached.contexto_banca_json);
  if (!context || !context.homologadas || typeof context.homologadas !== "object") {
    fail("Notas homologadas indisponíveis: não é possível manter as notas.");
  }
  const homologadas = (context as ReviewContext).homologadas as Record<string, unknown>;
  const base = {
    corretor_id: input.corretorId,
    id_prova_envelope: cached.id_prova_envelope,
    num_avaliador: 4,
    servidor_url: server,
    disciplina_id: cached.disciplina_id,
    num_envelope: prova?.numEnvelope ?? null,
    num_posicao: prova?.numPosicao ?? null,
  };
  await assertOneEvaluatorRole(db, base, prova !== null);
  try {
    await assertNotWithdrawn(db, {
      disciplinaId: cached.disciplina_id,
      servidorUrl: server,
      codEvento: cached.cod_evento,
      codDisciplina: cached.cod_disciplina,
      idProvaEnvelope: cached.id_prova_envelope,
      numEnvelope: prova?.numEnvelope ?? null,
      numPosicao: prova?.numPosicao ?? null,
    });
  } catch {
    fail(WITHDRAWN_REFUSAL);
  }
  const questoes = await readCachedExamQuestions(db, cached.id, input.corretorId, server);
  const kept: Record<number, number> = {};
  for (const q of questoes) {
    const value = homologadas[String(q.numero_questao)];
    if (typeof value !== "number" || !Number.isFinite(value)) {
      fail("Notas homologadas incompletas: não é possível manter as notas.");
    }
    kept[q.numero_questao] = value as number;
  }
  const sum = Object.values(kept).reduce((a, b) => a + b, 0);
  const total =
    typeof context!.somaHomologada === "number" && Number.isFinite(context!.somaHomologada)
      ? context!.somaHomologada
      : Math.round(sum * 1e6) / 1e6;
  const row = completeRow({
    id: crypto.randomUUID(),
    disciplina_id: cached.disciplina_id,
    corretor_id: input.corretorId,
    notas_json: gradesJson(questoes, kept),
    soma_das_notas: total,
    id_justificativa_zero: null,
    supervisor_anuente_id: null,
    anuencia_em: null,
    status: "PENDENTE",
    criado_em: new Date().toISOString(),
    prova_envelope_id: prova ? textOrNull(prova.provaEnvelopeId) : cached.id_prova_envelope,
    num_envelope: prova?.numEnvelope ?? null,
    num_posicao: prova?.numPosicao ?? null,
    num_avaliador: 4,
    liberacao_id: textOrNull(prova?.liberacaoId),
    id_prova_envelope: cached.id_prova_envelope,
    cod_evento: cached.cod_evento,
    cod_disciplina: cached.cod_disciplina,
    lista_respostas_json: JSON.stringify(
      questoes.map((q) => ({
        id: centralQuestionId(q.id, server, cached.cod_evento, cached.cod_disciplina),
        resposta: kept[q.numero_questao],
      })),
    ),
    servidor_url: server,
    status_avaliacao: "M",
    flg_nota_mant: "S",
    parecer_revisao: null,
    operador_real_id: sess.impersonated_by_usuario_id ?? input.corretorId,
    operador_perfil: sess.perfil ?? null,
    representacao_id: sess.representacao_id ?? null,
  });
  const release = row.liberacao_id !== null ? await releaseOperations(db, row) : [];
  return commit(db, sess, row, { release, after: [] });
}
