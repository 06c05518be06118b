// Whether the web view reports being online. Read through this one function
// so that tests can set it; without the flag the station counts as online.

let probe: (() => boolean | undefined) | null = null;

export function isWebViewOnline(): boolean {
  if (probe) return probe() !== false;
  if (typeof navigator === "undefined" || navigator === null) return true;
  return navigator.onLine !== false;
}

/** Replaces the web view's flag (null: back to the web view's own). */
export function setOnlineProbe(next: (() => boolean | undefined) | null): void {
  probe = next;
}
