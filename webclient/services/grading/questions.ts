// The central id of a question. Questions of a subject's structure carry the
// composite local id [server, event, subject code, x]; the central service
// knows them by x alone, as cached exams store them.

/** x as text when `id` is the JSON list [server, event, subject code, x] of these three values; else `id`. */
export function centralQuestionId(
  id: string,
  servidorUrl: string | null | undefined,
  codEvento: string | number | null | undefined,
  codDisciplina: string | number | null | undefined,
): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(id);
  } catch {
    return id;
  }
  if (!Array.isArray(parsed) || parsed.length !== 4) return id;
  const [server, event, subject, x] = parsed;
  const same = (a: unknown, b: unknown) =>
    a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b);
  if (!same(server, servidorUrl) || !same(event, codEvento) || !same(subject, codDisciplina)) return id;
  if (typeof x === "string") return x;
  if (typeof x === "number" && Number.isFinite(x)) return String(x);
  return id;
}
