// The distribution version counter (row "especial" of controle_distribuicao):
// every transaction that changes the cached distribution moves it by one, so
// a transaction built on a stale reading fails and is rebuilt.
import { executeTransaction } from "./transaction";
import type { DatabaseHandle, SqlOperation } from "./types";

export const DISTRIBUTION_COUNTER_ID = "especial";
export const CONCURRENCY_FAILURE = "Falha de concorrência na transação SQLite";
const MAX_ATTEMPTS = 4;
export const DISTRIBUTION_CONTROL_MISSING = "Controle de distribuição indisponível.";

/** Reads the counter; fails when its row is missing. */
export async function readDistributionVersion(db: DatabaseHandle): Promise<number> {
  const rows = await db.select<{ versao: number }>("SELECT versao FROM controle_distribuicao WHERE id = ?", [
    DISTRIBUTION_COUNTER_ID,
  ]);
  if (rows.length === 0) throw new Error(DISTRIBUTION_CONTROL_MISSING);
  return Number(rows[0].versao);
}

/**
 * The guard on a counter value read earlier: moves it to the next value
 * (`bump`), or only proves that it still reads `version`.
 */
export function distributionVersionGuard(version: number, bump = false): SqlOperation {
  return {
    query: "UPDATE controle_distribuicao SET versao = ? WHERE id = ? AND versao = ?",
    bindValues: [bump ? version + 1 : version, DISTRIBUTION_COUNTER_ID, version],
    expectedRowsAffected: 1,
  };
}

/** True for the optimistic concurrency failure of a guarded transaction. */
export function isConcurrencyFailure(error: unknown): boolean {
  let text: string;
  if (typeof error === "string") text = error;
  else if (error instanceof Error) text = error.message;
  else text = String(error);
  return text.includes(CONCURRENCY_FAILURE);
}

/**
 * Runs the operations behind a moving guard on the counter, reading it anew
 * and resending while another writer moved it meanwhile: four attempts in
 * all, without a pause. `check` throws to stop the whole at once.
 */
export async function runWithDistributionLock(
  db: DatabaseHandle,
  operations: SqlOperation[],
  check?: () => void,
  signal?: AbortSignal,
): Promise<void> {
  for (let attempt = 1; ; attempt++) {
    check?.();
    const version = await readDistributionVersion(db);
    check?.();
    try {
      await executeTransaction(
        db,
        [distributionVersionGuard(version, true), ...operations],
        signal ? { signal } : undefined,
      );
      return;
    } catch (error) {
      check?.();
      if (attempt >= MAX_ATTEMPTS || !isConcurrencyFailure(error)) throw error;
    }
  }
}
