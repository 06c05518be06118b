// The question structures a grading is checked against: those stored with
// a cached exam, else the subject's own; and the central id of a question.

import type { DatabaseHandle } from "../../database/types";

/** One question as the grid and the store use it. */
export interface QuestionRecord {
  id: string;
  disciplina_id: string;
  numero_questao: number;
  nota_maxima: number;
  fracao_minima: number;
  id_tipo_alerta: number | null;
  alerta_titulo: string | null;
  alerta_msg: string | null;
}

function toRecord(raw: Record<string, unknown>): QuestionRecord {
  const text = (v: unknown) => (v === null || v === undefined ? null : String(v));
  const num = (v: unknown) => (v === null || v === undefined || v === "" ? Number.NaN : Number(v));
  const alert = raw.id_tipo_alerta;
  return {
    id: String(raw.id ?? ""),
    disciplina_id: String(raw.disciplina_id ?? ""),
    numero_questao: num(raw.numero_questao),
    nota_maxima: num(raw.nota_maxima),
    fracao_minima: num(raw.fracao_minima),
    id_tipo_alerta: alert === null || alert === undefined || alert === "" ? null : Number(alert),
    alerta_titulo: text(raw.alerta_titulo),
    alerta_msg: text(raw.alerta_msg),
  };
}

const byNumber = (a: QuestionRecord, b: QuestionRecord) => a.numero_questao - b.numero_questao;

/** The subject's questions from its structure, by question number. */
export async function subjectQuestions(db: DatabaseHandle, disciplinaId: string): Promise<QuestionRecord[]> {
  const rows = await db.select<Record<string, unknown>>(
    `SELECT id, disciplina_id, numero_questao, nota_maxima, fracao_minima, id_tipo_alerta, alerta_titulo, alerta_msg
       FROM estruturas_questoes WHERE disciplina_id = ? ORDER BY numero_questao`,
    [disciplinaId],
  );
  return rows.map(toRecord).sort(byNumber);
}

/** The questions stored with a cached exam (its `questoes_json`), by question number. */
export function cachedExamQuestions(questoesJson: string | null | undefined): QuestionRecord[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(questoesJson ?? "");
  } catch {
    parsed = undefined;
  }
  if (!Array.isArray(parsed) || parsed.length === 0) throw new Error("Estrutura da prova indisponível no cache.");
  return parsed.map((q) => toRecord((q ?? {}) as Record<string, unknown>)).sort(byNumber);
}

/** x as text when `id` is the JSON list [server, event, subject code, x] of these three values; else `id`. */
export function centralQuestionId(
  id: string,
  servidorUrl: string | null | undefined,
  codEvento: string | number | null | undefined,
  codDisciplina: string | number | null | undefined,
): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(id);
  } catch {
    return id;
  }
  if (!Array.isArray(parsed) || parsed.length !== 4) return id;
  const [server, event, subject, x] = parsed;
  const same = (a: unknown, b: unknown) =>
    a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b);
  if (!same(server, servidorUrl) || !same(event, codEvento) || !same(subject, codDisciplina)) return id;
  if (typeof x === "string") return x;
  if (typeof x === "number" && Number.isFinite(x)) return String(x);
  return id;
}

/** True only when the cached payload's `exigirParecerRevisao` is exactly true. */
export function payloadRequiresOpinion(dadosJson: string | null | undefined): boolean {
  try {
    const parsed = JSON.parse(dadosJson ?? "{}") as { exigirParecerRevisao?: unknown } | null;
    return parsed !== null && typeof parsed === "object" && parsed.exigirParecerRevisao === true;
  } catch {
    return false;
  }
}

export const MIN_OPINION_LENGTH = 10;
