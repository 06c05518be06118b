// Bindings of the native HTTP bridge: a fetch-like call whose request is made
// by the native core (allow-list, redirect checks, cookie jar, certificate
// verification) and whose answer is a standard Response.
import { invoke } from "./core";

export interface BridgeFetchInit {
  method?: string;
  headers?: HeadersInit;
  body?: BodyInit | null;
  signal?: AbortSignal | null;
  /** 0 follows no redirection (the 3xx reply is returned); absent: the bridge's own limit */
  maxRedirections?: number;
  connectTimeoutMs?: number;
}

interface SendAnswer {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  /** the body to read in chunks, or absent when the body came along */
  rid?: number;
  /** a small body, whole (base64) */
  body?: string;
}

interface BodyChunk {
  data: string;
  done: boolean;
}

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

function fromBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("A requisição foi abortada.", "AbortError");
}

/** Sends one request through the native HTTP bridge. Bridge failures reject with the bridge's own text. */
export async function fetch(input: string | URL, init: BridgeFetchInit = {}): Promise<Response> {
  const signal = init.signal ?? undefined;
  if (signal?.aborted) throw abortReason(signal);
  const url = String(input);
  const headers = new Headers(init.headers);
  let body: string | null = null;
  if (init.body !== undefined && init.body !== null) {
    const encoded = new Response(init.body);
    const type = encoded.headers.get("content-type");
    if (type && !headers.has("content-type")) headers.set("content-type", type);
    body = toBase64(new Uint8Array(await encoded.arrayBuffer()));
  }
  const { rid } = await invoke<{ rid: number }>("plugin:http|fetch", {
    method: (init.method ?? "GET").toUpperCase(),
    url,
    headers: [...headers.entries()],
    body,
    maxRedirections: init.maxRedirections ?? null,
    connectTimeoutMs: init.connectTimeoutMs ?? null,
  });

  const cancelRequest = () => {
    invoke("plugin:http|fetch_cancel", { rid }).catch(() => {});
  };
  let onAbort: (() => void) | undefined;
  const aborted = new Promise<never>((_, reject) => {
    if (!signal) return;
    onAbort = () => {
      cancelRequest();
      reject(abortReason(signal));
    };
    if (signal.aborted) onAbort();
    else signal.addEventListener("abort", onAbort, { once: true });
  });
  aborted.catch(() => {});
  let answer: SendAnswer;
  try {
    answer = await Promise.race([invoke<SendAnswer>("plugin:http|fetch_send", { rid, inlineBody: true }), aborted]);
  } finally {
    if (onAbort) signal?.removeEventListener("abort", onAbort);
  }
  return toResponse(answer, url, signal);
}

function toResponse(answer: SendAnswer, requestUrl: string, signal: AbortSignal | undefined): Response {
  const bodyRid = answer.rid;
  const inlineBody = answer.body !== undefined ? fromBase64(answer.body) : null;
  const cancelBody = () => {
    if (!inlineBody) invoke("plugin:http|fetch_cancel_body", { rid: bodyRid }).catch(() => {});
  };
  const readChunk = async (): Promise<{ bytes: Uint8Array; done: boolean }> => {
    if (inlineBody) return { bytes: inlineBody, done: true };
    const chunk = await invoke<BodyChunk>("plugin:http|fetch_read_body", { rid: bodyRid });
    return { bytes: fromBase64(chunk.data), done: chunk.done };
  };
  const headers = new Headers();
  for (const [name, value] of answer.headers) {
    try {
      headers.append(name, value);
    } catch {
      // a header the web platform cannot hold is left out
    }
  }
  if (answer.status < 200 || answer.status > 599) {
    cancelBody();
    throw new Error(`Resposta HTTP com status inválido: ${answer.status}`);
  }
  let stream: ReadableStream<Uint8Array> | null = null;
  if (NULL_BODY_STATUSES.has(answer.status)) {
    cancelBody();
  } else {
    let finished = false;
    stream = new ReadableStream<Uint8Array>({
      async pull(controller) {
        if (signal?.aborted) {
          finished = true;
          cancelBody();
          controller.error(abortReason(signal));
          return;
        }
        const chunk = await readChunk();
        if (chunk.bytes.length > 0) controller.enqueue(chunk.bytes);
        if (chunk.done) {
          finished = true;
          controller.close();
        }
      },
      cancel() {
        if (!finished) cancelBody();
      },
    });
  }
  const response = new Response(stream, { status: answer.status, statusText: answer.statusText, headers });
  Object.defineProperty(response, "url", { value: answer.url });
  Object.defineProperty(response, "redirected", { value: answer.url !== requestUrl });
  return response;
}
