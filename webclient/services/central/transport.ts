// The one road of every request to the central grading service. Inside the
// desktop window it goes through the native HTTP bridge; elsewhere through the
// web view's own fetch with the same options.
import { isDesktopRuntime } from "../bridge/core";

export const REDIRECT_REFUSED = "Redirecionamento HTTP não autorizado.";

export interface CentralFetchOptions {
  method?: string;
  headers?: HeadersInit;
  body?: BodyInit | null;
  signal?: AbortSignal | null;
  /** "error": a 3xx reply fails; "manual": it is returned as it is; absent: redirections are followed */
  redirect?: "manual" | "error";
  cache?: RequestCache;
}

export async function centralFetch(url: string, options: CentralFetchOptions = {}): Promise<Response> {
  const { redirect, cache, ...request } = options;
  let response: Response;
  if (isDesktopRuntime()) {
    const bridge = await import("../bridge/http");
    response = await bridge.fetch(url, { ...request, maxRedirections: redirect ? 0 : undefined });
  } else {
    response = await fetch(url, { ...request, signal: request.signal ?? undefined, redirect, cache });
  }
  if (redirect === "error" && response.status >= 300 && response.status <= 399) {
    await response.body?.cancel().catch(() => {});
    throw new Error(REDIRECT_REFUSED);
  }
  return response;
}

/**
 * A signal that aborts after `ms` milliseconds (reason: a TimeoutError) or when
 * the caller's signal aborts (its reason), whichever comes first. `clear`
 * stops the timer once the request is done.
 */
export function timeoutSignal(ms: number, outer?: AbortSignal | null): { signal: AbortSignal; clear: () => void } {
  const controller = new AbortController();
  const onOuter = () => controller.abort(outer?.reason);
  const timer = setTimeout(
    () => controller.abort(new DOMException(`Tempo limite de ${ms} ms esgotado na requisição.`, "TimeoutError")),
    ms,
  );
  if (outer?.aborted) onOuter();
  else outer?.addEventListener("abort", onOuter, { once: true });
  return {
    signal: controller.signal,
    clear: () => {
      clearTimeout(timer);
      outer?.removeEventListener("abort", onOuter);
    },
  };
}
