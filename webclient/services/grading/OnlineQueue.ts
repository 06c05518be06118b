// The online grading queue: the session's cached online exams in one fixed
// order (event, subject, envelope, exam, evaluator; texts in the pt-BR numeric
// collation so "2" precedes "10"), with envelope ranks, the grader's rejection
// of each exam and its status. Also the check that decides whether a rejected
// or concluded exam may be graded again under a supervisor's release, and the
// choice between the in-person and the online grading screens. Guarantees:
// nothing here writes to the database or to the browser-side storage.
import type { DatabaseHandle } from "../../database/types";
import {
  evaluatorPhaseLabel,
  normalizeModality,
  notifyExamsUpdated,
  onExamsUpdated,
  requiresReviewOpinion,
} from "../exams/ExamCache";
import { resolveEnvelopePosition } from "../exams/ExamLookup";
import { listPendingExams, listPreloadFailures, listSessionExams } from "../preload/BatchPreloader";
import {
  registerGradingViewResolver,
  storedManualView,
  type GradingScreen,
  type GradingView,
} from "../shell/gradingView";
import { findPriorEvaluations, identifyExam, isResendable, type IdentificationResult } from "./identification";
import type { ExamLabel } from "./label";
import { readLatestSession, type CachedExamIdentityColumn, type CachedExamRow, type EvaluationRow } from "./records";

export { onExamsUpdated, notifyExamsUpdated };

export type QueueStatus = "Pendente" | "Em correção" | "Concluída" | "Rejeitada";

export interface QueueRejection {
  avaliacaoId: string;
  status: "QUARENTENA" | "CONFLITO";
  motivo: string;
  elegivel: boolean;
}

export interface QueueEntry extends CachedExamRow {
  exigirParecerRevisao: boolean;
  chaveEnvelope: string;
  posicaoNoEnvelope: number;
  totalNoEnvelope: number;
  fase: string;
  rejeicao?: QueueRejection;
  status: QueueStatus;
}

export const DEFAULT_REJECTION_REASON = "Avaliação rejeitada pela central.";

const collator = new Intl.Collator("pt-BR", { numeric: true });

const text = (v: unknown): string => (v === null || v === undefined ? "" : String(v));

/** Numbers first in ascending order; values that are not numbers after them. */
function compareNumbers(a: unknown, b: unknown): number {
  const x = a === null || a === undefined || a === "" ? NaN : Number(a);
  const y = b === null || b === undefined || b === "" ? NaN : Number(b);
  const xn = Number.isFinite(x);
  const yn = Number.isFinite(y);
  if (xn && yn) return x - y;
  if (xn) return -1;
  if (yn) return 1;
  return 0;
}

/** Each distinct text's rank in the collation, so sorting compares numbers. */
function collationRanks(values: string[]): Map<string, number> {
  const distinct = [...new Set(values)].sort((a, b) => collator.compare(a, b));
  const ranks = new Map<string, number>();
  // Texts that collate as equal share a rank.
  distinct.forEach((v, i) =>
    ranks.set(v, i > 0 && collator.compare(distinct[i - 1], v) === 0 ? ranks.get(distinct[i - 1])! : i),
  );
  return ranks;
}

/** The queue order: event, subject, envelope (as a number), exam, evaluator (as a number). */
function sortQueue<T extends CachedExamRow>(rows: T[]): T[] {
  const event = collationRanks(rows.map((r) => text(r.cod_evento)));
  const subject = collationRanks(rows.map((r) => text(r.cod_disciplina)));
  const exam = collationRanks(rows.map((r) => text(r.id_prova_envelope)));
  const keyed = rows.map((r) => ({
    r,
    e: event.get(text(r.cod_evento))!,
    s: subject.get(text(r.cod_disciplina))!,
    x: exam.get(text(r.id_prova_envelope))!,
  }));
  keyed.sort(
    (a, b) =>
      a.e - b.e ||
      a.s - b.s ||
      compareNumbers(a.r.envelope_numero, b.r.envelope_numero) ||
      a.x - b.x ||
      compareNumbers(a.r.num_avaliador, b.r.num_avaliador),
  );
  return keyed.map((k) => k.r);
}

export const envelopeKey = (e: Pick<CachedExamRow, "cod_evento" | "cod_disciplina" | "envelope_numero">): string =>
  `${text(e.cod_evento)}:${text(e.cod_disciplina)}:${text(e.envelope_numero)}`;

const examKey = (idProvaEnvelope: unknown, numAvaliador: unknown) => `${text(idProvaEnvelope)}|${Number(numAvaliador)}`;

function baseStatus(entry: Omit<QueueEntry, "status">, hasEvaluation: boolean): QueueStatus {
  const central = Number(entry.corrigida_central) === 1;
  if (entry.rejeicao && !central) return "Rejeitada";
  if (central || hasEvaluation) return "Concluída";
  return "Pendente";
}

type EvaluationSummary = Pick<
  EvaluationRow,
  | "id"
  | "status"
  | "ultimo_erro"
  | "recibo_json"
  | "sincronizado_em"
  | "num_avaliador"
  | "flg_nota_mant"
  | "id_prova_envelope"
>;

/**
 * The queue of the current session: its active cached exams that are not
 * in-person, in queue order, each with its envelope rank and status. The
 * statuses mark no exam "Em correção"; `withActiveStatus` does that.
 */
export async function buildOnlineQueue(db: DatabaseHandle): Promise<QueueEntry[]> {
  const exams = (await listSessionExams(db)) as unknown as CachedExamRow[];
  if (exams.length === 0) return [];
  // Every session exam belongs to the session's user and server.
  const session = { usuario_id: exams[0].dono_usuario_id, servidor_url: exams[0].servidor_url };
  const evaluations = await db.select<EvaluationSummary>(
    `SELECT id, status, ultimo_erro, recibo_json, sincronizado_em, num_avaliador, flg_nota_mant, id_prova_envelope
       FROM avaliacoes_locais WHERE corretor_id = ? AND servidor_url = ? ORDER BY rowid`,
    [session.usuario_id, session.servidor_url],
  );
  const byExam = new Map<string, EvaluationSummary[]>();
  for (const ev of evaluations) {
    const key = examKey(ev.id_prova_envelope, ev.num_avaliador);
    const list = byExam.get(key);
    if (list) list.push(ev);
    else byExam.set(key, [ev]);
  }

  const online = sortQueue(exams.filter((e) => normalizeModality(e.modalidade) !== "presencial"));
  const totals = new Map<string, number>();
  for (const e of online) {
    const key = envelopeKey(e);
    totals.set(key, (totals.get(key) ?? 0) + 1);
  }
  const seen = new Map<string, number>();
  return online.map((exam) => {
    const chaveEnvelope = envelopeKey(exam);
    const posicaoNoEnvelope = (seen.get(chaveEnvelope) ?? 0) + 1;
    seen.set(chaveEnvelope, posicaoNoEnvelope);
    const own = byExam.get(examKey(exam.id_prova_envelope, exam.num_avaliador)) ?? [];
    const rejected = own.find((ev) => ev.status === "QUARENTENA" || ev.status === "CONFLITO");
    // The added fields come first: spreading a wide row and then adding keys is slow in V8.
    const entry: QueueEntry = {
      exigirParecerRevisao: requiresReviewOpinion(exam.dados_json),
      chaveEnvelope,
      posicaoNoEnvelope,
      totalNoEnvelope: totals.get(chaveEnvelope) ?? 1,
      fase: evaluatorPhaseLabel(exam.num_avaliador),
      rejeicao: undefined,
      status: "Pendente",
      ...exam,
    };
    if (rejected) {
      entry.rejeicao = {
        avaliacaoId: rejected.id,
        status: rejected.status as QueueRejection["status"],
        motivo: rejected.ultimo_erro || DEFAULT_REJECTION_REASON,
        elegivel: own.length === 1 && Number(exam.corrigida_central) !== 1 && isResendable(rejected, false),
      };
    }
    entry.status = baseStatus(entry, own.length > 0);
    return entry;
  });
}

/** The statuses again with `activeId` in grading; a concluded or rejected entry keeps its status. */
export function withActiveStatus(queue: QueueEntry[], activeId: string | null): QueueEntry[] {
  return queue.map((entry) => {
    const wanted: QueueStatus =
      entry.status === "Concluída" || entry.status === "Rejeitada"
        ? entry.status
        : entry.id === activeId
          ? "Em correção"
          : "Pendente";
    return wanted === entry.status ? entry : { ...entry, status: wanted };
  });
}

/** The first entry after the active one, going round, that is neither concluded nor the active one. */
export function nextPendingExam(queue: QueueEntry[], activeId: string | null): QueueEntry | null {
  if (queue.length === 0) return null;
  const at = activeId === null ? -1 : queue.findIndex((e) => e.id === activeId);
  for (let step = 1; step <= queue.length; step++) {
    const entry = queue[(at + step + queue.length) % queue.length];
    if (entry.id !== activeId && entry.status !== "Concluída") return entry;
  }
  return null;
}

/** True when the envelope has entries and every one of them is concluded. */
export function isEnvelopeComplete(queue: QueueEntry[], chaveEnvelope: string): boolean {
  const entries = queue.filter((e) => e.chaveEnvelope === chaveEnvelope);
  return entries.length > 0 && entries.every((e) => e.status === "Concluída");
}

// ---------------------------------------------------------------- grading view

/**
 * The view the session's cached exams call for: their common modality when
 * they agree, else the manual choice. Pending exams decide; without any, all
 * active exams of the session.
 */
export async function resolveGradingView(db: DatabaseHandle): Promise<GradingView> {
  let exams = await listPendingExams(db);
  if (exams.length === 0) exams = await listSessionExams(db);
  if (exams.length === 0) return { modo: "manual" };
  const first = normalizeModality(exams[0].modalidade);
  if (first === null) return { modo: "manual" };
  for (const e of exams) if (normalizeModality(e.modalidade) !== first) return { modo: "manual" };
  return { modo: "unica", visao: first };
}

/** The stored manual choice; read only, never written here. */
export function storedGradingView(): GradingScreen {
  return storedManualView();
}

registerGradingViewResolver((db) => resolveGradingView(db), onExamsUpdated);

// ---------------------------------------------------------------- supervised recovery

export const RECOVERY_MESSAGES = {
  sessionChanged: "Sessão da prova mudou.",
  revoked: "Prova revogada ou corrigida na central.",
  identity: "Identidade física da prova indisponível ou ambígua. Atualize a distribuição.",
  assignment: "Atribuição da prova revogada ou ambígua.",
  notEligible: "Avaliação não elegível para recuperação supervisionada.",
  subject: "Disciplina da prova indisponível.",
} as const;

export interface RecoveryEligibility {
  resultado: Extract<IdentificationResult, { tipo: "divergente" }>;
  identificacao: ExamLabel;
}

type ExamIdentity = Pick<CachedExamRow, CachedExamIdentityColumn | "corrigida_central">;

/**
 * Whether the exam may be graded again under a supervisor's release, as a
 * recovery of a rejected evaluation or (concluded mode) an authorised
 * re-grade. Throws the reason when it may not.
 */
export async function checkRecoveryEligibility(
  db: DatabaseHandle,
  exam: ExamIdentity,
  concluded = false,
  now?: number | Date,
): Promise<RecoveryEligibility> {
  const session = await readLatestSession(db);
  if (!session || session.usuario_id !== exam.dono_usuario_id || session.servidor_url !== exam.servidor_url)
    throw new Error(RECOVERY_MESSAGES.sessionChanged);

  const rows = await db.select<CachedExamRow & Record<string, unknown>>(
    "SELECT * FROM provas_cache WHERE id = ? AND dono_usuario_id = ? AND servidor_url = ? AND ativo = 1",
    [exam.id, exam.dono_usuario_id, exam.servidor_url],
  );
  const cached = rows[0];
  if (
    !cached ||
    (!concluded && Number(cached.corrigida_central) === 1) ||
    text(cached.id_prova_envelope) !== text(exam.id_prova_envelope) ||
    cached.disciplina_id !== exam.disciplina_id ||
    Number(cached.num_avaliador) !== Number(exam.num_avaliador)
  )
    throw new Error(RECOVERY_MESSAGES.revoked);

  let position;
  try {
    position = await resolveEnvelopePosition(db, cached);
  } catch {
    throw new Error(RECOVERY_MESSAGES.identity);
  }
  const { envelope, local, posicao } = position;
  const localCentral = local ? text(local.id_prova_envelope) || text(local.id) : "";
  if (
    !envelope ||
    envelope.status === "revogado" ||
    !local ||
    posicao === null ||
    localCentral !== text(exam.id_prova_envelope)
  )
    throw new Error(RECOVERY_MESSAGES.identity);

  const assignments = await db.select<{ id: string }>(
    "SELECT id FROM correcoes WHERE envelope_id = ? AND usuario_id = ? AND num_avaliador = ?",
    [String(envelope.id), session.usuario_id, Number(exam.num_avaliador)],
  );
  if (assignments.length !== 1) throw new Error(RECOVERY_MESSAGES.assignment);

  const numEnvelope = Number(envelope.num_envelope ?? cached.envelope_numero);
  let prior: EvaluationRow[];
  try {
    prior = await findPriorEvaluations(db, {
      corretorId: session.usuario_id,
      servidorUrl: session.servidor_url,
      disciplinaId: exam.disciplina_id,
      numEnvelope,
      numPosicao: posicao,
      numAvaliador: Number(exam.num_avaliador),
      idProvaEnvelope: text(exam.id_prova_envelope),
    });
  } catch {
    throw new Error(RECOVERY_MESSAGES.notEligible);
  }
  const centrallyGraded = Number(cached.corrigida_central) === 1;
  const eligible =
    prior.length === 0
      ? concluded && centrallyGraded
      : prior.length === 1 &&
        (concluded
          ? prior[0].status === "SINCRONIZADO"
          : (prior[0].status === "QUARENTENA" || prior[0].status === "CONFLITO") && isResendable(prior[0], false));
  if (!eligible) throw new Error(RECOVERY_MESSAGES.notEligible);

  const subjects = await db.select<{ cod_avaliacao: number | null; cod_disciplina: number | null }>(
    "SELECT cod_avaliacao, cod_disciplina FROM disciplinas WHERE id = ?",
    [exam.disciplina_id],
  );
  const subject = subjects[0];
  if (!subject || subject.cod_disciplina === null || subject.cod_disciplina === undefined)
    throw new Error(RECOVERY_MESSAGES.subject);

  const identificacao: ExamLabel = {
    codAvaliacao: subject.cod_avaliacao ?? null,
    codDisciplina: Number(subject.cod_disciplina),
    numEnvelope,
    numPosicao: posicao,
    numAvaliador: Number(exam.num_avaliador),
    digitoControle: null,
    origem: "manual",
  } as ExamLabel;
  const resultado = await identifyExam(db, session.usuario_id, identificacao, now);
  if (
    resultado.tipo !== "divergente" ||
    resultado.disciplina.id !== exam.disciplina_id ||
    text(resultado.prova.idProvaEnvelope) !== text(exam.id_prova_envelope) ||
    !resultado.divergencias.some((d) => d.codigo === "JA_CORRIGIDA")
  )
    throw new Error(resultado.mensagem);
  return { resultado, identificacao };
}

// ---------------------------------------------------------------- refreshing a review's homologated grades

export const REFRESH_MESSAGES = {
  signIn: "Faça login online na central desta prova para atualizar as homologadas.",
  unconfirmed: "Atualização da prova não confirmada: confira download, sessão e atribuição na central.",
  centralOffline: "A central deve estar online para atualizar as notas homologadas.",
} as const;

const isOnlineSession = (s: { offline_valido: number; ttl_expiracao: number } | undefined, now: number) =>
  !!s && Number(s.offline_valido) === 0 && Number(s.ttl_expiracao) > now;

/**
 * Loads the batch again so that the exam's homologated grades come fresh from
 * the central service, and confirms the exam was made ready anew for this same
 * online session. `check` throws when the caller's generation moved.
 */
export async function refreshHomologatedGrades(
  db: DatabaseHandle,
  exam: ExamIdentity,
  serverUrl: string,
  preload: (db: DatabaseHandle, serverUrl: string) => Promise<void>,
  check: () => void,
): Promise<void> {
  const before = await readLatestSession(db);
  check();
  if (
    !before ||
    !isOnlineSession(before, Date.now()) ||
    before.servidor_url !== serverUrl ||
    before.usuario_id !== exam.dono_usuario_id ||
    exam.servidor_url !== serverUrl
  )
    throw new Error(REFRESH_MESSAGES.signIn);
  const started = Date.now();
  await preload(db, serverUrl);
  check();
  const after = await readLatestSession(db);
  check();
  const sameSession =
    !!after &&
    after.id === before.id &&
    after.usuario_id === before.usuario_id &&
    after.servidor_url === before.servidor_url &&
    isOnlineSession(after, Date.now());
  if (!sameSession) throw new Error(REFRESH_MESSAGES.unconfirmed);
  const rows = await db.select<{ corrigida_central: number; pronto_em: string | null }>(
    "SELECT corrigida_central, pronto_em FROM provas_cache WHERE id = ? AND dono_usuario_id = ? AND servidor_url = ? AND ativo = 1",
    [exam.id, exam.dono_usuario_id, exam.servidor_url],
  );
  check();
  const row = rows[0];
  const ready = row?.pronto_em ? Date.parse(row.pronto_em) : NaN;
  if (!row || Number(row.corrigida_central) === 1 || !Number.isFinite(ready) || ready < started)
    throw new Error(REFRESH_MESSAGES.unconfirmed);
  const failures = await listPreloadFailures(db);
  check();
  if (
    failures.some(
      (f) =>
        text(f.id_prova_envelope) === text(exam.id_prova_envelope) &&
        Number(f.num_avaliador) === Number(exam.num_avaliador),
    )
  )
    throw new Error(REFRESH_MESSAGES.unconfirmed);
}
