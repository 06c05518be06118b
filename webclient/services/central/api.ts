// The central grading service as the station speaks to it: its addresses, the
// time-outs of each request, bearer and JSON headers, and the meaning of the
// reply statuses that every caller relies on.
import { centralFetch, timeoutSignal, type CentralFetchOptions } from "./transport";

/** base' : one trailing "/" removed, then a trailing "/v1" removed. */
export function apiBase(base: string): string {
  return base.replace(/\/$/, "").replace(/\/v1$/, "");
}

/** The base with every trailing "/" removed (sign-in helpers, health, representation, passwords). */
export function trimmedBase(base: string): string {
  return base.replace(/\/+$/, "");
}

/** Service base of the documents: every trailing "/" and a trailing "/v1" removed, then "/api" unless present. */
export function documentServiceBase(base: string): string {
  const b = base.replace(/\/+$/, "").replace(/\/v1$/, "");
  return b.endsWith("/api") ? b : `${b}/api`;
}

export const CENTRAL_TIMEOUT_MS = {
  login: 8_000,
  password: 8_000,
  representation: 8_000,
  health: 5_000,
  batch: 8_000,
  payload: 8_000,
  document: 20_000,
  send: 8_000,
} as const;

export type SendRoute = "salvarRespostasCorrecao" | "salvarManterNotasCorrecao" | "salvarAvaliacaoAtendimentoEspecial";

export const centralUrls = {
  /** the base followed directly by "/auth/login" (nothing removed) */
  login: (base: string) => `${base}/auth/login`,
  passwordOperation: (base: string, path: "esqueci-senha" | "alterar-senha") => `${trimmedBase(base)}/auth/${path}`,
  representations: (base: string, suffix = "") => `${trimmedBase(base)}/auth/representacoes${suffix}`,
  health: (base: string) => `${trimmedBase(base)}/health`,
  batchList: (base: string) => `${apiBase(base)}/consultarLoteOfflineCorretor`,
  examPayload: (base: string, idProvaEnvelope: string | number, numAvaliador: number) =>
    `${apiBase(base)}/consultarListasCorrecao?${new URLSearchParams({
      idProvaEnvelope: String(idProvaEnvelope),
      numAvaliador: String(numAvaliador),
    })}`,
  send: (base: string, route: SendRoute) => `${apiBase(base)}/${route}`,
};

export function bearerHeaders(token: string, extra: Record<string, string> = {}): Record<string, string> {
  return { Authorization: `Bearer ${token}`, ...extra };
}

export const JSON_HEADERS = { "Content-Type": "application/json", Accept: "application/json" } as const;

/** centralFetch bounded by a time-out (and the caller's signal). */
export async function centralRequest(
  url: string,
  timeoutMs: number,
  options: CentralFetchOptions = {},
): Promise<Response> {
  const { signal, clear } = timeoutSignal(timeoutMs, options.signal);
  try {
    return await centralFetch(url, { ...options, signal });
  } finally {
    clear();
  }
}

/** The reply body as JSON, or undefined when it is empty or not JSON. */
export async function readJson(response: Response): Promise<unknown> {
  const text = await response.text();
  if (text.trim() === "") return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** 401: the session's access ends or is blocked. */
export const isSessionRejected = (status: number) => status === 401;
/** 409: a conflict, kept for review. */
export const isConflict = (status: number) => status === 409;
/** 400, 403, 404, 410, 422: a rejected send. */
export const isRejection = (status: number) => [400, 403, 404, 410, 422].includes(status);
/** 408, 429 and 5xx are retried on the retry policy, honouring Retry-After. */
export const isRetryable = (status: number) => status === 408 || status === 429 || status >= 500;
