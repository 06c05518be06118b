// Dates from the central service and from stored rows, read as epoch milliseconds.

/** Epoch milliseconds of a date text (ISO 8601 and the other forms Date.parse reads), or null. */
export function parseDate(value: unknown): number | null {
  if (typeof value !== "string" || value.trim() === "") return null;
  const ms = Date.parse(value.trim());
  return Number.isFinite(ms) ? ms : null;
}
