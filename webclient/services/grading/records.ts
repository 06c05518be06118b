// Rows the grading services read, and the small shared readers: the current
// session row, local dates and the text forms used in messages.
import type { DatabaseHandle } from "../../database/types";
import type { SessionRow } from "../auth/types";

/** A row of `sessao_usuario`: the session service's own shape. */
export type { SessionRow };

/** A row of `avaliacoes_locais` (all 37 columns). */
export interface EvaluationRow {
  id: string;
  disciplina_id: string;
  corretor_id: string;
  notas_json: string;
  soma_das_notas: number;
  id_justificativa_zero: string | null;
  supervisor_anuente_id: string | null;
  anuencia_em: string | null;
  status: string;
  criado_em: string;
  prova_envelope_id: string | null;
  num_envelope: number | null;
  num_posicao: number | null;
  num_avaliador: number;
  liberacao_id: string | null;
  id_prova_envelope: string | null;
  cod_evento: string | null;
  cod_disciplina: string | null;
  tentativas: number;
  proxima_tentativa_em: string | null;
  ultimo_erro: string | null;
  recibo_json: string | null;
  sincronizado_em: string | null;
  lista_respostas_json: string | null;
  servidor_url: string | null;
  status_avaliacao: string;
  flg_nota_mant: string;
  parecer_revisao: string | null;
  origem: string;
  atendimento_especial_id: string | null;
  parecer_pedagogico: string | null;
  pedagoga_id: string | null;
  coordenador_id: string | null;
  operador_real_id: string | null;
  operador_perfil: string | null;
  representacao_id: string | null;
  corpo_envio_json: string | null;
}

/** A row of `provas_cache`. */
export interface CachedExamRow {
  id: string;
  id_prova_envelope: string;
  num_avaliador: number;
  disciplina_id: string;
  cod_evento: string;
  cod_disciplina: string;
  envelope_numero: number;
  dono_usuario_id: string;
  servidor_url: string;
  ativo: number;
  corrigida_central: number;
  questoes_json: string;
  dados_json: string;
  documento_fixture: string;
  versao: string;
  pronto_em: string;
  modalidade: string | null;
  tipo_documento: string | null;
  caminho_documento: string | null;
  contexto_banca_json: string | null;
}

/** The columns that say which cached exam a row is, for whom and from which server. */
export type CachedExamIdentityColumn =
  | "id"
  | "id_prova_envelope"
  | "num_avaliador"
  | "disciplina_id"
  | "cod_evento"
  | "cod_disciplina"
  | "envelope_numero"
  | "dono_usuario_id"
  | "servidor_url";

/** The latest session row by sign-in time, if any. */
export async function readLatestSession(db: DatabaseHandle): Promise<SessionRow | undefined> {
  const rows = await db.select<SessionRow>("SELECT * FROM sessao_usuario ORDER BY data_login DESC LIMIT 1");
  return rows[0];
}

/** The local calendar date "YYYY-MM-DD". */
export function formatLocalDate(date: Date = new Date()): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${p(date.getMonth() + 1)}-${p(date.getDate())}`;
}

/** A stored year-month-day date as day/month/year; anything else as stored. */
export function formatStoredDate(value: unknown): string {
  const text = value === null || value === undefined ? "" : String(value);
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  return m ? `${m[3]}/${m[2]}/${m[1]}` : text;
}

export const pad = (value: number | null | undefined, width: number): string =>
  String(value ?? "").padStart(width, "0");

/** The message text of any failure. */
export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

/** True when the value is a parseable time; its epoch ms otherwise NaN. */
export function timeOf(value: unknown): number {
  if (typeof value !== "string" || value.trim() === "") return Number.NaN;
  return Date.parse(value);
}

/** The parsed confrontation context holds a review with homologated grades. */
export function isReviewWithHomologated(contexto: string | null | undefined): boolean {
  if (!contexto) return false;
  try {
    const parsed = JSON.parse(contexto) as { tipo?: unknown; homologadas?: unknown };
    return (
      parsed !== null &&
      typeof parsed === "object" &&
      parsed.tipo === "revisao" &&
      parsed.homologadas !== null &&
      typeof parsed.homologadas === "object" &&
      !Array.isArray(parsed.homologadas)
    );
  } catch {
    return false;
  }
}
