// The only road from the web client into the native core.

export type NativeEventHandler = (payload: unknown) => void;

export interface NativeInternals {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen?(event: string, handler: NativeEventHandler): () => void;
}

declare global {
  interface Window {
    __MIRTANDEX_INTERNALS__?: NativeInternals;
    __MIRTANDEX__?: unknown;
  }
}

function currentWindow(): (Window & typeof globalThis) | undefined {
  return typeof window === "undefined" || window === null ? undefined : window;
}

/** True when the page runs inside the station's native window. */
export function isDesktopRuntime(): boolean {
  const w = currentWindow();
  if (!w) return false;
  return "__MIRTANDEX_INTERNALS__" in w || Boolean(w.__MIRTANDEX__);
}

/**
 * Calls a native command. Resolves with its JSON result; rejects with the
 * command's failure text (a plain string, not an Error).
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const internals = currentWindow()?.__MIRTANDEX_INTERNALS__;
  if (!internals) {
    throw "A ponte nativa não está disponível fora do aplicativo.";
  }
  return (await internals.invoke(cmd, args)) as T;
}

/** Follows an event emitted by the native core; returns the function that stops it. */
export function listen(event: string, handler: NativeEventHandler): () => void {
  const internals = currentWindow()?.__MIRTANDEX_INTERNALS__;
  if (!internals?.listen) return () => {};
  return internals.listen(event, handler);
}
