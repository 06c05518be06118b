// Labels and matching shared by the special-attention screens: the subject
// key and label of a queue row, the event label, the subject code printed on
// exam labels, and the search of an exam label among the queue's rows.
import type { QueueRow } from "../../services/special-attention";
import type { ExamLabel } from "../../services/grading/label";

export const INVALID_CODE_MESSAGE = "Confira os 12 dígitos do código de barras.";
export const SUCCESS_TEXT = "As duas avaliações foram gravadas nesta estação. Envio e recibo da central pendentes.";

export const FIELD_INPUT_CLASS =
  "w-full min-h-[44px] rounded-md border border-brand-border bg-brand-surface px-3 py-2 text-brand-text focus:outline-none focus:ring-2 focus:ring-brand-primary focus-visible:outline focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-brand-primary";

export interface Credentials {
  cpf: string;
  senha: string;
}

export const emptyCredentials = (): Credentials => ({ cpf: "", senha: "" });

const text = (v: unknown) => (v === null || v === undefined ? "" : String(v));

export function disciplineKey(row: QueueRow): string {
  let code = text(row.cod_disciplina).trim();
  if (/^[0-9]+$/.test(code)) code = code.replace(/^0+(?=[0-9])/, "");
  return code === "" ? `vinculo:${text(row.disciplina_id)}` : `codigo:${code}`;
}

export function disciplineLabel(row: QueueRow): string {
  const name = text(row.nome_disciplina).trim();
  return name !== "" ? name : text(row.cod_disciplina);
}

export function eventLabel(row: QueueRow): string {
  const evaluation = row.cod_avaliacao;
  return evaluation === null || evaluation === undefined || evaluation === ""
    ? `Evento ${text(row.cod_evento)}`
    : `Evento ${text(row.cod_evento)} · Avaliação ${text(evaluation)}`;
}

export function labelSubjectCode(row: QueueRow): number | null {
  if (row.cod_disciplina_etiqueta !== null && row.cod_disciplina_etiqueta !== "")
    return Number(row.cod_disciplina_etiqueta);
  const code = text(row.cod_disciplina);
  return /^[0-9]+$/.test(code) ? Number(code) : null;
}

/** A label with dots in its grouping (2.2.4.2.1.1) loses them. */
export function undottedLabel(typed: string): string {
  const trimmed = typed.trim();
  return /^\d{2}\.\d{2}\.\d{4}\.\d{2}\.\d\.\d$/.test(trimmed) ? trimmed.replace(/\./g, "") : trimmed;
}

export type LabelMatch = { ok: true; prova: QueueRow } | { ok: false; erro: string };

/** The queue row a label names; the evaluator and check digits play no part. */
export function matchLabel(rows: readonly QueueRow[], label: ExamLabel): LabelMatch {
  const found = rows.filter((r) => {
    if (Number(r.num_envelope) !== label.numEnvelope || Number(r.num_posicao) !== label.numPosicao) return false;
    const code = labelSubjectCode(r);
    if (code !== null && code !== label.codDisciplina) return false;
    const evaluation = r.cod_avaliacao;
    return evaluation === null || evaluation === undefined || Number(evaluation) === label.codAvaliacao;
  });
  if (found.length === 0)
    return { ok: false, erro: "Nenhuma prova da fila de correção especial corresponde a esta etiqueta." };
  if (found.length > 1)
    return { ok: false, erro: "Mais de uma prova corresponde a esta etiqueta. Selecione a prova na fila." };
  const [row] = found;
  if (row.cod_avaliacao === null || row.cod_avaliacao === undefined || labelSubjectCode(row) === null) {
    return {
      ok: false,
      erro: "Faltam dados da avaliação ou da disciplina para conferir a etiqueta. Selecione a prova na fila.",
    };
  }
  if (Number(row.conflito_publicacao) === 1) {
    return { ok: false, erro: text(row.publicacao_erro) || "Esta prova está em conflito de publicação." };
  }
  return { ok: true, prova: row };
}

const collator = new Intl.Collator("pt-BR");
export const byLabel = (a: string, b: string) => collator.compare(a, b);
