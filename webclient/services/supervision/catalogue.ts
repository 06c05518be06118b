// The supervision report catalogue: the ten report keys with their titles,
// the column types, the row reason codes, the supervising roles and the
// occurrence categories with the report each one points to and the alert
// preference that enables it. Pure data, no state.
import { OFFLINE_SUPERVISION_ROLES, hasRole } from "../auth/roles";
import type { AlertPreferenceKey } from "../theme/ThemeCatalog";

export const REPORT_TITLES = Object.freeze({
  geral: "Visão geral",
  resumo: "Andamento da banca",
  estatisticas: "Estatísticas",
  envelopes: "Envelopes pendentes",
  justificativas: "Justificativas de zero",
  discrepancias: "3ª correção (discrepância)",
  notas: "Notas por envelope",
  "zero-dois": "Divergências 0 e 2",
  tempos: "Produtividade e tempos",
  especiais: "Atendimento especial",
} as const);

export type ReportKey = keyof typeof REPORT_TITLES;

export const REPORT_KEYS = Object.freeze(Object.keys(REPORT_TITLES) as ReportKey[]);

export function isReportKey(value: unknown): value is ReportKey {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(REPORT_TITLES, value);
}

/** True for the three profiles that may supervise; any other text is not supervising. */
export function isSupervisingRole(profile: unknown): boolean {
  return typeof profile === "string" && hasRole(profile, OFFLINE_SUPERVISION_ROLES);
}

export const REPORT_COLUMN_TYPES = Object.freeze([
  "texto",
  "inteiro",
  "decimal",
  "percentual",
  "data",
  "datahora",
  "hora",
  "duracao",
] as const);

export type ColumnType = (typeof REPORT_COLUMN_TYPES)[number];

export const REPORT_ROW_REASONS = Object.freeze([
  "sem-producao",
  "media-alta",
  "media-baixa",
  "inatividade",
  "primeira-tardia",
  "aguardando-inicio",
  "sem-programacao",
  "fase-concluida",
  "configuracao-invalida",
] as const);

export type RowReason = (typeof REPORT_ROW_REASONS)[number];

export const OCCURRENCE_CATEGORIES = Object.freeze(["zero-dois", "discrepancia", "zero", "maxima"] as const);

export type OccurrenceCategory = (typeof OCCURRENCE_CATEGORIES)[number];

/** The report named by `relatorio` in an occurrence's `destino`, per category. */
export const CATEGORY_REPORTS: Readonly<Record<OccurrenceCategory, ReportKey>> = Object.freeze({
  "zero-dois": "zero-dois",
  discrepancia: "discrepancias",
  zero: "notas",
  maxima: "notas",
});

export const CATEGORY_PREFERENCE_KEYS: Readonly<Record<OccurrenceCategory, AlertPreferenceKey>> = Object.freeze({
  "zero-dois": "preferenciasAlertasZeroDois",
  discrepancia: "preferenciasAlertasDiscrepancia",
  zero: "preferenciasAlertasZero",
  maxima: "preferenciasAlertasMaxima",
});
