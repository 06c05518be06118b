// The exam cache: turns the central service's answer about one exam and
// evaluator into local rows (subject, question structure, zero-grade
// justifications, cached exam, envelope, in-person distribution, bench
// snapshot, pending discrepancy), and commits all exams of one envelope as one
// transaction behind the distribution version and the session token.
// Guarantees: only whitelisted scalar data reaches `dados_json`; every
// validation failure throws its message before anything is written, so an
// envelope is either wholly cached or not at all; a resolved discrepancy is
// never touched; an exam withdrawn for special attention yields no rows.
import { distributionVersionGuard } from "../../database/distributionLock";
import { executeTransaction } from "../../database/transaction";
import type { DatabaseHandle, SqlOperation, SqlValue } from "../../database/types";
import { registerBusyOperation } from "../update/UpdateManager";
import type { QuestionRecord } from "./ExamLookup";
import { excludeWithdrawnExams, type WithdrawalIdentity } from "./withdrawn";

type JsonObject = Record<string, unknown>;
type Scalar = string | number | boolean | null;

export const MIN_JUSTIFICATION_LENGTH = 10;
export const DEFAULT_DOCUMENT_PATH = "/fixture-prova.svg";
const ALLOWED_STEPS = [0.25, 0.5, 1];

export const CACHE_MESSAGES = {
  missing: " ausente na resposta da central.",
  envelope: "Número ou tamanho do envelope inválido.",
  otherExam: "Resposta da central pertence a outra prova ou avaliador.",
  sessionChanged: "Sessão mudou durante o download do envelope.",
  otherEvent: "Distribuição pertence a outro evento ou disciplina.",
  otherEnvelope: "Distribuição pertence a outro envelope ou disciplina.",
  evaluator: "Avaliador inválido na distribuição presencial.",
  inconsistent: " inconsistente na distribuição presencial.",
  incomplete:
    "Distribuição presencial incompleta: posição, presença, avaliação e data prevista são obrigatórias. Atualize os metadados da central.",
  slotInvalid: "Posição, presença, avaliação ou data prevista inválida na distribuição presencial.",
  metadata: "Metadados da prova divergem da distribuição central.",
  subjectCode: "Código de disciplina ou distribuição presencial inválida.",
  snapshot: "Snapshot da distribuição presencial inconsistente.",
  questions: "Questões ou justificativas ausentes na resposta da central.",
  scale: "Escala de questão inválida ou não suportada pelo cache local.",
  options: "Escala da central não corresponde à régua local.",
  duplicate: "Questões duplicadas na resposta da central.",
  bench: "Snapshot da banca inválido.",
  benchIdentity: "Identidade ou atividade do anuente inválida.",
  benchCpf: "CPF do anuente inválido.",
  benchBcrypt: "Credencial da banca não é Bcrypt.",
  noExam: "Envelope sem provas ou sessão.",
} as const;

// ---------------------------------------------------------------- small helpers

function isObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isScalar(value: unknown): value is Scalar {
  return value === null || ["string", "number", "boolean"].includes(typeof value);
}

/** Missing: absent, null, blank text, or not a scalar. */
function isMissing(value: unknown): boolean {
  if (value === undefined || value === null) return true;
  if (typeof value === "string") return value.trim() === "";
  return !isScalar(value);
}

function text(value: unknown): string {
  return String(value).trim();
}

function required(value: unknown, label: string): string {
  if (isMissing(value)) throw new Error(`${label}${CACHE_MESSAGES.missing}`);
  return text(value);
}

/** A number from a number or a numeric text; NaN otherwise. */
function numeric(value: unknown): number {
  if (typeof value === "number") return value;
  if (typeof value === "string" && value.trim() !== "") return Number(value.trim());
  return NaN;
}

/** A grade read from `resposta`: null, blank text and non-numbers are missing. */
function gradeOf(value: unknown): number | null {
  const n = numeric(value);
  return Number.isFinite(n) ? n : null;
}

function nearly(a: number, b: number): boolean {
  return Math.abs(a - b) < 1e-9;
}

function nowIso(): string {
  return new Date().toISOString();
}

async function sha256Hex(value: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(value)));
  let out = "";
  for (const b of digest) out += b.toString(16).padStart(2, "0");
  return out;
}

const json = (parts: unknown[]) => JSON.stringify(parts);

// ---------------------------------------------------------------- shared pure functions

export type EvaluationKind = "correcao" | "arbitragem" | "revisao";

export function evaluationKind(evaluator: unknown): EvaluationKind {
  const n = Number(evaluator);
  if (n === 3) return "arbitragem";
  if (n === 4) return "revisao";
  return "correcao";
}

export function evaluatorPhaseLabel(evaluator: unknown): string {
  switch (Number(evaluator)) {
    case 1:
      return "1ª correção";
    case 2:
      return "2ª correção";
    case 3:
      return "3ª correção (arbitragem)";
    case 4:
      return "4ª avaliação (revisão)";
    default:
      return `Avaliador ${String(evaluator)}`;
  }
}

export function evaluationStatusCode(evaluator: unknown, gradesKept = false): "C" | "D" | "M" | "R" {
  const n = Number(evaluator);
  if (n === 3) return "D";
  if (n === 4) return gradesKept ? "M" : "R";
  return "C";
}

/** Rounded to six decimal places (halves upwards). */
export function roundMicro(value: number): number {
  return Math.round(value * 1e6) / 1e6;
}

export type GradeMap = Record<string, number>;

export interface ArbitrationContext {
  tipo: "arbitragem";
  c1: GradeMap;
  c2: GradeMap;
  somaC1: number;
  somaC2: number;
  limiar: number | null;
}

export interface ReviewContext {
  tipo: "revisao";
  homologadas: GradeMap | null;
  somaHomologada: number | null;
  fonte: "AV3" | "MEDIA" | null;
  observacao: string | null;
}

export type BancaContext = ArbitrationContext | ReviewContext;

export interface Discrepancy {
  discrepante: boolean;
  diferenca: number;
  extremosOpostos: number[];
}

export function detectDiscrepancy(context: {
  c1?: GradeMap | null;
  c2?: GradeMap | null;
  somaC1: number;
  somaC2: number;
  limiar?: number | null;
}): Discrepancy {
  const diferenca = roundMicro(Math.abs(context.somaC1 - context.somaC2));
  const c1 = context.c1 ?? {};
  const c2 = context.c2 ?? {};
  const extremosOpostos = Object.keys(c1)
    .filter((k) => {
      const a = c1[k];
      const b = c2[k];
      if (typeof a !== "number" || typeof b !== "number" || !Number.isFinite(a) || !Number.isFinite(b)) return false;
      const pair = [roundMicro(a), roundMicro(b)].sort((x, y) => x - y);
      return pair[0] === 0 && pair[1] === 2;
    })
    .map(Number)
    .sort((x, y) => x - y);
  const limiar = context.limiar ?? null;
  const discrepante = (limiar !== null && diferenca > roundMicro(limiar)) || extremosOpostos.length > 0;
  return { discrepante, diferenca, extremosOpostos };
}

/** Question numbers whose grade is missing, not finite or different on either side. */
export function differingQuestions(a: GradeMap | null | undefined, b: GradeMap | null | undefined): number[] {
  const left = a ?? {};
  const right = b ?? {};
  const keys = new Set([...Object.keys(left), ...Object.keys(right)]);
  const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
  return [...keys]
    .filter((k) => !finite(left[k]) || !finite(right[k]) || left[k] !== right[k])
    .map(Number)
    .sort((x, y) => x - y);
}

export function parseBancaContext(stored: string | null | undefined, evaluator: unknown): BancaContext | null {
  const kind = evaluationKind(evaluator);
  if (kind === "correcao" || !stored) return null;
  try {
    const parsed: unknown = JSON.parse(stored);
    return isObject(parsed) && parsed.tipo === kind ? (parsed as unknown as BancaContext) : null;
  } catch {
    return null;
  }
}

export function requiresReviewOpinion(dadosJson: string | null | undefined): boolean {
  try {
    const parsed: unknown = JSON.parse(dadosJson ?? "{}");
    return isObject(parsed) && parsed.exigirParecerRevisao === true;
  } catch {
    return false;
  }
}

export function meetsMinimumLength(value: string | null | undefined): boolean {
  return (value ?? "").trim().length >= MIN_JUSTIFICATION_LENGTH;
}

export function compositeKey(first: unknown, second: unknown, third: unknown): string {
  return JSON.stringify([first, second, String(third)]);
}

export function normalizeModality(value: unknown): "presencial" | "online" | null {
  return value === "presencial" || value === "online" ? value : null;
}

// ---------------------------------------------------------------- questions

export interface QuestionAlert {
  id_tipo_alerta: number | null;
  alerta_titulo: string | null;
  alerta_msg: string | null;
}

export interface NormalizedQuestion extends QuestionAlert {
  id: string;
  numero: number;
  maxima: number;
  fracao: number;
}

/** A received question as the row of `estruturas_questoes` stores it. */
export function questionRecord(q: NormalizedQuestion, subjectId: string): QuestionRecord {
  return {
    id: q.id,
    disciplina_id: subjectId,
    numero_questao: q.numero,
    nota_maxima: q.maxima,
    fracao_minima: q.fracao,
    id_tipo_alerta: q.id_tipo_alerta ?? null,
    alerta_titulo: q.alerta_titulo ?? null,
    alerta_msg: q.alerta_msg ?? null,
  };
}

function nonBlankText(value: unknown): string | null {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : null;
}

/** The alert survives only with a valid type (1 to 7) and a title or a message. */
export function normalizeAlert(question: JsonObject): QuestionAlert {
  const raw = question.id_tipo_alerta;
  let type: number | null = null;
  if (typeof raw === "number" && Number.isInteger(raw) && raw >= 1 && raw <= 7) type = raw;
  else if (typeof raw === "string" && /^[1-7]$/.test(raw)) type = Number(raw);
  const title = nonBlankText(question.alerta_titulo);
  const message = nonBlankText(question.alerta_msg);
  if (type === null || (title === null && message === null)) {
    return { id_tipo_alerta: null, alerta_titulo: null, alerta_msg: null };
  }
  return { id_tipo_alerta: type, alerta_titulo: title, alerta_msg: message };
}

function optionValue(option: unknown): number {
  if (isObject(option))
    return numeric(option.valor !== undefined && option.valor !== null ? option.valor : option.resposta);
  return numeric(option);
}

function firstPresent(...values: unknown[]): unknown {
  return values.find((v) => !isMissing(v));
}

/** The numbered, validated question list of a central payload. */
export function normalizeQuestions(payload: unknown): NormalizedQuestion[] {
  const source = isObject(payload) ? payload : {};
  const list = source.listaQuestoes;
  if (!Array.isArray(list) || list.length === 0 || !Array.isArray(source.listaJustificativasZeroInicial)) {
    throw new Error(CACHE_MESSAGES.questions);
  }
  const seen = new Set<string>();
  return list.map((item, index) => {
    const q = isObject(item) ? item : {};
    const id = required(q.idquestao, "idquestao");
    const options = Array.isArray(q.lista_opcoes) ? q.lista_opcoes.map(optionValue) : [];
    const maxGiven = firstPresent(q.nota_maxima, q.notaMaxima);
    const stepGiven = firstPresent(q.fracao_minima, q.fracaoMinima);
    const maxima = maxGiven !== undefined ? numeric(maxGiven) : options.length > 0 ? Math.max(...options) : NaN;
    const fracao = stepGiven !== undefined ? numeric(stepGiven) : options.length >= 2 ? options[1] - options[0] : NaN;
    const validStep = ALLOWED_STEPS.some((s) => nearly(s, fracao));
    if (
      !Number.isFinite(maxima) ||
      maxima <= 0 ||
      !validStep ||
      !nearly(maxima / fracao, Math.round(maxima / fracao))
    ) {
      throw new Error(CACHE_MESSAGES.scale);
    }
    if (options.length > 0) {
      const matches = options.every((o, k) => Number.isFinite(o) && nearly(o, k * fracao));
      if (!matches || !nearly(options[options.length - 1], maxima)) throw new Error(CACHE_MESSAGES.options);
    }
    if (seen.has(id)) throw new Error(CACHE_MESSAGES.duplicate);
    seen.add(id);
    return { id, numero: index + 1, maxima, fracao, ...normalizeAlert(q) };
  });
}

// ---------------------------------------------------------------- zero-grade justifications

/** The operations that store the event's zero-grade justifications. */
export function zeroJustificationOps(
  list: unknown,
  serverUrl: string,
  event: string,
  subjectCode: string,
): SqlOperation[] {
  const items = (Array.isArray(list) ? list : []).map((raw) => {
    const item = isObject(raw) ? raw : {};
    const remoteId = required(item.id_justificativa_zero, "id_justificativa_zero");
    const description = required(item.desc_justificativa_zero, "desc_justificativa_zero");
    return { id: json([serverUrl, event, subjectCode, remoteId]), remoteId, description };
  });
  const ops: SqlOperation[] = items.map((j) => ({
    query:
      "INSERT INTO justificativas_zero (id, disciplina_id, motivo, descricao, ativa, cod_evento) VALUES (?, NULL, ?, ?, 1, ?) " +
      "ON CONFLICT(id) DO UPDATE SET motivo = excluded.motivo, descricao = excluded.descricao, " +
      "cod_evento = excluded.cod_evento, ativa = 1",
    bindValues: [j.id, j.description, j.description, event],
  }));
  ops.push({
    query: "DELETE FROM justificativas_evento WHERE servidor_url = ? AND cod_evento = ? AND cod_disciplina = ?",
    bindValues: [serverUrl, event, subjectCode],
  });
  for (const j of items) {
    ops.push({
      query:
        "INSERT INTO justificativas_evento (id, servidor_url, cod_evento, cod_disciplina, justificativa_id, id_remoto) " +
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
      bindValues: [j.id, serverUrl, event, subjectCode, j.id, j.remoteId],
    });
  }
  return ops;
}

// ---------------------------------------------------------------- session token guard

export interface SessionRow {
  id: string;
  usuario_id: string;
  servidor_url: string | null;
  token: string;
  versao: number | null;
  [column: string]: unknown;
}

/** Commits the transaction only while the very same session, token and version are the latest. */
export function sessionTokenGuard(session: SessionRow): SqlOperation {
  return {
    query:
      "UPDATE sessao_usuario SET token = ? WHERE id = ? AND usuario_id = ? AND servidor_url = ? AND token = ? " +
      "AND versao IS ? AND id = (SELECT id FROM sessao_usuario ORDER BY data_login DESC LIMIT 1)",
    bindValues: [
      session.token,
      session.id,
      session.usuario_id,
      session.servidor_url,
      session.token,
      session.versao ?? null,
    ],
    expectedRowsAffected: 1,
  };
}

function sameSession(a: SessionRow | undefined, b: SessionRow): boolean {
  return (
    a !== undefined &&
    a.id === b.id &&
    a.usuario_id === b.usuario_id &&
    a.servidor_url === b.servidor_url &&
    a.token === b.token &&
    (a.versao ?? null) === (b.versao ?? null)
  );
}

async function readLatestSession(db: DatabaseHandle): Promise<SessionRow | undefined> {
  const rows = await db.select<SessionRow>("SELECT * FROM sessao_usuario ORDER BY data_login DESC LIMIT 1");
  return rows[0];
}

// ---------------------------------------------------------------- sanitised payload and context

const DADOS_KEYS = [
  "idprovaenvelope",
  "numavaliador",
  "iddisciplina",
  "cod_evento",
  "coddisciplina",
  "disciplina",
  "descdisciplina",
  "nome_disciplina",
  "numenvelope",
  "numposicao",
  "num_posicao",
  "posicao",
];
const QUESTION_KEYS = ["idquestao", "nota_maxima", "notaMaxima", "fracao_minima", "fracaoMinima"];
const ANSWER_KEYS = ["id", "idquestao", "resposta"];
const JUSTIFICATION_KEYS = ["id_justificativa_zero", "desc_justificativa_zero"];

function pickScalars(value: unknown, keys: string[]): JsonObject {
  const out: JsonObject = {};
  if (!isObject(value)) return out;
  for (const key of keys) {
    if (Object.prototype.hasOwnProperty.call(value, key) && isScalar(value[key])) out[key] = value[key];
  }
  return out;
}

function sanitizeQuestion(value: unknown): JsonObject {
  const out = pickScalars(value, QUESTION_KEYS);
  if (!isObject(value)) return out;
  const alert = normalizeAlert(value);
  if (alert.id_tipo_alerta !== null) {
    out.id_tipo_alerta = alert.id_tipo_alerta;
    if (alert.alerta_titulo !== null) out.alerta_titulo = alert.alerta_titulo;
    if (alert.alerta_msg !== null) out.alerta_msg = alert.alerta_msg;
  }
  if (Array.isArray(value.lista_opcoes)) {
    out.lista_opcoes = value.lista_opcoes
      .filter((o) => isScalar(o) || isObject(o))
      .map((o) => (isObject(o) ? pickScalars(o, ["valor", "resposta"]) : o));
  }
  return out;
}

/** The payload as stored in `dados_json`: whitelisted keys, scalars only, canonical position. */
export function sanitizePayload(payload: unknown, canonicalPosition?: number | null): JsonObject {
  const source = isObject(payload) ? payload : {};
  const has = (key: string) => Object.prototype.hasOwnProperty.call(source, key);
  const out: JsonObject = {};
  if (has("dadosProva")) out.dadosProva = pickScalars(source.dadosProva, DADOS_KEYS);
  if (has("listaQuestoes")) {
    out.listaQuestoes = Array.isArray(source.listaQuestoes) ? source.listaQuestoes.map(sanitizeQuestion) : [];
  }
  if (has("listaRespostasInicial")) {
    out.listaRespostasInicial = Array.isArray(source.listaRespostasInicial)
      ? source.listaRespostasInicial.map((a) => pickScalars(a, ANSWER_KEYS))
      : [];
  }
  if (has("listaJustificativasZeroInicial")) {
    out.listaJustificativasZeroInicial = Array.isArray(source.listaJustificativasZeroInicial)
      ? source.listaJustificativasZeroInicial.map((j) => pickScalars(j, JUSTIFICATION_KEYS))
      : [];
  }
  for (const key of ["tipoExibicaoProva", "caminhoExibicaoProva", "modalidadeCorrecao", "observacoes"]) {
    if (has(key)) out[key] = isScalar(source[key]) ? source[key] : null;
  }
  if (has("exigirParecerRevisao") && typeof source.exigirParecerRevisao === "boolean") {
    out.exigirParecerRevisao = source.exigirParecerRevisao;
  }
  if (canonicalPosition !== null && canonicalPosition !== undefined) {
    const dados = isObject(out.dadosProva) ? out.dadosProva : (out.dadosProva = {});
    dados.numposicao = canonicalPosition;
  }
  return out;
}

function lenientMap(answers: unknown[], questions: NormalizedQuestion[]): GradeMap {
  const map: GradeMap = {};
  for (const raw of answers) {
    if (!isObject(raw) || isMissing(raw.id)) continue;
    const grade = gradeOf(raw.resposta);
    if (grade === null) continue;
    const question = questions.find((q) => q.id === text(raw.id));
    if (question && !(String(question.numero) in map)) map[String(question.numero)] = grade;
  }
  return map;
}

function strictMap(answers: unknown, questions: NormalizedQuestion[]): GradeMap | null {
  if (!Array.isArray(answers)) return null;
  const map: GradeMap = {};
  for (const question of questions) {
    const answer = answers.find((a) => isObject(a) && !isMissing(a.id) && text(a.id) === question.id) as
      JsonObject | undefined;
    const grade = answer ? gradeOf(answer.resposta) : null;
    if (grade === null) return null;
    map[String(question.numero)] = grade;
  }
  return map;
}

const sumOf = (map: GradeMap) => roundMicro(Object.values(map).reduce((acc, v) => acc + v, 0));

/** The confrontation context of an arbitration or a review; null for the first two gradings. */
export function buildBancaContext(
  payload: unknown,
  questions: NormalizedQuestion[],
  evaluator: unknown,
): BancaContext | null {
  const source = isObject(payload) ? payload : {};
  const kind = evaluationKind(evaluator);
  if (kind === "arbitragem") {
    const earlier = Array.isArray(source.avaliacoesAnteriores) ? source.avaliacoesAnteriores : [];
    const entry = (n: number) => earlier.find((e) => isObject(e) && numeric(e.numAvaliador) === n) as JsonObject;
    const first = entry(1);
    const second = entry(2);
    const threshold = gradeOf(source.notaDiscrepancia);
    if (!first || !second || !Array.isArray(first.listaRespostas) || !Array.isArray(second.listaRespostas)) {
      return null;
    }
    const c1 = lenientMap(first.listaRespostas, questions);
    const c2 = lenientMap(second.listaRespostas, questions);
    const total = (e: JsonObject, map: GradeMap) =>
      typeof e.nota === "number" && Number.isFinite(e.nota) ? roundMicro(e.nota) : sumOf(map);
    return { tipo: "arbitragem", c1, c2, somaC1: total(first, c1), somaC2: total(second, c2), limiar: threshold };
  }
  if (kind === "revisao") {
    const homologated = source.notasHomologadas;
    const review = source.revisao;
    if (!isObject(homologated) && !isObject(review)) return null;
    const map = isObject(homologated) ? strictMap(homologated.listaRespostas, questions) : null;
    const fonte =
      map && isObject(homologated) && (homologated.fonte === "AV3" || homologated.fonte === "MEDIA")
        ? homologated.fonte
        : null;
    return {
      tipo: "revisao",
      homologadas: map,
      somaHomologada: map ? sumOf(map) : null,
      fonte,
      observacao: isObject(review) ? nonBlankText(review.observacao) : null,
    };
  }
  return null;
}

/** The cache version: SHA-256 of [sanitised payload, context]. */
export function cacheVersion(sanitized: JsonObject, context: BancaContext | null): Promise<string> {
  return sha256Hex(JSON.stringify([sanitized, context ?? null]));
}

// ---------------------------------------------------------------- in-person slots

interface Slot {
  posicao: number;
  presente: 0 | 1;
  codAvaliacao: number;
  dataPrevista: string;
  idProva: string;
  avaliador: number;
}

const POSITION_KEYS = ["numposicao", "num_posicao", "posicao"];
const DATE_KEYS = ["dataprevista", "data_prevista"];
const CODE_KEYS = ["codavaliacao", "cod_avaliacao"];
const MERGE_KEYS = [...POSITION_KEYS, ...DATE_KEYS, ...CODE_KEYS, "presente"];

function agreed(item: JsonObject, keys: string[], label: string): string | undefined {
  const values = keys.filter((k) => !isMissing(item[k])).map((k) => text(item[k]));
  if (values.some((v) => v !== values[0])) throw new Error(`${label}${CACHE_MESSAGES.inconsistent}`);
  return values[0];
}

function isRealDay(value: string): boolean {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(value)) return false;
  const date = new Date(`${value}T00:00:00Z`);
  return !Number.isNaN(date.getTime()) && date.toISOString().slice(0, 10) === value;
}

function presenceOf(value: unknown): 0 | 1 | null {
  if (value === "S" || value === 1 || value === "1" || value === true) return 1;
  if (value === "N" || value === 0 || value === "0" || value === false) return 0;
  return null;
}

function integerIn(value: string, min: number, max: number): number | null {
  const n = Number(value);
  return Number.isInteger(n) && n >= min && n <= max ? n : null;
}

/** The in-person slot of one distribution item, or null when it has none. */
function slotOf(item: JsonObject, idProva: string, evaluator: number, requiredSlot: boolean): Slot | null {
  const position = agreed(item, POSITION_KEYS, "Posição");
  const date = agreed(item, DATE_KEYS, "Data prevista");
  const code = agreed(item, CODE_KEYS, "Avaliação");
  if (position === undefined || date === undefined || code === undefined || isMissing(item.presente)) {
    if (requiredSlot) throw new Error(CACHE_MESSAGES.incomplete);
    return null;
  }
  const posicao = integerIn(position, 1, 99);
  const codAvaliacao = integerIn(code, 0, 99);
  const presente = presenceOf(typeof item.presente === "string" ? item.presente.trim() : item.presente);
  if (posicao === null || codAvaliacao === null || presente === null || !isRealDay(date)) {
    throw new Error(CACHE_MESSAGES.slotInvalid);
  }
  return { posicao, presente, codAvaliacao, dataPrevista: date, idProva, avaliador: evaluator };
}

function mergeWithPayload(entry: JsonObject, dados: JsonObject): JsonObject {
  for (const key of MERGE_KEYS) {
    if (!isMissing(entry[key]) && !isMissing(dados[key]) && text(entry[key]) !== text(dados[key])) {
      throw new Error(CACHE_MESSAGES.metadata);
    }
  }
  const merged: JsonObject = { ...entry };
  for (const [key, value] of Object.entries(dados)) if (value !== undefined) merged[key] = value;
  return merged;
}

const itemExamId = (item: JsonObject) =>
  text(!isMissing(item.id_prova_envelope) ? item.id_prova_envelope : (item.idprovaenvelope ?? ""));
const itemEvaluator = (item: JsonObject) => firstPresent(item.numavaliador, item.num_avaliador);
const itemSubjectCodes = (item: JsonObject) =>
  [item.coddisciplina, item.cod_disciplina].filter((v) => !isMissing(v)).map(text);

// ---------------------------------------------------------------- building one exam

export interface ExamToCache {
  payload: unknown;
  /** the central exam id, as text */
  idProvaEnvelope: string;
  numAvaliador: number;
}

interface LocalUser {
  id: string;
  cpf: string;
  servidor_url: string | null;
}

interface EnvelopeBuild {
  /** users created for the bench snapshot, shared by the envelope's exams */
  createdUsers: LocalUser[];
  envelopeId?: string;
  event?: string;
  subjectCode?: string;
}

const BCRYPT = /^\$2[aby]\$\d{2}\$[./A-Za-z0-9]{53}$/;

async function benchSnapshotOps(
  db: DatabaseHandle,
  list: unknown,
  subjectId: string,
  serverUrl: string,
  shared: EnvelopeBuild,
): Promise<SqlOperation[]> {
  if (!Array.isArray(list)) throw new Error(CACHE_MESSAGES.bench);
  const ids = new Set<string>();
  const members = list.map((raw) => {
    const m = isObject(raw) ? raw : {};
    const id = required(m.id, "id do anuente");
    if (!/^usr-\d+$/.test(id) || ids.has(id) || ![0, 1, false, true].includes(m.ativo as number | boolean)) {
      throw new Error(CACHE_MESSAGES.benchIdentity);
    }
    ids.add(id);
    const cpf = required(m.cpf, "cpf do anuente");
    const digits = cpf.replace(/\D/g, "");
    if (digits === "") throw new Error(CACHE_MESSAGES.benchCpf);
    const nome = required(m.nome, "nome do anuente");
    const perfil = required(m.perfil, "perfil do anuente");
    const senha = typeof m.senha_cript === "string" ? m.senha_cript : "";
    if (senha !== "" && !BCRYPT.test(senha)) throw new Error(CACHE_MESSAGES.benchBcrypt);
    const email = isMissing(m.email) ? "" : String(m.email);
    const until = isMissing(m.autorizacao_offline_ate) ? null : String(m.autorizacao_offline_ate);
    return {
      id,
      cpf: String(m.cpf),
      digits,
      nome,
      perfil,
      email,
      ativo: m.ativo ? 1 : 0,
      senha,
      until,
    };
  });
  const ops: SqlOperation[] = [];
  const locals = [
    ...(await db.select<LocalUser>("SELECT id, cpf, servidor_url FROM usuarios")),
    ...shared.createdUsers,
  ];
  const entries = new Map<string, (typeof members)[number]>();
  for (const member of members) {
    const matches = locals.filter((u) => String(u.cpf ?? "").replace(/\D/g, "") === member.digits);
    let local =
      matches.find((u) => u.servidor_url === serverUrl) ??
      matches.find((u) => u.servidor_url === null || u.servidor_url === "") ??
      matches[0];
    if (!local) {
      const taken = locals.some((u) => u.id === member.id);
      const id = taken ? json([serverUrl, "anuente", member.id, member.digits]) : member.id;
      local = { id, cpf: member.digits, servidor_url: serverUrl };
      locals.push(local);
      shared.createdUsers.push(local);
      ops.push({
        query:
          "INSERT INTO usuarios (id, cpf, nome, email, perfil, senha_hash, ativo, criado_em, servidor_url) " +
          "VALUES (?, ?, ?, ?, 'Corretor', '', 0, ?, ?)",
        bindValues: [id, member.digits, member.nome, member.email, nowIso(), serverUrl],
        expectedRowsAffected: 1,
      });
    }
    const current = entries.get(local.id);
    if (!current || member.perfil === "Chefe de Banca") entries.set(local.id, member);
  }
  ops.push(
    { query: "UPDATE disciplinas SET supervisao_sincronizada = 1 WHERE id = ?", bindValues: [subjectId] },
    { query: "DELETE FROM supervisores_banca WHERE disciplina_id = ?", bindValues: [subjectId] },
  );
  for (const [userId, m] of entries) {
    ops.push({
      query:
        "INSERT INTO supervisores_banca (disciplina_id, usuario_id, cpf, nome, email, perfil, ativo, senha_cript, " +
        "autorizacao_offline_ate) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      bindValues: [
        subjectId,
        userId,
        m.cpf,
        m.nome,
        m.email,
        m.perfil,
        m.ativo,
        m.senha === "" ? null : m.senha,
        m.until,
      ],
    });
  }
  return ops;
}

function discrepancyOps(
  owner: string,
  serverUrl: string,
  examId: string,
  context: BancaContext | null,
): SqlOperation[] {
  const key = compositeKey(owner, serverUrl, examId);
  if (!context || context.tipo !== "arbitragem" || !detectDiscrepancy(context).discrepante) {
    return [{ query: "DELETE FROM discrepancias_locais WHERE id = ? AND status = 'PENDENTE'", bindValues: [key] }];
  }
  const { diferenca } = detectDiscrepancy(context);
  return [
    {
      query:
        "INSERT INTO discrepancias_locais (id, dono_usuario_id, servidor_url, id_prova_envelope, nota_c1, nota_c2, " +
        "diferenca, limiar, status, detectada_em) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'PENDENTE', ?) " +
        "ON CONFLICT(id) DO UPDATE SET nota_c1 = excluded.nota_c1, nota_c2 = excluded.nota_c2, " +
        "diferenca = excluded.diferenca, limiar = excluded.limiar WHERE discrepancias_locais.status = 'PENDENTE'",
      bindValues: [key, owner, serverUrl, examId, context.somaC1, context.somaC2, diferenca, context.limiar, nowIso()],
    },
  ];
}

async function buildExamOperations(
  db: DatabaseHandle,
  exam: ExamToCache,
  envelopeNumber: number,
  distribution: JsonObject[] | null,
  snapshot: SessionRow | null,
  shared: EnvelopeBuild,
): Promise<SqlOperation[]> {
  // 1. envelope number and size
  const size = distribution ? distribution.length : 1;
  if (!Number.isInteger(envelopeNumber) || envelopeNumber < 0 || !Number.isInteger(size) || size < 1) {
    throw new Error(CACHE_MESSAGES.envelope);
  }
  // 2. the payload is this exam's
  const payload = isObject(exam.payload) ? exam.payload : {};
  const dados = isObject(payload.dadosProva) ? payload.dadosProva : {};
  const examId = required(dados.idprovaenvelope, "idprovaenvelope");
  const expectedEvaluator = Number(exam.numAvaliador);
  if (
    examId !== text(exam.idProvaEnvelope) ||
    (!isMissing(dados.numavaliador) && numeric(dados.numavaliador) !== expectedEvaluator)
  ) {
    throw new Error(CACHE_MESSAGES.otherExam);
  }
  // 3. the session
  const session = await readLatestSession(db);
  if (snapshot && !sameSession(session, snapshot)) throw new Error(CACHE_MESSAGES.sessionChanged);
  const owner = required(session?.usuario_id, "usuário da sessão");
  const serverUrl = required(session?.servidor_url, "servidor da sessão");
  const subjectCentralId = required(dados.iddisciplina, "iddisciplina");
  const event = required(dados.cod_evento, "cod_evento");
  const subjectCode = required(dados.coddisciplina, "coddisciplina");
  shared.event ??= event;
  shared.subjectCode ??= subjectCode;
  // 4. the distribution is of this event and subject
  let items = distribution ?? [];
  for (const item of items) {
    const otherEvent = !isMissing(item.cod_evento) && text(item.cod_evento) !== event;
    if (otherEvent || itemSubjectCodes(item).some((c) => c !== subjectCode)) throw new Error(CACHE_MESSAGES.otherEvent);
  }
  // 5. withdrawn for special attention
  const identity = (id: string): WithdrawalIdentity => ({
    servidor_url: serverUrl,
    cod_evento: event,
    cod_disciplina: subjectCode,
    id_prova_envelope: id,
  });
  if ((await excludeWithdrawnExams(db, [identity(examId)])).length === 0) return [];
  const kept = await excludeWithdrawnExams(
    db,
    items.map((item) => ({ ...identity(itemExamId(item)), item })),
  );
  items = kept.map((k) => k.item);
  const envelopeSize = distribution ? items.length : 1;
  // 6. in-person slots
  const inPerson = normalizeModality(payload.modalidadeCorrecao) === "presencial";
  const isOwnItem = (item: JsonObject) => {
    const ev = itemEvaluator(item);
    return itemExamId(item) === examId && (ev === undefined ? expectedEvaluator : numeric(ev)) === expectedEvaluator;
  };
  const ownItem = items.find(isOwnItem);
  const ownMerged = mergeWithPayload(ownItem ?? {}, dados);
  const ownSlot = slotOf(ownMerged, examId, expectedEvaluator, inPerson);
  const slots: Slot[] = [];
  let everyItemHasSlot = true;
  const sources = distribution ? items : [dados];
  for (const item of sources) {
    const own = !distribution || item === ownItem;
    const evaluatorValue = own ? expectedEvaluator : itemEvaluator(item);
    const slot = own ? ownSlot : slotOf(item, itemExamId(item), NaN, false);
    if (!slot) {
      everyItemHasSlot = false;
      continue;
    }
    const evaluator = numeric(evaluatorValue);
    if (!Number.isInteger(evaluator) || evaluator < 1 || evaluator > 4) throw new Error(CACHE_MESSAGES.evaluator);
    slot.avaliador = evaluator;
    const envelopeNamed = [item.envelope, item.numenvelope].filter((v) => !isMissing(v)).map(text);
    if (
      (!isMissing(item.cod_evento) && text(item.cod_evento) !== event) ||
      itemSubjectCodes(item).some((c) => c !== subjectCode) ||
      envelopeNamed.some((n) => n !== String(envelopeNumber))
    ) {
      throw new Error(CACHE_MESSAGES.otherEnvelope);
    }
    slots.push(slot);
  }
  if (ownSlot && !slots.includes(ownSlot)) slots.push(ownSlot);
  // 7. subject code of the in-person distribution
  if (slots.length > 0 && (!/^\d{1,2}$/.test(subjectCode) || !ownSlot)) throw new Error(CACHE_MESSAGES.subjectCode);
  // 8. snapshot consistency
  if (ownSlot) {
    const byPosition = new Map<number, Slot>();
    const byEvaluator = new Map<number, Slot>();
    const byExam = new Map<string, Slot>();
    for (const slot of slots) {
      const p = byPosition.get(slot.posicao);
      const e = byEvaluator.get(slot.avaliador);
      const x = byExam.get(slot.idProva);
      if (
        slot.codAvaliacao !== ownSlot.codAvaliacao ||
        (p && (p.idProva !== slot.idProva || p.presente !== slot.presente)) ||
        (e && e.dataPrevista !== slot.dataPrevista) ||
        (x && x.posicao !== slot.posicao)
      ) {
        throw new Error(CACHE_MESSAGES.snapshot);
      }
      byPosition.set(slot.posicao, slot);
      byEvaluator.set(slot.avaliador, slot);
      byExam.set(slot.idProva, slot);
    }
  }
  // 9. identities, questions, sanitised payload, context, version, ready count
  const codigo = json([serverUrl, event, subjectCode]);
  const subjectRows = await db.select<{ id: string }>("SELECT id FROM disciplinas WHERE codigo = ?", [codigo]);
  const subjectId = subjectRows[0]?.id ?? json([serverUrl, event, subjectCode, subjectCentralId]);
  const envelopeRows = await db.select<{ id: string }>(
    "SELECT id FROM envelopes WHERE disciplina_id = ? AND num_envelope = ?",
    [subjectId, envelopeNumber],
  );
  const envelopeId = envelopeRows[0]?.id ?? json([owner, serverUrl, event, subjectCode, envelopeNumber]);
  shared.envelopeId ??= envelopeId;
  const questions = normalizeQuestions(payload);
  const sanitized = sanitizePayload(payload, ownSlot?.posicao ?? null);
  const context = buildBancaContext(payload, questions, expectedEvaluator);
  const version = await cacheVersion(sanitized, context);
  const cacheId = json([owner, serverUrl, examId, expectedEvaluator]);
  const readyRows = await db.select<{ total: number; mine: number | null }>(
    "SELECT COUNT(*) AS total, SUM(CASE WHEN id = ? THEN 1 ELSE 0 END) AS mine FROM provas_cache " +
      "WHERE dono_usuario_id = ? AND servidor_url = ? AND cod_evento = ? AND cod_disciplina = ? " +
      "AND envelope_numero = ? AND ativo = 1",
    [cacheId, owner, serverUrl, event, subjectCode, envelopeNumber],
  );
  const ready = Number(readyRows[0]?.total ?? 0) + (Number(readyRows[0]?.mine ?? 0) > 0 ? 0 : 1);
  const answers = Array.isArray(payload.listaRespostasInicial) ? payload.listaRespostasInicial : [];
  const gradedCentrally = answers.some((a) => isObject(a) && !isMissing(a.resposta)) ? 1 : 0;
  const subjectName =
    [dados.descdisciplina, dados.nome_disciplina, dados.disciplina].find((v) => !isMissing(v)) ?? subjectCode;
  const modality = normalizeModality(payload.modalidadeCorrecao);
  const documentPath = nonBlankText(payload.caminhoExibicaoProva);
  const now = nowIso();

  // 10. operations
  const ops: SqlOperation[] = [];
  ops.push({
    query:
      "INSERT INTO disciplinas (id, codigo, nome, total_questoes, ativa) VALUES (?, ?, ?, ?, 1) " +
      "ON CONFLICT(id) DO UPDATE SET codigo = excluded.codigo, nome = excluded.nome, " +
      "total_questoes = excluded.total_questoes, ativa = 1",
    bindValues: [subjectId, codigo, text(subjectName), questions.length],
  });
  ops.push({ query: "DELETE FROM estruturas_questoes WHERE disciplina_id = ?", bindValues: [subjectId] });
  const records = questions.map((q) => questionRecord(q, subjectId));
  for (const r of records) {
    ops.push({
      query:
        "INSERT INTO estruturas_questoes (id, disciplina_id, numero_questao, nota_maxima, fracao_minima, id_tipo_alerta, " +
        "alerta_titulo, alerta_msg) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET " +
        "disciplina_id = excluded.disciplina_id, numero_questao = excluded.numero_questao, " +
        "nota_maxima = excluded.nota_maxima, fracao_minima = excluded.fracao_minima, " +
        "id_tipo_alerta = excluded.id_tipo_alerta, alerta_titulo = excluded.alerta_titulo, alerta_msg = excluded.alerta_msg",
      bindValues: [
        json([serverUrl, event, subjectCode, r.id]),
        subjectId,
        r.numero_questao,
        r.nota_maxima,
        r.fracao_minima,
        r.id_tipo_alerta,
        r.alerta_titulo,
        r.alerta_msg,
      ],
    });
  }
  ops.push(...zeroJustificationOps(payload.listaJustificativasZeroInicial, serverUrl, event, subjectCode));
  ops.push({
    query:
      "INSERT INTO provas_cache (id, id_prova_envelope, num_avaliador, disciplina_id, cod_evento, cod_disciplina, " +
      "envelope_numero, dono_usuario_id, servidor_url, ativo, corrigida_central, questoes_json, dados_json, " +
      "documento_fixture, versao, pronto_em, modalidade, tipo_documento, caminho_documento, contexto_banca_json) " +
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET " +
      "disciplina_id = excluded.disciplina_id, cod_evento = excluded.cod_evento, cod_disciplina = excluded.cod_disciplina, " +
      "envelope_numero = excluded.envelope_numero, ativo = 1, corrigida_central = excluded.corrigida_central, " +
      "questoes_json = excluded.questoes_json, dados_json = excluded.dados_json, " +
      "documento_fixture = excluded.documento_fixture, versao = excluded.versao, pronto_em = excluded.pronto_em, " +
      "modalidade = excluded.modalidade, tipo_documento = excluded.tipo_documento, " +
      "caminho_documento = excluded.caminho_documento, contexto_banca_json = excluded.contexto_banca_json",
    bindValues: [
      cacheId,
      examId,
      expectedEvaluator,
      subjectId,
      event,
      subjectCode,
      envelopeNumber,
      owner,
      serverUrl,
      gradedCentrally,
      JSON.stringify(records),
      JSON.stringify(sanitized),
      documentPath ?? DEFAULT_DOCUMENT_PATH,
      version,
      now,
      modality,
      nonBlankText(payload.tipoExibicaoProva),
      documentPath,
      context ? JSON.stringify(context) : null,
    ] as SqlValue[],
  });
  ops.push({
    query:
      "INSERT INTO envelopes (id, numero, num_envelope, disciplina_id, status, total_provas, provas_prontas, cod_evento, " +
      "cod_disciplina, atualizado_em, dono_usuario_id, servidor_url) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?) " +
      "ON CONFLICT(id) DO UPDATE SET numero = excluded.numero, num_envelope = excluded.num_envelope, " +
      "status = excluded.status, total_provas = excluded.total_provas, provas_prontas = excluded.provas_prontas, " +
      "cod_evento = excluded.cod_evento, cod_disciplina = excluded.cod_disciplina, " +
      "atualizado_em = excluded.atualizado_em, servidor_url = excluded.servidor_url",
    bindValues: [
      envelopeId,
      envelopeNumber,
      envelopeNumber,
      subjectId,
      ready >= envelopeSize ? "pronto" : "parcial",
      envelopeSize,
      ready,
      event,
      subjectCode,
      now,
      serverUrl,
    ],
  });
  if (ownSlot) {
    ops.push({
      query:
        "UPDATE disciplinas SET cod_avaliacao = ?, cod_disciplina = ?, nome_avaliacao = COALESCE(?, nome_avaliacao) " +
        "WHERE id = ?",
      bindValues: [ownSlot.codAvaliacao, Number(subjectCode), nonBlankText(payload.nomeAvaliacao), subjectId],
    });
  }
  const positions = [...new Map(slots.map((s) => [s.posicao, s])).values()];
  if (distribution && everyItemHasSlot) {
    ops.push({
      query:
        "DELETE FROM provas_envelope WHERE envelope_id = ? AND estado = 'REGULAR' " +
        `AND num_posicao NOT IN (${positions.map(() => "?").join(", ") || "NULL"})`,
      bindValues: [envelopeId, ...positions.map((s) => s.posicao)],
    });
  }
  for (const s of positions) {
    ops.push({
      query:
        "INSERT INTO provas_envelope (id, envelope_id, num_posicao, presente, id_prova_envelope) VALUES (?, ?, ?, ?, ?) " +
        "ON CONFLICT(envelope_id, num_posicao) DO UPDATE SET presente = excluded.presente, " +
        "id_prova_envelope = excluded.id_prova_envelope",
      bindValues: [json([envelopeId, s.posicao]), envelopeId, s.posicao, s.presente, s.idProva],
    });
  }
  const evaluators = [...new Map(slots.map((s) => [s.avaliador, s])).values()];
  for (const s of evaluators) {
    ops.push({
      query:
        "INSERT INTO correcoes (id, envelope_id, usuario_id, num_avaliador, data_prevista) VALUES (?, ?, ?, ?, ?) " +
        "ON CONFLICT(envelope_id, num_avaliador) DO UPDATE SET usuario_id = excluded.usuario_id, " +
        "data_prevista = excluded.data_prevista",
      bindValues: [json([envelopeId, s.avaliador]), envelopeId, owner, s.avaliador, s.dataPrevista],
    });
  }
  ops.push({
    query:
      "INSERT INTO metadados_cache (id, versao, atualizado_em) VALUES (?, ?, ?) " +
      "ON CONFLICT(id) DO UPDATE SET versao = excluded.versao, atualizado_em = excluded.atualizado_em",
    bindValues: [`${event}:${subjectCode}`, version, now],
  });
  if (Object.prototype.hasOwnProperty.call(payload, "listaSupervisoresBanca")) {
    ops.push(...(await benchSnapshotOps(db, payload.listaSupervisoresBanca, subjectId, serverUrl, shared)));
  }
  if (expectedEvaluator === 3) ops.push(...discrepancyOps(owner, serverUrl, examId, context));
  return ops;
}

// ---------------------------------------------------------------- committing one envelope

export interface CommitEnvelopeOptions {
  extraOperations?: SqlOperation[];
  beforeCommit?: () => void | Promise<void>;
  signal?: AbortSignal;
}

/**
 * Caches every exam of one envelope as one transaction, headed by the
 * distribution version update and the session token guard. Rejects with the
 * first failure; nothing of the envelope is then written.
 */
export async function commitEnvelope(
  db: DatabaseHandle,
  exams: ExamToCache[],
  envelopeNumber: number,
  distribution: JsonObject[] | null,
  distributionVersion: number,
  session: SessionRow,
  extraOperations: SqlOperation[] = [],
  beforeCommit?: () => void | Promise<void>,
  signal?: AbortSignal,
): Promise<void> {
  const release = registerBusyOperation("sync");
  try {
    const ops: SqlOperation[] = [distributionVersionGuard(distributionVersion, true), sessionTokenGuard(session)];
    const shared: EnvelopeBuild = { createdUsers: [] };
    let produced = false;
    for (const exam of exams) {
      const examOps = await buildExamOperations(db, exam, envelopeNumber, distribution, session, shared);
      if (examOps.length > 0) produced = true;
      ops.push(...examOps);
    }
    const current = await readLatestSession(db);
    if (current && !sameSession(current, session)) throw new Error(CACHE_MESSAGES.sessionChanged);
    const first = exams[0];
    const firstDados = first && isObject(first.payload) ? first.payload.dadosProva : undefined;
    if (!isObject(firstDados) || !current) throw new Error(CACHE_MESSAGES.noExam);
    if (produced && shared.envelopeId) {
      const serverUrl = String(current.servidor_url);
      const event = text(firstDados.cod_evento);
      const subjectCode = text(firstDados.coddisciplina);
      const remaining = await excludeWithdrawnExams(
        db,
        (distribution ?? []).map((item) => ({
          servidor_url: serverUrl,
          cod_evento: event,
          cod_disciplina: subjectCode,
          id_prova_envelope: itemExamId(item),
        })),
      );
      const total = distribution ? remaining.length : exams.length;
      ops.push({
        query: "UPDATE envelopes SET status = 'pronto', total_provas = ?, provas_prontas = ? WHERE id = ?",
        bindValues: [total, total, shared.envelopeId],
      });
    }
    ops.push(...extraOperations);
    await beforeCommit?.();
    await executeTransaction(db, ops, signal ? { signal } : undefined);
  } finally {
    release();
  }
}

// ---------------------------------------------------------------- cached-exams-changed notification

type ExamsListener = () => void;
const listeners = new Set<ExamsListener>();

/** Subscribes to changes of the cached exams; returns the removal. */
export function onExamsUpdated(listener: ExamsListener): () => void {
  const entry = () => listener();
  listeners.add(entry);
  return () => {
    listeners.delete(entry);
  };
}

/** Tells every listener that cached exams or their evaluations changed. */
export function notifyExamsUpdated(): void {
  for (const listener of [...listeners]) {
    try {
      listener();
    } catch (error) {
      console.error("Falha num ouvinte de provas atualizadas:", error);
    }
  }
}
