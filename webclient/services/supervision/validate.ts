// Complete checks of the central supervision replies. Each validator either
// returns a fresh value built only from the checked fields or throws one of the
// supervision errors: a caller never sees a partly valid reply.
import {
  CATEGORY_REPORTS,
  OCCURRENCE_CATEGORIES,
  REPORT_COLUMN_TYPES,
  REPORT_ROW_REASONS,
  isSupervisingRole,
  type ColumnType,
  type OccurrenceCategory,
  type ReportKey,
  type RowReason,
} from "./catalogue";
import {
  CUT_NOT_CONFIRMED_MESSAGE,
  DATES_INCOMPATIBLE_MESSAGE,
  PainelAccessDeniedError,
  PainelError,
  alertsUnavailableError,
  incompatibleReportError,
} from "./errors";

export type CellValue = string | number | boolean | null;
export type CellMark = "oculto" | "invalido";
export type ReportMode = "dia" | "historico";

export interface Acesso {
  atualizadoEm: string;
  administrador: boolean;
  gestao: boolean;
}

export interface Contexto {
  avaliacaoId: number;
  disciplinaId: number;
  avaliacao: string;
  evento: string;
  disciplina: string;
  papel: string;
}

export interface Contextos {
  atualizadoEm: string;
  administrador: boolean;
  contextos: Contexto[];
}

export interface Datas {
  atualizadoEm: string;
  hoje: string;
  datas: string[];
}

export interface ReportColumn {
  chave: string;
  rotulo: string;
  tipo?: ColumnType;
}

export interface Fase {
  avaliador: 1 | 2;
  data: string | null;
  previstas: number;
  feitas: number;
  faltantes: number;
  duracao: string | null;
  media: string | null;
  mediaCorretor: string | null;
  previsao: string | null;
}

export interface Pendencias {
  regulares: number;
  discrepancias: number;
  especiais: number;
}

export interface PendenciasAnteriores extends Pendencias {
  semData: Pendencias;
}

export interface ReportPage {
  recorte: unknown;
  pendenciasAnteriores?: PendenciasAnteriores;
  janelaPares?: { incluiAnterior: boolean; data: string | null };
  atualizadoEm: string;
  colunas: ReportColumn[];
  linhas: Record<string, CellValue>[];
  marcas: (Record<string, CellMark> | null)[];
  motivos: (RowReason[] | null)[];
  fases?: Fase[];
  papel?: string;
  temMais: boolean;
  totalPaginas?: number;
  resumoPorQuestao?: { questao: string; pares: number }[];
  producao?: { feitas: number; faltantes: number };
}

/** The cut of a reply, as the panel reads it once the client confirmed it. */
export interface Recorte {
  modo: ReportMode;
  hoje: string;
  data: string | null;
}

export interface OccurrenceTarget {
  relatorio: ReportKey;
  avaliacaoId: number;
  disciplinaId: number;
  envelope: string;
  posicao: string;
  avaliador: string;
  [extra: string]: unknown;
}

export interface Occurrence {
  id: string;
  categoria: OccurrenceCategory;
  mensagem: string;
  destino: OccurrenceTarget;
}

export interface OccurrencePage {
  cursor: string;
  temMais: boolean;
  ocorrencias: Occurrence[];
  revogados: string[];
}

export interface ReportParams {
  avaliacaoId: number;
  pagina: number;
  modo?: ReportMode;
  data?: string | null;
  periodo?: string;
  disciplinaId?: number;
  filtro?: Record<string, string | undefined>;
}

type Obj = Record<string, unknown>;

const hasOwn = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);

export function isObject(v: unknown): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export const isText = (v: unknown): v is string => typeof v === "string";
export const isId = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) > 0;
export const isCount = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;

/** A text that parses as a date and time. */
export function isDateTimeText(v: unknown): v is string {
  return typeof v === "string" && v.trim() !== "" && !Number.isNaN(Date.parse(v));
}

const CALENDAR = /^\d{4}-\d{2}-\d{2}$/;

/** "YYYY-MM-DD" naming a real day of the calendar. */
export function isCalendarDate(v: unknown): v is string {
  if (typeof v !== "string" || !CALENDAR.test(v)) return false;
  const ms = Date.parse(`${v}T00:00:00Z`);
  return !Number.isNaN(ms) && new Date(ms).toISOString().slice(0, 10) === v;
}

const isNullableDate = (v: unknown): v is string | null => v === null || isCalendarDate(v);
const isNullableText = (v: unknown): v is string | null => v === null || typeof v === "string";

function isCell(v: unknown): v is CellValue {
  return v === null || typeof v === "string" || typeof v === "boolean" || (typeof v === "number" && Number.isFinite(v));
}

const COLUMN_TYPES = new Set<string>(REPORT_COLUMN_TYPES);
const ROW_REASONS = new Set<string>(REPORT_ROW_REASONS);

function check(condition: unknown, fail: () => Error): asserts condition {
  if (!condition) throw fail();
}

export function validateAcesso(reply: unknown): Acesso {
  check(isObject(reply), incompatibleReportError);
  const { atualizadoEm, administrador, gestao } = reply;
  check(
    isDateTimeText(atualizadoEm) && typeof administrador === "boolean" && typeof gestao === "boolean",
    incompatibleReportError,
  );
  return { atualizadoEm, administrador, gestao };
}

export function validateContextos(reply: unknown): Contextos {
  check(isObject(reply), incompatibleReportError);
  const { atualizadoEm, administrador, contextos } = reply;
  check(
    isDateTimeText(atualizadoEm) && typeof administrador === "boolean" && Array.isArray(contextos),
    incompatibleReportError,
  );
  let denied = false;
  const list: Contexto[] = contextos.map((c: unknown) => {
    check(isObject(c), incompatibleReportError);
    const { avaliacaoId, disciplinaId, avaliacao, evento, disciplina, papel } = c;
    check(
      isId(avaliacaoId) &&
        isId(disciplinaId) &&
        isText(avaliacao) &&
        isText(evento) &&
        isText(disciplina) &&
        isText(papel),
      incompatibleReportError,
    );
    if (!isSupervisingRole(papel)) denied = true;
    return { avaliacaoId, disciplinaId, avaliacao, evento, disciplina, papel };
  });
  if (denied) throw new PainelAccessDeniedError();
  return { atualizadoEm, administrador, contextos: list };
}

export function validateDatas(reply: unknown): Datas {
  const fail = () => new PainelError(DATES_INCOMPATIBLE_MESSAGE);
  check(isObject(reply), fail);
  const { atualizadoEm, hoje, datas } = reply;
  check(isDateTimeText(atualizadoEm) && isCalendarDate(hoje) && Array.isArray(datas), fail);
  const list: string[] = [];
  for (const d of datas as unknown[]) {
    check(isCalendarDate(d), fail);
    // calendar dates of one form compare as texts; strictly descending also means distinct
    check(list.length === 0 || d < list[list.length - 1], fail);
    list.push(d);
  }
  return { atualizadoEm, hoje, datas: list };
}

function validatePendencias(v: unknown): Pendencias | undefined {
  if (!isObject(v)) return undefined;
  const { regulares, discrepancias, especiais } = v;
  if (!isCount(regulares) || !isCount(discrepancias) || !isCount(especiais)) return undefined;
  return { regulares, discrepancias, especiais };
}

function validateFase(v: unknown): Fase {
  check(isObject(v), incompatibleReportError);
  const { avaliador, data, previstas, feitas, faltantes, duracao, media, mediaCorretor, previsao } = v;
  check(
    (avaliador === 1 || avaliador === 2) &&
      isNullableDate(data) &&
      isCount(previstas) &&
      isCount(feitas) &&
      isCount(faltantes) &&
      isNullableText(duracao) &&
      isNullableText(media) &&
      isNullableText(mediaCorretor) &&
      isNullableText(previsao),
    incompatibleReportError,
  );
  return { avaliador, data, previstas, feitas, faltantes, duracao, media, mediaCorretor, previsao };
}

/** Checks a report page for the report `key` requested with `params`. */
export function validateReport(key: ReportKey, params: ReportParams, reply: unknown): ReportPage {
  const recorte = isObject(reply) ? reply.recorte : undefined;
  if (params.modo !== undefined) {
    const fail = () => new PainelError(CUT_NOT_CONFIRMED_MESSAGE);
    check(isObject(recorte), fail);
    const { modo, hoje, data } = recorte;
    check(modo === params.modo && isCalendarDate(hoje) && isNullableDate(data), fail);
    if (modo === "dia") check(data === hoje, fail);
    else {
      const asked = params.data !== undefined && params.data !== null && params.data !== "" ? params.data : null;
      check(data === asked, fail);
    }
  }
  check(isObject(reply), incompatibleReportError);
  const { atualizadoEm, temMais, colunas, linhas } = reply;
  check(
    isDateTimeText(atualizadoEm) && typeof temMais === "boolean" && Array.isArray(colunas) && Array.isArray(linhas),
    incompatibleReportError,
  );
  const page: ReportPage = {
    recorte,
    atualizadoEm,
    temMais,
    colunas: [],
    linhas: [],
    marcas: [],
    motivos: [],
  };
  if (hasOwn(reply, "totalPaginas") && reply.totalPaginas !== undefined) {
    const total = reply.totalPaginas;
    check(Number.isSafeInteger(total) && (total as number) >= 1, incompatibleReportError);
    check(temMais === params.pagina < (total as number), incompatibleReportError);
    page.totalPaginas = total as number;
  }
  if (hasOwn(reply, "papel") && reply.papel !== undefined) {
    const papel = reply.papel;
    if (!isSupervisingRole(papel) || (key === "geral" && papel !== "Administrador")) {
      throw new PainelAccessDeniedError();
    }
    page.papel = papel as string;
  }
  const keys: string[] = [];
  for (const c of colunas as unknown[]) {
    check(isObject(c) && isText(c.chave) && isText(c.rotulo), incompatibleReportError);
    const column: ReportColumn = { chave: c.chave, rotulo: c.rotulo };
    if (typeof c.tipo === "string" && COLUMN_TYPES.has(c.tipo)) column.tipo = c.tipo as ColumnType;
    page.colunas.push(column);
    keys.push(c.chave);
  }
  for (const r of linhas as unknown[]) {
    check(isObject(r), incompatibleReportError);
    const row: Record<string, CellValue> = {};
    for (const k of keys) {
      const cell = r[k];
      check(hasOwn(r, k) && isCell(cell), incompatibleReportError);
      row[k] = cell;
    }
    let marks: Record<string, CellMark> | null = null;
    if (hasOwn(r, "_marcas") && r._marcas !== undefined) {
      const raw = r._marcas;
      check(isObject(raw), incompatibleReportError);
      for (const k of keys) {
        const m = hasOwn(raw, k) ? raw[k] : undefined;
        if (row[k] === null && (m === "oculto" || m === "invalido")) (marks ??= {})[k] = m;
      }
    }
    let reasons: RowReason[] | null = null;
    if (hasOwn(r, "_motivos") && r._motivos !== undefined) {
      const raw = r._motivos;
      check(Array.isArray(raw), incompatibleReportError);
      reasons = [];
      for (const code of raw as unknown[]) {
        if (typeof code === "string" && ROW_REASONS.has(code) && !reasons.includes(code as RowReason)) {
          reasons.push(code as RowReason);
        }
      }
    }
    page.linhas.push(row);
    page.marcas.push(marks);
    page.motivos.push(reasons);
  }
  if (hasOwn(reply, "resumoPorQuestao") && reply.resumoPorQuestao !== undefined) {
    const list = reply.resumoPorQuestao;
    check(Array.isArray(list), incompatibleReportError);
    page.resumoPorQuestao = list.map((item: unknown) => {
      check(
        isObject(item) && isText(item.questao) && typeof item.pares === "number" && Number.isFinite(item.pares),
        incompatibleReportError,
      );
      return { questao: item.questao as string, pares: item.pares as number };
    });
  }
  if (hasOwn(reply, "producao") && reply.producao !== undefined) {
    const p = reply.producao;
    check(isObject(p) && isCount(p.feitas) && isCount(p.faltantes), incompatibleReportError);
    page.producao = { feitas: p.feitas as number, faltantes: p.faltantes as number };
  }
  if (hasOwn(reply, "fases") && reply.fases !== undefined) {
    check(Array.isArray(reply.fases), incompatibleReportError);
    page.fases = (reply.fases as unknown[]).map(validateFase);
  }
  const mode = isObject(recorte) ? recorte.modo : undefined;
  const hasPending = hasOwn(reply, "pendenciasAnteriores") && reply.pendenciasAnteriores !== undefined;
  if (params.pagina === 1 && (key === "resumo" || key === "geral") && params.modo === "dia") {
    check(hasPending, incompatibleReportError);
  }
  if (hasPending) {
    const p = reply.pendenciasAnteriores;
    const own = validatePendencias(p);
    const semData = isObject(p) ? validatePendencias(p.semData) : undefined;
    check(own && semData && mode === "dia", incompatibleReportError);
    page.pendenciasAnteriores = { ...own, semData };
  }
  const hasWindow = hasOwn(reply, "janelaPares") && reply.janelaPares !== undefined;
  if (hasWindow) {
    const w = reply.janelaPares;
    check(isObject(w) && typeof w.incluiAnterior === "boolean" && isNullableDate(w.data), incompatibleReportError);
    page.janelaPares = { incluiAnterior: w.incluiAnterior as boolean, data: w.data as string | null };
  }
  if (key === "zero-dois" && params.modo !== undefined) {
    const w = page.janelaPares;
    check(
      w && isObject(recorte) && w.data === recorte.data && !(w.data === null && w.incluiAnterior),
      incompatibleReportError,
    );
  }
  return page;
}

const OCCURRENCE_ID = /^\d+:(zero-dois|discrepancia|zero|maxima)(:\d+)?$/;
const CATEGORIES = new Set<string>(OCCURRENCE_CATEGORIES);

export function isOccurrenceId(v: unknown): v is string {
  return typeof v === "string" && OCCURRENCE_ID.test(v);
}

export function validateOcorrencia(item: unknown): Occurrence {
  const fail = () => alertsUnavailableError();
  check(isObject(item), fail);
  const { id, categoria, mensagem, destino } = item;
  check(isOccurrenceId(id) && typeof categoria === "string" && CATEGORIES.has(categoria), fail);
  check(typeof mensagem === "string" && mensagem.length <= 500 && isObject(destino), fail);
  const cat = categoria as OccurrenceCategory;
  check(
    destino.relatorio === CATEGORY_REPORTS[cat] &&
      isId(destino.avaliacaoId) &&
      isId(destino.disciplinaId) &&
      typeof destino.envelope === "string" &&
      /^[1-9]\d{0,3}$/.test(destino.envelope) &&
      typeof destino.posicao === "string" &&
      /^[1-9]\d?$/.test(destino.posicao) &&
      typeof destino.avaliador === "string" &&
      /^[1-4]?$/.test(destino.avaliador),
    fail,
  );
  return { id, categoria: cat, mensagem, destino: { ...destino } as OccurrenceTarget };
}

/** Checks an occurrence page answered to a request with or without a cursor and the ids sent in `ativos[]`. */
export function validateOcorrencias(reply: unknown, hadCursor: boolean, sent: readonly string[]): OccurrencePage {
  const fail = () => alertsUnavailableError();
  check(isObject(reply), fail);
  const { cursor, temMais, ocorrencias, revogados } = reply;
  check(typeof cursor === "string" && cursor.length >= 1 && cursor.length <= 4096, fail);
  check(typeof temMais === "boolean" && Array.isArray(ocorrencias) && ocorrencias.length <= 1600, fail);
  check(hadCursor || ocorrencias.length === 0, fail);
  const ids = new Set<string>();
  const list = ocorrencias.map((o: unknown) => {
    const occurrence = validateOcorrencia(o);
    check(!ids.has(occurrence.id), fail);
    ids.add(occurrence.id);
    return occurrence;
  });
  let revoked: string[] = [];
  if (revogados !== undefined) revoked = validateRevoked(revogados, sent);
  return { cursor, temMais, ocorrencias: list, revogados: revoked };
}

/** A list of texts each among the ids sent. */
export function validateRevoked(value: unknown, sent: readonly string[]): string[] {
  const fail = () => alertsUnavailableError();
  check(Array.isArray(value), fail);
  const allowed = new Set(sent);
  for (const id of value as unknown[]) check(typeof id === "string" && allowed.has(id), fail);
  return [...(value as string[])];
}
