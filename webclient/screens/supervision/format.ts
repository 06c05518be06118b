// Cell formatting of the supervision reports (pt-BR numbers and dates, marker
// texts, the evaluator labels), the row reasons with their texts, columns and
// highlight colours, the earlier-format reasons, and the cut label. The Intl
// formatters are made once and reused.
import type { CellMark, CellValue, ReportMode } from "../../services/supervision";
import type { ColumnType, RowReason } from "../../services/supervision";

const integer = new Intl.NumberFormat("pt-BR", { maximumFractionDigits: 0 });
const decimal = new Intl.NumberFormat("pt-BR", { maximumFractionDigits: 8 });
const percent = new Intl.NumberFormat("pt-BR", { style: "percent", maximumFractionDigits: 2 });
const dateTime = new Intl.DateTimeFormat("pt-BR", { dateStyle: "short", timeStyle: "medium" });
const localDateTime = new Intl.DateTimeFormat("pt-BR", { dateStyle: "short", timeStyle: "short" });

export const MARK_TEXTS: Readonly<Record<CellMark, string>> = Object.freeze({
  oculto: "Oculto pelo sigilo da correção",
  invalido: "Valor inválido na central",
});

export const EMPTY_CELL = "Sem registro";

const NUMERIC = /^\s*[+-]?\d+(\.\d+)?\s*$/;
const DATE_PREFIX = /^(\d{4})-(\d{2})-(\d{2})/;
const DATE_BLANK_TIME = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2})/;

/** A number, or a text of an optional sign, digits, an optional decimal point with digits, and blanks around. */
export function isNumeric(value: unknown): boolean {
  return (typeof value === "number" && Number.isFinite(value)) || (typeof value === "string" && NUMERIC.test(value));
}

function asNumber(value: CellValue): number {
  return typeof value === "number" ? value : Number(value);
}

/** "YYYY-MM-DD…" as "DD/MM/YYYY"; anything else unchanged. */
export function formatDateText(text: string): string {
  const m = DATE_PREFIX.exec(text);
  return m ? `${m[3]}/${m[2]}/${m[1]}` : text;
}

function formatDateTimeText(text: string): string {
  if (!DATE_PREFIX.test(text)) return text;
  const iso = DATE_BLANK_TIME.test(text) ? text.replace(" ", "T") : text;
  const ms = Date.parse(iso);
  return Number.isNaN(ms) ? text : dateTime.format(ms);
}

/** Local date and time of an epoch time or a date-time text, pt-BR short form. */
export function formatLocalDateTime(value: number | string): string {
  const ms = typeof value === "number" ? value : Date.parse(value);
  return Number.isNaN(ms) ? String(value) : localDateTime.format(ms);
}

export const EVALUATOR_LABELS: Readonly<Record<string, string>> = Object.freeze({
  "3": "3ª correção (discrepância)",
  "4": "4ª avaliação (revisão)",
});

/** One report cell as text. `coluna` gives the labels of the column `avaliador`. */
export function formatCell(value: CellValue, tipo?: ColumnType, marca?: CellMark | null, coluna?: string): string {
  if (value === null) return marca ? MARK_TEXTS[marca] : EMPTY_CELL;
  if (typeof value === "boolean") return value ? "Sim" : "Não";
  if (coluna === "avaliador" && (value === 3 || value === 4 || value === "3" || value === "4")) {
    return EVALUATOR_LABELS[String(value)];
  }
  switch (tipo) {
    case "inteiro":
      return isNumeric(value) ? integer.format(asNumber(value)) : String(value);
    case "decimal":
      return isNumeric(value) ? decimal.format(asNumber(value)) : String(value);
    case "percentual":
      return isNumeric(value) ? percent.format(asNumber(value) / 100) : String(value);
    case "data":
      return typeof value === "string" ? formatDateText(value) : String(value);
    case "datahora":
      return typeof value === "string" ? formatDateTimeText(value) : String(value);
    case "texto":
    case "hora":
    case "duracao":
      return String(value);
    default:
      return typeof value === "number" && !Number.isInteger(value) ? decimal.format(value) : String(value);
  }
}

/** "Dia", or "Histórico · " and the chosen date as DD/MM/YYYY or "Todas". */
export function cutLabel(modo: ReportMode, data?: string | null): string {
  if (modo === "dia") return "Dia";
  return `Histórico · ${data ? formatDateText(data) : "Todas"}`;
}

export type Highlight = "vermelho" | "verde";

export interface ReasonDisplay {
  texto: string;
  colunas: readonly string[];
  cor: Highlight | null;
}

export const ROW_REASON_DISPLAY: Readonly<Record<RowReason, ReasonDisplay>> = Object.freeze({
  "sem-producao": {
    texto: "Sem correções após o limite da primeira nota",
    colunas: ["corretor", "correcoes"],
    cor: "vermelho",
  },
  "media-alta": { texto: "Média acima de 120% da referência da fase/data", colunas: ["media"], cor: "vermelho" },
  "media-baixa": { texto: "Média abaixo de 50% da referência da fase/data", colunas: ["media"], cor: "verde" },
  inatividade: {
    texto: "Última nota há mais de 20 minutos; fase com pendências",
    colunas: ["ultima"],
    cor: "vermelho",
  },
  "primeira-tardia": { texto: "Primeira nota após o limite", colunas: ["primeira"], cor: "vermelho" },
  "aguardando-inicio": { texto: "Aguarda início da fase (dentro do prazo)", colunas: [], cor: null },
  "sem-programacao": { texto: "Sem programação nesta fase/data", colunas: [], cor: null },
  "fase-concluida": { texto: "Fase concluída", colunas: [], cor: null },
  "configuracao-invalida": {
    texto: "Configuração do limite da primeira nota inválida",
    colunas: ["limite"],
    cor: null,
  },
});

/** Earlier-format texts of the column `situacao` and the reasons they stand for. */
export const LEGACY_REASON_TEXTS: Readonly<Record<string, RowReason>> = Object.freeze({
  "Sem correções no período": "sem-producao",
  "Média acima de 120%": "media-alta",
  "Média abaixo de 50%": "media-baixa",
  "Última nota há mais de 20 minutos": "inatividade",
});

export interface RowReasonItem {
  codigo: RowReason;
  /** the text shown: the table's, or the earlier format's own */
  texto: string;
}

/** The reasons of one row: its `motivos`, or those read from an earlier-format `situacao`. */
export function rowReasons(
  motivos: readonly RowReason[] | null,
  linha: Record<string, CellValue>,
  marcas: Record<string, CellMark> | null,
): RowReasonItem[] {
  if (motivos !== null) return motivos.map((codigo) => ({ codigo, texto: ROW_REASON_DISPLAY[codigo].texto }));
  const situacao = linha.situacao;
  if (typeof situacao !== "string" || marcas?.situacao) return [];
  const items: RowReasonItem[] = [];
  for (const part of situacao.split(" · ")) {
    const codigo = LEGACY_REASON_TEXTS[part];
    if (codigo && !items.some((i) => i.codigo === codigo)) items.push({ codigo, texto: part });
  }
  return items;
}
