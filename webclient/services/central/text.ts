// CPF, e-mail and server-address helpers.

export function onlyDigits(value: string | null | undefined): string {
  return (value ?? "").replace(/[^0-9]/g, "");
}

/** The display form "000.000.000-00", growing as the user types. */
export function formatCpf(value: string | null | undefined): string {
  const d = onlyDigits(value).slice(0, 11);
  if (d.length <= 3) return d;
  if (d.length <= 6) return `${d.slice(0, 3)}.${d.slice(3)}`;
  if (d.length <= 9) return `${d.slice(0, 3)}.${d.slice(3, 6)}.${d.slice(6)}`;
  return `${d.slice(0, 3)}.${d.slice(3, 6)}.${d.slice(6, 9)}-${d.slice(9)}`;
}

/** The only form of a CPF allowed in audit lines and diagnostics. */
export function maskCpf(value: string | null | undefined): string {
  return `***.***.***-${onlyDigits(value).slice(-2)}`;
}

export function hasCpfLength(value: string | null | undefined): boolean {
  return onlyDigits(value).length === 11;
}

function checkDigit(digits: number[], firstWeight: number): number {
  const sum = digits.reduce((acc, d, i) => acc + d * (firstWeight - i), 0);
  const r = (sum * 10) % 11;
  return r === 10 ? 0 : r;
}

export function isValidCpf(value: string | null | undefined): boolean {
  const text = onlyDigits(value);
  if (text.length !== 11 || /^(\d)\1{10}$/.test(text)) return false;
  const d = [...text].map(Number);
  return checkDigit(d.slice(0, 9), 10) === d[9] && checkDigit(d.slice(0, 10), 11) === d[10];
}

export function isValidEmail(value: string | null | undefined): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test((value ?? "").trim());
}

/** Scheme, host and port of the address; the only part of it that diagnostics show. */
export function serverOrigin(value: string | null | undefined): string {
  try {
    const origin = new URL(String(value ?? "")).origin;
    return origin && origin !== "null" ? origin : "Servidor configurado";
  } catch {
    return "Servidor configurado";
  }
}

function collectTexts(value: unknown, out: string[]): void {
  if (typeof value === "string") out.push(value);
  else if (Array.isArray(value)) value.forEach((v) => collectTexts(v, out));
  else if (value !== null && typeof value === "object") Object.values(value).forEach((v) => collectTexts(v, out));
}

/** The message a central reply body carries, if any. */
export function serverMessage(body: unknown): string | undefined {
  if (body === null || typeof body !== "object" || Array.isArray(body)) return undefined;
  const record = body as Record<string, unknown>;
  for (const key of ["message", "mensagem", "error"]) {
    const v = record[key];
    if (typeof v === "string" && v.trim() !== "") return v;
  }
  const texts: string[] = [];
  collectTexts(record.errors, texts);
  return texts.length > 0 ? texts.join(" ") : undefined;
}
