// The 12-digit exam label printed on each answer booklet (AA DD EEEE PP A C),
// read from the barcode reader or typed from the envelope's data. The check
// digit is carried and stored but never verified.
import type { DatabaseHandle } from "../../database/types";

export type LabelOrigin = "leitor" | "manual";

/** One identified exam booklet. */
export interface ExamLabel {
  codAvaliacao: number | null;
  codDisciplina: number;
  numEnvelope: number;
  numPosicao: number;
  numAvaliador: number;
  digitoControle: number | null;
  origem: LabelOrigin;
}

export type ParsedLabel = { ok: true; identificacao: ExamLabel } | { ok: false; motivo: "tamanho" | "caractere" };

/** Widths of the label's groups, in order. */
const GROUPS = [2, 2, 4, 2, 1, 1] as const;

/** Reads a label: exactly 12 characters, all decimal digits (the length is tested first). */
export function parseExamLabel(text: string): ParsedLabel {
  if (text.length !== 12) return { ok: false, motivo: "tamanho" };
  if (!/^[0-9]{12}$/.test(text)) return { ok: false, motivo: "caractere" };
  const n = (from: number, to: number) => Number(text.slice(from, to));
  return {
    ok: true,
    identificacao: {
      codAvaliacao: n(0, 2),
      codDisciplina: n(2, 4),
      numEnvelope: n(4, 8),
      numPosicao: n(8, 10),
      numAvaliador: n(10, 11),
      digitoControle: n(11, 12),
      origem: "leitor",
    },
  };
}

function group(value: number | null | undefined, width: number): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return "-".repeat(width);
  return String(value).padStart(width, "0");
}

/** The dotted form: groups zero-padded to their widths, an absent group as dashes. */
export function formatExamLabel(label: ExamLabel): string {
  const values = [
    label.codAvaliacao,
    label.codDisciplina,
    label.numEnvelope,
    label.numPosicao,
    label.numAvaliador,
    label.digitoControle,
  ];
  return values.map((v, i) => group(v, GROUPS[i])).join(".");
}

/** Typed digits (up to 12) cut into the label's groups as far as they go. */
export function formatPartialLabel(typed: string): string {
  const digits = typed.replace(/[^0-9]/g, "").slice(0, 12);
  const parts: string[] = [];
  let at = 0;
  for (const width of GROUPS) {
    if (at >= digits.length) break;
    parts.push(digits.slice(at, at + width));
    at += width;
  }
  return parts.join(".");
}

/** The caret index just after the n-th digit of a formatted text. */
export function caretAfterDigit(text: string, n: number): number {
  if (n <= 0) return 0;
  let seen = 0;
  for (let i = 0; i < text.length; i++) {
    if (text[i] >= "0" && text[i] <= "9" && ++seen === n) return i + 1;
  }
  return text.length;
}

/** The number of digits before a caret position. */
export function digitsBefore(text: string, caret: number): number {
  return text.slice(0, Math.max(0, caret)).replace(/[^0-9]/g, "").length;
}

export interface ManualIdentificationInput {
  avaliacao: string;
  envelope: string;
  posicao: string;
  avaliador: string;
}

export type ManualIdentificationErrors = Partial<Record<keyof ManualIdentificationInput, string>>;

export type ManualIdentificationResult =
  { ok: true; identificacao: ExamLabel } | { ok: false; erros: ManualIdentificationErrors };

function digitsProblem(value: string, width: number): string | undefined {
  if (value === "") return "Campo obrigatório";
  if (value.length !== width || !/^[0-9]+$/.test(value)) {
    return width === 1 ? "Informe 1 dígito" : `Informe ${width} dígitos`;
  }
  return undefined;
}

/** Checks a typed identification (envelope = the subject's 2 digits followed by the envelope's 4). */
export function validateManualIdentification(input: ManualIdentificationInput): ManualIdentificationResult {
  const avaliacao = (input.avaliacao ?? "").trim();
  const envelope = (input.envelope ?? "").trim();
  const posicao = (input.posicao ?? "").trim();
  const avaliador = (input.avaliador ?? "").trim();
  const erros: ManualIdentificationErrors = {};
  if (!/^[0-9]+$/.test(avaliacao)) erros.avaliacao = "Selecione a avaliação";
  const e = digitsProblem(envelope, 6);
  if (e) erros.envelope = e;
  const p = digitsProblem(posicao, 2);
  if (p) erros.posicao = p;
  const a = digitsProblem(avaliador, 1);
  if (a) erros.avaliador = a;
  if (Object.keys(erros).length > 0) return { ok: false, erros };
  return {
    ok: true,
    identificacao: {
      codAvaliacao: Number(avaliacao),
      codDisciplina: Number(envelope.slice(0, 2)),
      numEnvelope: Number(envelope.slice(2)),
      numPosicao: Number(posicao),
      numAvaliador: Number(avaliador),
      digitoControle: null,
      origem: "manual",
    },
  };
}

function parseCodigo(codigo: unknown): unknown[] | null {
  if (typeof codigo !== "string") return null;
  try {
    const parsed = JSON.parse(codigo);
    return Array.isArray(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

/** True when the subject's code belongs to the server (a plain or unreadable code belongs to every server). */
export function codigoBelongsToServer(codigo: unknown, server: string | null | undefined): boolean {
  const array = parseCodigo(codigo);
  if (!array) return true;
  return array[0] === server;
}

/** The event code carried by a subject's code, trimmed, or null. */
export function codigoEventCode(codigo: unknown): string | null {
  const array = parseCodigo(codigo);
  if (!array || typeof array[1] !== "string") return null;
  const trimmed = array[1].trim();
  return trimmed === "" ? null : trimmed;
}

/** The server, event and subject code of a subject's code when it is that JSON array. */
export function codigoParts(codigo: unknown): { servidor: unknown; evento: unknown; disciplina: unknown } | null {
  const array = parseCodigo(codigo);
  if (!array || array.length < 3) return null;
  return { servidor: array[0], evento: array[1], disciplina: array[2] };
}

/** Orders event codes: numerically when both are numbers and differ, else as text; none is lowest. */
export function compareEventCodes(a: string | null, b: string | null): number {
  if (a === null && b === null) return 0;
  if (a === null) return -1;
  if (b === null) return 1;
  const na = Number(a);
  const nb = Number(b);
  if (a.trim() !== "" && b.trim() !== "" && Number.isFinite(na) && Number.isFinite(nb) && na !== nb) {
    return na < nb ? -1 : 1;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

export interface AvaliacaoOption {
  codAvaliacao: number;
  nome: string;
}

/** A discipline of an examination, as the manual entry's envelope hint names it. */
export interface ManualDiscipline {
  codAvaliacao: number;
  codDisciplina: number;
  nome: string;
}

/** The active disciplines of the session's server that have an examination code, by examination and code. */
export async function listManualDisciplines(
  db: DatabaseHandle,
  servidorUrl: string | null | undefined,
): Promise<ManualDiscipline[]> {
  const rows = await db.select<{ codigo: unknown; cod_avaliacao: unknown; cod_disciplina: unknown; nome: unknown }>(
    "SELECT codigo, cod_avaliacao, cod_disciplina, nome FROM disciplinas WHERE ativa = 1 ORDER BY rowid",
  );
  const isCode = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 99;
  const out: ManualDiscipline[] = [];
  for (const row of rows) {
    if (!isCode(row.cod_avaliacao) || !isCode(row.cod_disciplina)) continue;
    if (!codigoBelongsToServer(row.codigo, servidorUrl)) continue;
    const nome = typeof row.nome === "string" ? row.nome.trim() : "";
    out.push({ codAvaliacao: row.cod_avaliacao, codDisciplina: row.cod_disciplina, nome });
  }
  return out.sort((a, b) => a.codAvaliacao - b.codAvaliacao || a.codDisciplina - b.codDisciplina);
}

/** The examinations offered to manual entry, one per code, for the session's server. */
export async function listAvaliacaoOptions(
  db: DatabaseHandle,
  servidorUrl: string | null | undefined,
): Promise<AvaliacaoOption[]> {
  const rows = await db.select<{ codigo: unknown; cod_avaliacao: unknown; nome_avaliacao: unknown }>(
    "SELECT codigo, cod_avaliacao, nome_avaliacao FROM disciplinas WHERE ativa = 1 ORDER BY rowid",
  );
  const entries = new Map<number, { nome: string | null; evento: string | null }>();
  for (const row of rows) {
    const code = row.cod_avaliacao;
    if (typeof code !== "number" || !Number.isInteger(code) || code < 0) continue;
    if (!codigoBelongsToServer(row.codigo, servidorUrl)) continue;
    const nome =
      typeof row.nome_avaliacao === "string" && row.nome_avaliacao.trim() !== "" ? row.nome_avaliacao.trim() : null;
    const evento = codigoEventCode(row.codigo);
    const entry = entries.get(code);
    if (!entry) {
      entries.set(code, { nome, evento });
      continue;
    }
    const order = compareEventCodes(evento, entry.evento);
    if (order > 0) entries.set(code, { nome: nome ?? entry.nome, evento });
    else if (order === 0 && entry.nome === null) entry.nome = nome;
  }
  return [...entries.entries()]
    .sort(([a], [b]) => a - b)
    .map(([codAvaliacao, { nome }]) => ({
      codAvaliacao,
      nome: nome ?? `Avaliação ${String(codAvaliacao).padStart(2, "0")}`,
    }));
}
