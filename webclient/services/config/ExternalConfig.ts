// The external configuration file mirtande.conf: parsing and validation of
// both formats, the defaults overlay, and the page-wide current result.
import { invoke, isDesktopRuntime } from "../bridge/core";
import {
  CONFIG_KEYS,
  DEFAULT_CONFIG,
  PALETTE_KEYS,
  canonicalConfigKey,
  isColor,
  type Aparencia,
  type ConfigKey,
  type ExternalConfig,
  type PaletteKey,
} from "../theme/ThemeCatalog";

export type ConfigValue = string | number | boolean | null | ConfigValue[] | { [key: string]: ConfigValue };

export type ConfigOverrides = Partial<ExternalConfig>;

export type Environment = "Desenvolvimento" | "Homologação" | "Override" | "Produção";

export interface ConfigResult {
  config: ExternalConfig;
  environment: Environment;
  source: string;
  sourcePath?: string;
  isOverridden: boolean;
  rawOverrides?: ConfigOverrides;
  revision?: string;
}

export interface ExternalConfigPayload {
  content: string;
  source: string;
  path: string;
  revision: string;
}

export const SOURCE_DEFAULT = "default";
export const SOURCE_CUSTOM = "mirtande.conf (custom)";

export const INVALID_CONFIG_MESSAGE = "Configuração externa inválida. Corrija mirtande.conf e reinicie o aplicativo.";
export const LOAD_FAILURE_MESSAGE =
  "Não foi possível carregar a configuração externa. Verifique mirtande.conf e as permissões de leitura; reinicie o aplicativo.";
export const CONFIG_EVENT = "mirtandex:config";

const SESSION_MINUTES_DEFAULT = 480;
const SESSION_MINUTES_MAX = 1440;

// ---------------------------------------------------------------------------
// Value rules

const IMAGE_EXTENSION_RE = /\.(png|jpe?g|gif|webp)$/i;
// eslint-disable-next-line no-control-regex
const IMAGE_FORBIDDEN_RE = /[\\:%?#\u0000-\u001f\u007f]/;

/** True when the trimmed text is a safe image path relative to the configuration's folder. */
export function isValidImagePath(path: string): boolean {
  if (path === "" || IMAGE_FORBIDDEN_RE.test(path) || path.startsWith("/")) return false;
  if (path.split("/").some((s) => s === "" || s === "." || s === "..")) return false;
  return IMAGE_EXTENSION_RE.test(path);
}

/** The trimmed image path, or the error of the image path rule. */
export function validateImagePath(value: unknown): string {
  if (typeof value !== "string" || value.trim() === "") {
    throw new Error("Imagem deve ser um caminho relativo não vazio");
  }
  const path = value.trim();
  if (!isValidImagePath(path)) {
    throw new Error("Imagem deve ser PNG, JPEG, GIF ou WebP relativa ao diretório de mirtande.conf");
  }
  return path;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const PALETTE_BY_CANONICAL = new Map<string, PaletteKey>(PALETTE_KEYS.map((k) => [canonicalConfigKey(k), k]));

function validateAparencia(value: unknown): Aparencia {
  if (!isPlainObject(value)) throw new Error("aparencia deve ser um objeto");
  const result: Aparencia = {};
  for (const [name, member] of Object.entries(value)) {
    switch (canonicalConfigKey(name)) {
      case "paleta": {
        if (!isPlainObject(member)) throw new Error("aparencia.paleta deve ser um objeto");
        const paleta: Partial<Record<PaletteKey, string>> = {};
        for (const [colorName, color] of Object.entries(member)) {
          const key = PALETTE_BY_CANONICAL.get(canonicalConfigKey(colorName));
          if (!key) throw new Error(`Cor de aparência desconhecida: ${colorName}`);
          const text = typeof color === "string" ? color.trim() : "";
          if (!isColor(text)) throw new Error(`Cor inválida: aparencia.paleta.${colorName}`);
          paleta[key] = text.toLowerCase();
        }
        result.paleta = paleta;
        break;
      }
      case "logos": {
        if (!isPlainObject(member)) throw new Error("aparencia.logos deve ser um objeto");
        const logos: Aparencia["logos"] = {};
        for (const [role, path] of Object.entries(member)) {
          const canonical = canonicalConfigKey(role);
          if (canonical !== "cabecalho" && canonical !== "login") {
            throw new Error(`Marca desconhecida: ${role}`);
          }
          logos[canonical] = validateImagePath(path);
        }
        result.logos = logos;
        break;
      }
      case "imagemfundo":
        result.imagemFundo = validateImagePath(member);
        break;
      default:
        throw new Error(`Campo de aparência desconhecido: ${name}`);
    }
  }
  return result;
}

function unquote(text: string): string {
  const t = text.trim();
  if (t.length >= 2 && (t[0] === '"' || t[0] === "'") && t[t.length - 1] === t[0]) {
    return t.slice(1, -1).trim();
  }
  return t;
}

const IPV4_RE = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

/** Plain HTTP is allowed only for the loopback and private-network addresses. */
function isLocalOrPrivateHost(hostname: string): boolean {
  if (hostname === "localhost" || hostname === "[::1]") return true;
  // The URL parser writes every IPv4 literal as a dotted quad; a host name
  // that merely starts with digits stays a name and is not matched here.
  const m = IPV4_RE.exec(hostname);
  if (!m) return false;
  const [a, b] = [Number(m[1]), Number(m[2])];
  return a === 127 || a === 10 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31);
}

function validateServerAddress(value: unknown): string {
  const text = unquote(value === null || value === undefined ? "" : String(value));
  if (text === "" || text === "null" || text === "undefined") {
    throw new Error("baseUrlServidor não pode ser vazio ou nulo");
  }
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new Error(`baseUrlServidor inválido: "${text}"`);
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") {
    throw new Error(`Protocolo inválido em baseUrlServidor: "${url.protocol}". Utilize HTTPS ou HTTP.`);
  }
  if (url.protocol === "http:" && !isLocalOrPrivateHost(url.hostname)) {
    throw new Error(
      `Transporte inseguro HTTP rejeitado para o servidor remoto "${url.hostname}". Conexões com o servidor central exigem HTTPS para proteção de credenciais.`,
    );
  }
  return text;
}

function sessionMinutesOrNull(value: unknown): number | null {
  let n: number;
  if (typeof value === "number") n = value;
  else if (typeof value === "string" && value.trim() !== "") n = Number(value.trim());
  else return null;
  if (!Number.isFinite(n) || n <= 0) return null;
  return Math.min(n, SESSION_MINUTES_MAX);
}

/** Session length for the session service: positive, capped at 1440, else 480. */
export function sessionTimeoutMinutes(value: unknown): number {
  return sessionMinutesOrNull(value) ?? SESSION_MINUTES_DEFAULT;
}

const TRUE_WORDS = new Set(["true", "1", "yes", "sim", "on"]);
const FALSE_WORDS = new Set(["false", "0", "no", "nao", "não", "off"]);

function validateBoolean(value: unknown): boolean {
  if (typeof value === "boolean") return value;
  if (typeof value === "number") {
    if (value === 1) return true;
    if (value === 0) return false;
    throw new Error(`Valor booleano numérico inválido: ${value}`);
  }
  if (typeof value === "string") {
    const word = unquote(value).toLowerCase();
    if (TRUE_WORDS.has(word)) return true;
    if (FALSE_WORDS.has(word)) return false;
    throw new Error(`Valor booleano desconhecido ou inválido: "${value}"`);
  }
  throw new Error(`Tipo inválido para valor booleano: ${typeof value}`);
}

function validateTheme(value: unknown): ExternalConfig["tema"] {
  if (typeof value !== "string") throw new Error("tema deve ser orvane, classico ou revista");
  const canonical = canonicalConfigKey(value);
  if (canonical !== "orvane" && canonical !== "classico" && canonical !== "revista") {
    throw new Error(`Tema desconhecido: ${value}`);
  }
  return canonical;
}

// ---------------------------------------------------------------------------
// Parsing

type Entry = [key: string, value: unknown];

const KEY_BY_CANONICAL = new Map<string, ConfigKey>(CONFIG_KEYS.map((k) => [canonicalConfigKey(k), k]));

function convertLineValue(raw: string): ConfigValue {
  const text = unquote(raw);
  const lower = text.toLowerCase();
  if (lower === "true" || lower === "yes" || lower === "sim") return true;
  if (lower === "false" || lower === "no" || lower === "nao" || lower === "não") return false;
  if (/^-?\d+(\.\d+)?$/.test(text)) return Number(text);
  return text;
}

function lineEntries(text: string): Entry[] {
  const entries: Entry[] = [];
  // Lines are numbered as the operator sees them in the file.
  text.split(/\r?\n/).forEach((rawLine, index) => {
    const n = index + 1;
    const line = rawLine.trim();
    if (line === "" || line.startsWith("#") || line.startsWith(";") || line.startsWith("//")) return;
    const eq = line.indexOf("=");
    if (eq < 0) throw new Error(`Linha ${n} inválida sem delimitador '=': "${line}"`);
    const key = line.slice(0, eq).trim();
    if (key === "") throw new Error(`Linha ${n} possui chave vazia antes de '='`);
    let value = line.slice(eq + 1).trim();
    const quote = value[0];
    const closing = quote === '"' || quote === "'" ? value.indexOf(quote, 1) : -1;
    if (closing > 0) {
      value = value.slice(0, closing + 1);
    } else {
      const appearance = canonicalConfigKey(key.split(".")[0]) === "aparencia";
      const from = appearance && value.startsWith("#") ? 1 : 0;
      const cut = value.slice(from).search(/[#;]/);
      if (cut >= 0) value = value.slice(0, from + cut).trim();
    }
    entries.push([key, convertLineValue(value)]);
  });
  return entries;
}

/** The deepest nesting of arrays and objects accepted, as on the native side. */
export const MAX_JSON_DEPTH = 256;

/** True when arrays and objects in the JSON text (outside its strings) open deeper than `limit`. */
export function jsonNestingExceeds(text: string, limit = MAX_JSON_DEPTH): boolean {
  let depth = 0;
  let inString = false;
  let escaped = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (escaped) escaped = false;
      else if (c === 0x5c) escaped = true;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) {
      inString = true;
    } else if (c === 0x5b || c === 0x7b) {
      if (++depth > limit) return true;
    } else if ((c === 0x5d || c === 0x7d) && depth > 0) {
      depth--;
    }
  }
  return false;
}

function jsonEntries(text: string): Entry[] {
  // Refused before parsing, as the native writer refuses it: nothing in the
  // configuration nests anywhere near this.
  if (jsonNestingExceeds(text)) throw new Error(`JSON aninhado além de ${MAX_JSON_DEPTH} níveis`);
  // The text begins with "{", so a successful parse is an object.
  return Object.entries(JSON.parse(text) as Record<string, unknown>);
}

function applyEntries(entries: Entry[]): ConfigOverrides {
  const out: Record<string, unknown> = {};
  const dotted: Record<string, unknown> = {};
  let usedDotted = false;
  let plainAparencia = false;

  for (const [key, value] of entries) {
    const parts = key.split(".").map(canonicalConfigKey);
    if (parts[0] === "aparencia" && parts.length > 1) {
      usedDotted = true;
      if (parts.length === 2 && parts[1] === "imagemfundo") {
        dotted.imagemFundo = value;
      } else if (parts.length === 3 && (parts[1] === "paleta" || parts[1] === "logos")) {
        const member = (dotted[parts[1]] ??= {}) as Record<string, unknown>;
        member[parts[2]] = value;
      } else {
        throw new Error(`Chave de aparência inválida: ${key}`);
      }
      continue;
    }
    const name = KEY_BY_CANONICAL.get(parts.join("."));
    if (!name) continue;
    switch (name) {
      case "tema":
        out.tema = validateTheme(value);
        break;
      case "aparencia":
        plainAparencia = true;
        out.aparencia = validateAparencia(value);
        break;
      case "baseUrlServidor":
        out.baseUrlServidor = validateServerAddress(value);
        break;
      case "timeoutSessaoMinutos": {
        const minutes = sessionMinutesOrNull(value);
        if (minutes !== null) out.timeoutSessaoMinutos = minutes;
        break;
      }
      default:
        out[name] = validateBoolean(value);
    }
  }

  if (usedDotted) {
    if (plainAparencia) throw new Error("Não misture objeto aparencia com chaves pontuadas");
    out.aparencia = validateAparencia(dotted);
  }
  return out as ConfigOverrides;
}

/** The recognised keys of a configuration text; throws on a malformed text. */
export function parseConfigText(text: string): ConfigOverrides {
  const trimmed = text.trim();
  if (trimmed === "") return {};
  if (text.includes("\u0000")) throw new Error("Arquivo contém bytes nulos ou binários ilegíveis");
  if (trimmed.startsWith("{")) {
    try {
      return applyEntries(jsonEntries(trimmed));
    } catch (err) {
      throw new Error(`Sintaxe JSON corrompida em mirtande.conf: ${messageOf(err)}`, { cause: err });
    }
  }
  return applyEntries(lineEntries(text.replace(/^\uFEFF/, "")));
}

// ---------------------------------------------------------------------------
// Result

export function environmentOf(baseUrl: string, isOverridden: boolean): Environment {
  const url = baseUrl.toLowerCase();
  if (url.includes("localhost") || url.includes("127.0.0.1")) return "Desenvolvimento";
  if (["homologacao", "hml", "staging", "192.168.", "10."].some((s) => url.includes(s))) {
    return "Homologação";
  }
  return isOverridden ? "Override" : "Produção";
}

function defaults(): ExternalConfig {
  return { ...DEFAULT_CONFIG };
}

/**
 * Builds the configuration result for a file text. A malformed text always
 * throws; there is no fallback to the defaults for a file that exists.
 */
export function buildConfigResult(
  text?: string | null,
  source: string = SOURCE_DEFAULT,
  sourcePath?: string,
  // Accepted for callers that pass options; a broken file throws regardless.
  _options?: unknown,
): ConfigResult {
  const withPath = (r: ConfigResult): ConfigResult => {
    if (sourcePath !== undefined) r.sourcePath = sourcePath;
    return r;
  };
  if (text === undefined || text === null || text.trim() === "") {
    const config = defaults();
    return withPath({
      config,
      environment: environmentOf(config.baseUrlServidor, false),
      source,
      isOverridden: false,
    });
  }
  let overrides: ConfigOverrides;
  try {
    overrides = parseConfigText(text);
  } catch (err) {
    throw new Error(INVALID_CONFIG_MESSAGE, { cause: err });
  }
  const isOverridden = Object.keys(overrides).length > 0;
  const config: ExternalConfig = { ...defaults(), ...overrides };
  return withPath({
    config,
    environment: environmentOf(config.baseUrlServidor, isOverridden),
    source: isOverridden ? source : SOURCE_DEFAULT,
    isOverridden,
    rawOverrides: overrides,
  });
}

export function messageOf(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return String(err);
}

// ---------------------------------------------------------------------------
// Current result and loading

let current: ConfigResult = buildConfigResult();
let replacements = 0;
let inflight: Promise<ConfigResult> | null = null;

export function currentConfig(): ConfigResult {
  return current;
}

/** Replaces the current result and announces it with the "mirtandex:config" event. */
export function setCurrentConfig(result: ConfigResult): void {
  current = result;
  replacements += 1;
  if (typeof window !== "undefined" && typeof window.dispatchEvent === "function") {
    window.dispatchEvent(new Event(CONFIG_EVENT));
  }
}

function isPayload(value: unknown): value is ExternalConfigPayload {
  return isPlainObject(value) && typeof value.content === "string";
}

async function loadFromDesktop(): Promise<ConfigResult | null> {
  const payload = await invoke<unknown>("load_external_config", {});
  if (payload === null || payload === undefined) return null;
  if (!isPayload(payload)) throw new Error("Resposta de configuração inválida.");
  const source = typeof payload.source === "string" ? payload.source : SOURCE_DEFAULT;
  const result = buildConfigResult(
    payload.content,
    source,
    typeof payload.path === "string" ? payload.path : undefined,
  );
  if (typeof payload.revision === "string") result.revision = payload.revision;
  if (source.includes("portátil")) result.source = source;
  return result;
}

async function loadFromOrigin(): Promise<ConfigResult | null> {
  if (typeof location === "undefined" || !/^https?:$/.test(location.protocol)) return null;
  let response: Response;
  let text: string;
  try {
    response = await fetch(new URL("/mirtande.conf", location.href), { cache: "no-store" });
    if (!response.ok) return null;
    text = await response.text();
  } catch {
    return null;
  }
  // A development server answers unknown paths with its index page.
  if (text.startsWith("<") || text.includes("<!DOCTYPE")) return null;
  return buildConfigResult(text, SOURCE_CUSTOM, response.url || undefined);
}

async function load(): Promise<ConfigResult> {
  const seen = replacements;
  let result: ConfigResult | null;
  try {
    result = isDesktopRuntime() ? await loadFromDesktop() : await loadFromOrigin();
  } catch (err) {
    throw new Error(LOAD_FAILURE_MESSAGE, { cause: err });
  }
  const loaded = result ?? buildConfigResult();
  // A result made current while this read was running (a saved preference)
  // is newer than what was read here.
  if (replacements === seen) current = loaded;
  return loaded;
}

/** Loads the file and makes it current; concurrent callers share one read. */
export function fetchExternalConfig(): Promise<ConfigResult> {
  if (!inflight) {
    inflight = load().finally(() => {
      inflight = null;
    });
  }
  return inflight;
}
