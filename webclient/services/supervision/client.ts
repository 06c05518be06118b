// The supervision client: every request to the central service's supervision
// endpoints under "/painel/". A request honours the pauses the central asked
// for without touching the network, is bounded by one 12-second timer that
// covers the reply's body too, refuses redirections, and fails only with the
// supervision error classes. Replies are checked completely before they are
// returned.
import { centralFetch } from "../central/transport";
import { retryPolicy, systemClock } from "../central/retry";
import type { ReportKey } from "./catalogue";
import {
  PARAMETERS_REFUSED_MESSAGE,
  PainelAccessDeniedError,
  PainelError,
  PainelLinksChangedError,
  PainelPauseError,
  PainelServerError,
  PainelSessionExpiredError,
  TIMEOUT_MESSAGE,
  UNAVAILABLE_MESSAGE,
  UNREACHABLE_MESSAGE,
  alertsUnavailableError,
} from "./errors";
import { extendPause, pauseError, pauseKey, readPause } from "./pause";
import {
  isOccurrenceId,
  validateAcesso,
  validateContextos,
  validateDatas,
  validateOcorrencia,
  validateOcorrencias,
  validateReport,
  validateRevoked,
  type Acesso,
  type Contextos,
  type Datas,
  type Occurrence,
  type OccurrencePage,
  type ReportPage,
  type ReportParams,
} from "./validate";

export interface PainelConnection {
  servidor: string;
  token: string;
  usuario?: string;
}

export const PAINEL_TIMEOUT_MS = 12_000;

/** The base of every supervision request: every trailing "/" removed, then one trailing "/v1". */
export function painelBase(servidor: string): string {
  return servidor.replace(/\/+$/, "").replace(/\/v1$/, "");
}

function statusError(response: Response, base: string, usuario: string | undefined): PainelError {
  const status = response.status;
  if (status === 409) return new PainelLinksChangedError();
  if (status === 401) return new PainelSessionExpiredError();
  if (status === 403) return new PainelAccessDeniedError(403);
  if (status === 429) {
    const until = retryPolicy(1, systemClock, response.headers);
    const end =
      usuario !== undefined ? extendPause(pauseKey(base, usuario), until, usuario) : extendPause(pauseKey(base), until);
    return withStatus(pauseError(end), status);
  }
  if (status === 503 && response.headers.get("Retry-After") !== null) {
    return withStatus(pauseError(extendPause(pauseKey(base), retryPolicy(1, systemClock, response.headers))), status);
  }
  if (status === 500) return new PainelServerError();
  if (status === 408 || status > 500) return new PainelPauseError(UNAVAILABLE_MESSAGE, 0, status);
  if (status === 422) return new PainelError(PARAMETERS_REFUSED_MESSAGE, status);
  return new PainelError(
    `A central não reconheceu esta consulta (HTTP ${status}). Atualize o aplicativo ou avise o suporte.`,
    status,
  );
}

function withStatus(error: PainelPauseError, status: number): PainelPauseError {
  return new PainelPauseError(error.message, error.aguardarAte, status);
}

/** GET base + "/painel/" + path; resolves with the reply's parsed JSON. */
export async function painelRequest(
  conexao: PainelConnection,
  path: string,
  signal?: AbortSignal | null,
): Promise<unknown> {
  const base = painelBase(conexao.servidor);
  const usuario = conexao.usuario === undefined || conexao.usuario === null ? undefined : conexao.usuario;
  const paused = Math.max(
    readPause(pauseKey(base)),
    usuario !== undefined ? readPause(pauseKey(base, usuario), usuario) : 0,
  );
  if (paused > Date.now()) throw pauseError(paused);

  const own = new AbortController();
  let timedOut = false;
  const onCallerAbort = () => own.abort(signal?.reason);
  if (signal?.aborted) onCallerAbort();
  else signal?.addEventListener("abort", onCallerAbort, { once: true });
  const timer = setTimeout(() => {
    timedOut = true;
    own.abort(new DOMException(TIMEOUT_MESSAGE, "TimeoutError"));
  }, PAINEL_TIMEOUT_MS);
  // the timer and the caller's abort also end a body that is still being read
  const aborted = new Promise<never>((_, reject) => {
    const fail = () => reject(own.signal.reason ?? new DOMException("aborted", "AbortError"));
    if (own.signal.aborted) fail();
    else own.signal.addEventListener("abort", fail, { once: true });
  });
  aborted.catch(() => {});
  try {
    const response = await Promise.race([
      centralFetch(`${base}/painel/${path}`, {
        method: "GET",
        redirect: "error",
        cache: "no-store",
        headers: { Authorization: `Bearer ${conexao.token}`, Accept: "application/json" },
        signal: own.signal,
      }),
      aborted,
    ]);
    if (!response.ok) {
      void response.body?.cancel().catch(() => {});
      throw statusError(response, base, usuario);
    }
    const text = await Promise.race([response.text(), aborted]);
    return JSON.parse(text) as unknown;
  } catch (error) {
    if (timedOut && !signal?.aborted) throw new PainelPauseError(TIMEOUT_MESSAGE);
    if (error instanceof PainelError) throw error;
    throw new PainelPauseError(UNREACHABLE_MESSAGE);
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", onCallerAbort);
  }
}

export async function fetchAcesso(conexao: PainelConnection, signal?: AbortSignal | null): Promise<Acesso> {
  return validateAcesso(await painelRequest(conexao, "acesso", signal));
}

export async function fetchContextos(conexao: PainelConnection, signal?: AbortSignal | null): Promise<Contextos> {
  return validateContextos(await painelRequest(conexao, "contextos", signal));
}

export async function fetchDatas(
  conexao: PainelConnection,
  selection: { avaliacaoId: number; disciplinaId?: number | null },
  signal?: AbortSignal | null,
): Promise<Datas> {
  const query = new URLSearchParams({ avaliacaoId: String(selection.avaliacaoId) });
  if (selection.disciplinaId !== undefined && selection.disciplinaId !== null) {
    query.append("disciplinaId", String(selection.disciplinaId));
  }
  return validateDatas(await painelRequest(conexao, `datas?${query}`, signal));
}

/** The form-encoded query of a report request, in the central's order. */
export function reportQuery(params: ReportParams): string {
  const query = new URLSearchParams();
  query.append("avaliacaoId", String(params.avaliacaoId));
  query.append("pagina", String(params.pagina));
  if (params.modo !== undefined) {
    query.append("modo", params.modo);
    if (params.modo === "historico" && params.data) query.append("data", params.data);
  } else if (params.periodo !== undefined) {
    query.append("periodo", params.periodo);
  }
  if (params.disciplinaId !== undefined && params.disciplinaId !== null) {
    query.append("disciplinaId", String(params.disciplinaId));
  }
  for (const [name, value] of Object.entries(params.filtro ?? {})) {
    if (value !== undefined && value !== null && value !== "") query.append(name, value);
  }
  return query.toString();
}

export async function fetchRelatorio(
  conexao: PainelConnection,
  key: ReportKey,
  params: ReportParams,
  signal?: AbortSignal | null,
): Promise<ReportPage> {
  const reply = await painelRequest(conexao, `relatorios/${key}?${reportQuery(params)}`, signal);
  return validateReport(key, params, reply);
}

function occurrencesFailure(error: unknown): unknown {
  if (error instanceof PainelError && (error.status === 404 || error.status === 426)) {
    return alertsUnavailableError(error.status);
  }
  return error;
}

export async function fetchOcorrencias(
  conexao: PainelConnection,
  cursor: string | null,
  signal?: AbortSignal | null,
  ids: readonly string[] = [],
): Promise<OccurrencePage> {
  const query = new URLSearchParams();
  if (cursor !== null) query.append("cursor", cursor);
  for (const id of ids) query.append("ativos[]", id);
  const text = query.toString();
  let reply: unknown;
  try {
    reply = await painelRequest(conexao, text === "" ? "ocorrencias" : `ocorrencias?${text}`, signal);
  } catch (error) {
    throw occurrencesFailure(error);
  }
  return validateOcorrencias(reply, cursor !== null, ids);
}

export async function fetchOcorrencia(
  conexao: PainelConnection,
  id: string,
  signal?: AbortSignal | null,
): Promise<Occurrence> {
  if (!isOccurrenceId(id)) throw alertsUnavailableError();
  return validateOcorrencia(await painelRequest(conexao, `ocorrencias/${encodeURIComponent(id)}`, signal));
}

/** The revoked ids among `ids`. */
export async function verifyOcorrencias(
  conexao: PainelConnection,
  ids: readonly string[],
  signal?: AbortSignal | null,
): Promise<string[]> {
  if (ids.length === 0) return [];
  const query = new URLSearchParams();
  for (const id of ids) query.append("ids[]", id);
  const reply = await painelRequest(conexao, `ocorrencias/verificar?${query}`, signal);
  if (typeof reply !== "object" || reply === null || Array.isArray(reply)) throw alertsUnavailableError();
  return validateRevoked((reply as Record<string, unknown>).revogados, ids);
}
