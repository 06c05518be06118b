// The central clock: the central service's time at the last online sign-in
// plus the local time elapsed since, and the time watermark that only grows.
import type { DatabaseHandle, SqlOperation } from "../../database/types";
import { MAX_DATE_MS } from "./retry";

export const CLOCK_REFERENCE_KEY = "referencia_relogio_central";
export const WATERMARK_KEY = "ultimo_instante_visto";

export const LOCAL_CLOCK_INVALID = "Relógio local inválido.";
export const CLOCK_REFERENCE_INVALID = "Referência de relógio inválida. Sincronize com o servidor central.";
export const CLOCK_MOVED_BACK =
  "Relógio retrocedeu ou foi manipulado. Sincronize o horário com o servidor central para recuperar o acesso.";

async function readSetting(db: DatabaseHandle, key: string): Promise<{ valor: unknown } | undefined> {
  const rows = await db.select<{ valor: unknown }>("SELECT valor FROM configuracoes_locais WHERE chave = ?", [key]);
  return rows[0];
}

/** The effective central time for a local time. */
export async function centralNow(db: DatabaseHandle, localNow: number = Date.now()): Promise<number> {
  return centralTimeFrom(await readSetting(db, CLOCK_REFERENCE_KEY), localNow);
}

/** `centralNow` on a reference setting row read by the caller (undefined when the setting is missing). */
export function centralTimeFrom(row: { valor: unknown } | undefined, localNow: number = Date.now()): number {
  if (typeof localNow !== "number" || !Number.isFinite(localNow)) throw new Error(LOCAL_CLOCK_INVALID);
  if (!row) return localNow;
  let reference: unknown;
  try {
    reference = JSON.parse(String(row.valor));
  } catch {
    throw new Error(CLOCK_REFERENCE_INVALID);
  }
  const { central, local } = (reference ?? {}) as { central?: unknown; local?: unknown };
  if (
    typeof central !== "number" ||
    typeof local !== "number" ||
    !Number.isFinite(central) ||
    !Number.isFinite(local)
  ) {
    throw new Error(CLOCK_REFERENCE_INVALID);
  }
  const effective = central + localNow - local;
  if (!Number.isFinite(effective) || Math.abs(effective) > MAX_DATE_MS) throw new Error(CLOCK_REFERENCE_INVALID);
  return effective;
}

/** The later of t and the stored watermark; fails when the clock moved back (strict) or a value is unreadable. */
export async function checkTimeWatermark(db: DatabaseHandle, t: number, strict = true): Promise<number> {
  const row = await readSetting(db, WATERMARK_KEY);
  let watermark = 0;
  if (row) {
    const text = row.valor === null || row.valor === undefined ? "" : String(row.valor);
    if (text.trim() === "") throw new Error(CLOCK_MOVED_BACK);
    watermark = Number(text);
  }
  if (typeof t !== "number" || !Number.isFinite(t) || !Number.isFinite(watermark)) throw new Error(CLOCK_MOVED_BACK);
  if (strict && t < watermark) throw new Error(CLOCK_MOVED_BACK);
  return Math.max(t, watermark);
}

/** The operation that stores t as the watermark; unless forced it can never move it back. */
export function timeWatermarkOp(t: number, forced = false): SqlOperation {
  const lines = [
    "INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES (?, ?, ?)",
    "ON CONFLICT(chave) DO UPDATE SET valor = excluded.valor, atualizado_em = excluded.atualizado_em",
  ];
  if (!forced) lines.push("WHERE CAST(excluded.valor AS REAL) >= CAST(configuracoes_locais.valor AS REAL)");
  return {
    query: lines.join("\n"),
    bindValues: [WATERMARK_KEY, String(t), new Date(t).toISOString()],
    expectedRowsAffected: 1,
  };
}
