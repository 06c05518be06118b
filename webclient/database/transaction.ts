// Guarded transactions: a list of statements run natively as one immediate
// write transaction, optionally cancelled through an abort signal.
import { invoke } from "../services/bridge/core";
import type { DatabaseHandle, SqlOperation, TransactionOptions } from "./types";

/**
 * The native answer of a guarded transaction refused because the disk that
 * holds the database is full: nothing of it was written.
 */
export const DISK_FULL_FAILURE = "O disco da estação está cheio: nada foi gravado. Libere espaço e tente novamente.";

/**
 * Runs the operations natively as one transaction. Resolves once committed;
 * rejects with the native failure text or, when the signal aborted before
 * the commit, with the abort reason. A commit is never reported as a failure:
 * an abort that arrives after it (while the call is answered or the
 * cancellation id is released) leaves the call resolved, since the changes
 * are written.
 */
export async function runNativeTransaction(
  operations: SqlOperation[],
  options: TransactionOptions = {},
): Promise<void> {
  const { signal } = options;
  if (signal?.aborted) throw signal.reason;
  if (!signal) {
    await invoke("execute_sqlite_transaction", { operations });
    return;
  }

  const cancellationId = crypto.randomUUID();
  let pendingCancel: Promise<unknown> | undefined;
  const onAbort = () => {
    pendingCancel = invoke("cancel_sqlite_operation", { cancellationId }).catch(() => undefined);
  };
  signal.addEventListener("abort", onAbort, { once: true });

  let committed = false;
  let failure: { reason: unknown } | undefined;
  try {
    await invoke("execute_sqlite_transaction", { operations, cancellationId });
    committed = true;
  } catch (error) {
    failure = { reason: signal.aborted ? signal.reason : error };
  }

  signal.removeEventListener("abort", onAbort);
  // The release never overtakes the cancel call of the same id.
  if (pendingCancel) await pendingCancel;
  try {
    await invoke("release_sqlite_operation", { cancellationId });
  } catch (error) {
    if (!committed) failure = { reason: signal.aborted ? signal.reason : error };
  }

  if (committed) return;
  if (signal.aborted) throw signal.reason;
  if (failure) throw failure.reason;
}

/**
 * Runs one multi-statement change. Callers put their guards first and never
 * send transaction delimiters themselves.
 */
export async function executeTransaction(
  db: DatabaseHandle,
  operations: SqlOperation[],
  options?: TransactionOptions,
): Promise<void> {
  if (options?.signal?.aborted) throw options.signal.reason;
  if (options) await db.transaction(operations, options);
  else await db.transaction(operations);
}
