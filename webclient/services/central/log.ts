// The audit line: "[hh:mm:ss.mmm][tag] text", on the console and, inside the
// desktop window, on the native diagnostic output.
import { invoke, isDesktopRuntime } from "../bridge/core";

function partText(part: unknown): string {
  if (part instanceof Error) return `${part.name}: ${part.message}\nStack: ${part.stack}`;
  if (part !== null && typeof part === "object") {
    try {
      const json = JSON.stringify(part, null, 2);
      if (typeof json === "string") return json;
    } catch {
      // not serialisable: plain text form below
    }
  }
  return String(part);
}

function timeOfDay(date: Date): string {
  const p = (n: number, w = 2) => String(n).padStart(w, "0");
  return `${p(date.getUTCHours())}:${p(date.getUTCMinutes())}:${p(date.getUTCSeconds())}.${p(date.getUTCMilliseconds(), 3)}`;
}

export function formatAuditLine(tag: string, parts: unknown[], at = new Date()): string {
  return `[${timeOfDay(at)}][${tag}] ${parts.map(partText).join(" ")}`;
}

/** Writes one audit line; never fails its caller. */
export function logDebug(tag: string, ...parts: unknown[]): void {
  try {
    const line = formatAuditLine(tag, parts);
    console.log(line);
    if (isDesktopRuntime()) invoke("log_debug", { message: line }).catch(() => {});
  } catch {
    // the audit line never fails its caller
  }
}
