// Built-in themes, the configuration's key table and defaults, and the colour
// arithmetic that turns a palette into the brand colours.
import topoUrl from "../../assets/images/topo.png";
import topoPretoUrl from "../../assets/images/topoPreto.png";
import padronagemUrl from "../../assets/images/padronagem-fundo.png";
import vistaUrl from "../../assets/images/vista2.jpg";

export const APP_VERSION = "0.9.11";

/** Limit for every identity image, on both sides of the bridge. */
export const MAX_IMAGE_BYTES = 5 * 1024 * 1024;

export const PALETTE_KEYS = [
  "primaria",
  "primariaEscura",
  "primariaClara",
  "destaque",
  "fundo",
  "superficie",
  "texto",
  "borda",
  "textoCabecalho",
] as const;

export type PaletteKey = (typeof PALETTE_KEYS)[number];
export type Palette = Record<PaletteKey, string>;

export type ThemeName = "orvane" | "classico" | "revista";
export const THEME_NAMES: readonly ThemeName[] = ["orvane", "classico", "revista"];

export type LogoRole = "cabecalho" | "login";

export interface Logos {
  cabecalho?: string;
  login?: string;
}

export interface Aparencia {
  paleta?: Partial<Palette>;
  logos?: Logos;
  imagemFundo?: string;
}

export interface Theme {
  name: ThemeName;
  paleta: Palette;
  logos: Logos;
  imagemFundo?: string;
  faixaCabecalho?: string;
}

export const THEME_CATALOG: Readonly<Record<ThemeName, Readonly<Theme>>> = Object.freeze({
  orvane: Object.freeze({
    name: "orvane",
    paleta: Object.freeze({
      primaria: "#004b87",
      primariaEscura: "#003366",
      primariaClara: "#0066b2",
      destaque: "#e38210",
      fundo: "#f8fafc",
      superficie: "#ffffff",
      texto: "#0f172a",
      borda: "#e2e8f0",
      textoCabecalho: "#ffffff",
    }),
    logos: Object.freeze({}),
  }),
  classico: Object.freeze({
    name: "classico",
    paleta: Object.freeze({
      primaria: "#2568cc",
      primariaEscura: "#333333",
      primariaClara: "#5a7b8e",
      destaque: "#2568cc",
      fundo: "#46a99c",
      superficie: "#ffffff",
      texto: "#0f172a",
      borda: "#cbd5e1",
      textoCabecalho: "#ffffff",
    }),
    logos: Object.freeze({ cabecalho: topoPretoUrl, login: topoPretoUrl }),
    imagemFundo: vistaUrl,
    faixaCabecalho: topoUrl,
  }),
  revista: Object.freeze({
    name: "revista",
    paleta: Object.freeze({
      primaria: "#ad1457",
      primariaEscura: "#880e4f",
      primariaClara: "#c2185b",
      destaque: "#ad1457",
      fundo: "#f7f4f6",
      superficie: "#ffffff",
      texto: "#303030",
      borda: "#e3d9df",
      textoCabecalho: "#303030",
    }),
    logos: Object.freeze({}),
    imagemFundo: padronagemUrl,
  }),
}) as Readonly<Record<ThemeName, Readonly<Theme>>>;

/** The classic banner, which the brand mark shows at its natural width. */
export const CLASSIC_BANNER = topoPretoUrl;

/** Effective theme: the catalogue theme overlaid by the configured appearance. */
export function resolveTheme(name?: string | null, aparencia?: Aparencia | null): Theme {
  const base = THEME_CATALOG[(name && name in THEME_CATALOG ? name : "orvane") as ThemeName];
  return {
    name: base.name,
    paleta: { ...base.paleta, ...(aparencia?.paleta ?? {}) } as Palette,
    logos: { ...base.logos, ...(aparencia?.logos ?? {}) },
    imagemFundo: aparencia?.imagemFundo ?? base.imagemFundo,
    faixaCabecalho: base.faixaCabecalho,
  };
}

// ---------------------------------------------------------------------------
// Configuration keys and defaults

export const ALERT_PREFERENCE_KEYS = [
  "preferenciasAlertasSom",
  "preferenciasAlertasVisuais",
  "preferenciasAlertasZeroDois",
  "preferenciasAlertasDiscrepancia",
  "preferenciasAlertasZero",
  "preferenciasAlertasMaxima",
] as const;

export type AlertPreferenceKey = (typeof ALERT_PREFERENCE_KEYS)[number];
export type AlertPreferences = Record<AlertPreferenceKey, boolean>;

export interface ExternalConfig extends AlertPreferences {
  tema: ThemeName;
  baseUrlServidor: string;
  exibirBarraCota: boolean;
  habilitarBeepSonoro: boolean;
  timeoutSessaoMinutos: number;
  exigirAnuenciaSupervisorNotaZero: boolean;
  exibirUltimasProvas: boolean;
  exibirPainelLateral: boolean;
  aparencia?: Aparencia;
}

export type ConfigKey = keyof ExternalConfig;

declare const __MX_CENTRAL_ORIGIN__: string | undefined;

function defaultServerAddress(): string {
  // The build injects the central service's origin; a build without it uses
  // the production address.
  const origin =
    typeof __MX_CENTRAL_ORIGIN__ === "string" && __MX_CENTRAL_ORIGIN__
      ? __MX_CENTRAL_ORIGIN__
      : "https://correcao.orvane.edu.br";
  return `${origin.replace(/\/+$/, "")}/api`;
}

export const DEFAULT_CONFIG: Readonly<Omit<ExternalConfig, "aparencia">> = Object.freeze({
  preferenciasAlertasSom: true,
  preferenciasAlertasVisuais: true,
  preferenciasAlertasZeroDois: true,
  preferenciasAlertasDiscrepancia: true,
  preferenciasAlertasZero: true,
  preferenciasAlertasMaxima: true,
  tema: "orvane",
  baseUrlServidor: defaultServerAddress(),
  exibirBarraCota: false,
  habilitarBeepSonoro: true,
  timeoutSessaoMinutos: 480,
  exigirAnuenciaSupervisorNotaZero: true,
  exibirUltimasProvas: false,
  exibirPainelLateral: false,
});

/** Every key the configuration file may set, in table order. */
export const CONFIG_KEYS: readonly ConfigKey[] = [...(Object.keys(DEFAULT_CONFIG) as ConfigKey[]), "aparencia"];

/**
 * Canonical spelling of a configuration key: accents, "_" and "-" dropped,
 * trimmed and lower-cased. The native preference writer uses the same rule.
 */
export function canonicalConfigKey(key: string): string {
  return key
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .replace(/[_-]/g, "")
    .trim()
    .toLowerCase();
}

// ---------------------------------------------------------------------------
// Colour functions

const COLOR_RE = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i;

export function isColor(value: string): boolean {
  return COLOR_RE.test(value);
}

function channels(color: string): [number, number, number] {
  const m = COLOR_RE.exec(color.trim());
  if (!m) throw new Error(`Cor inválida: ${color}`);
  let hex = m[1];
  if (hex.length === 3) hex = hex.replace(/./g, (d) => d + d);
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)) as [number, number, number];
}

function toHex(v: number): string {
  return Math.min(255, Math.max(0, v)).toString(16).padStart(2, "0");
}

/** Writes a colour as "#" and six lowercase digits. */
export function normalizeColor(color: string): string {
  return `#${channels(color).map(toHex).join("")}`;
}

export function relativeLuminance(color: string): number {
  const [r, g, b] = channels(color).map((c) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrastRatio(a: string, b: string): number {
  const la = relativeLuminance(a);
  const lb = relativeLuminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

export function bestTextColor(color: string): "#000000" | "#ffffff" {
  return contrastRatio(color, "#000000") >= contrastRatio(color, "#ffffff") ? "#000000" : "#ffffff";
}

export function mixColor(a: string, b: string, t: number): string {
  const ca = channels(a);
  const cb = channels(b);
  // Math.round rounds halves up, as the mix requires.
  return `#${ca.map((x, i) => toHex(Math.round(x + (cb[i] - x) * t))).join("")}`;
}

export function shiftAwayFrom(color: string, text: string, t: number): string {
  return mixColor(color, text === "#000000" ? "#ffffff" : "#000000", t);
}

export function mutedTextColor(text: string, background: string): string {
  for (const t of [0.35, 0.3, 0.25, 0.2, 0.15, 0.1, 0.05, 0]) {
    const candidate = mixColor(text, background, t);
    if (contrastRatio(candidate, background) >= 4.5) return candidate;
  }
  return bestTextColor(background);
}
