// Downloads a scanned document through the central transport: uncached,
// redirections refused, 20 s or the caller's signal. The session's bearer
// token goes only to the server's own origin, never to another origin and
// never with a sample ("/fixture-") path.
import { centralFetch, timeoutSignal } from "../central/transport";
import { CENTRAL_TIMEOUT_MS } from "../central/api";
import { DocumentDownloadError, ErroDocumento } from "./openDocument";

export interface DownloadOptions {
  token?: string | null;
  servidorUrl?: string | null;
  signal?: AbortSignal | null;
}

function sameOrigin(a: URL, b: URL): boolean {
  return a.protocol.toLowerCase() === b.protocol.toLowerCase() && a.host.toLowerCase() === b.host.toLowerCase();
}

/** Whether the bearer token may go with a request for this address. */
export function sendsAuthorization(
  url: string,
  servidorUrl: string | null | undefined,
  token?: string | null,
): boolean {
  if (!token || !servidorUrl) return false;
  try {
    const server = new URL(servidorUrl);
    const target = new URL(url, server);
    if (target.pathname.startsWith("/fixture-")) return false;
    return sameOrigin(target, server);
  } catch {
    return false;
  }
}

/** A sample page ("/fixture-…"), served from the station's embedded files. */
export function isSamplePath(url: string): boolean {
  return url.startsWith("/fixture-");
}

export async function downloadDocument(url: string, options: DownloadOptions = {}): Promise<Uint8Array<ArrayBuffer>> {
  const headers: Record<string, string> = {};
  if (sendsAuthorization(url, options.servidorUrl, options.token)) headers.Authorization = `Bearer ${options.token}`;
  const outer = options.signal ?? null;
  const { signal, clear } = timeoutSignal(CENTRAL_TIMEOUT_MS.document, outer);
  try {
    // Sample pages are embedded in the station and read from its own origin.
    const response = isSamplePath(url)
      ? await fetch(url, { signal, cache: "no-store", redirect: "error" })
      : await centralFetch(url, { method: "GET", headers, signal, cache: "no-store", redirect: "error" });
    if (!response.ok) {
      await response.body?.cancel().catch(() => {});
      if (response.status === 403) throw new ErroDocumento("HTTP 403: Acesso negado ao caderno da prova.");
      if (response.status === 404) throw new ErroDocumento("HTTP 404: Documento não encontrado.");
      throw new ErroDocumento(`HTTP ${response.status}`);
    }
    return new Uint8Array(await response.arrayBuffer());
  } catch (error) {
    if (outer?.aborted) throw outer.reason;
    if (error instanceof ErroDocumento) throw error;
    if (
      signal.aborted ||
      (error instanceof DOMException && (error.name === "AbortError" || error.name === "TimeoutError"))
    ) {
      throw new DocumentDownloadError("tempo esgotado ao buscar o documento");
    }
    throw new DocumentDownloadError(error instanceof Error ? error.message : String(error));
  } finally {
    clear();
  }
}
