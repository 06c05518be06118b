// The web client's one connection to the local database: opened once per page
// life through the native core, migrated before first use, shared by every
// service through `DatabaseHandle`.
import { invoke, isDesktopRuntime } from "../services/bridge/core";
import { runMigrations } from "./migrate";
import { runNativeTransaction } from "./transaction";
import type { DatabaseHandle, SqlBridgeDatabase, SqlValue } from "./types";

/** Storage description answered by `open_native_database`. */
export interface NativeStorage {
  directory: string;
  executableDirectory: string;
  databasePath: string;
  portable: boolean;
}

export const DELIMITER_REFUSAL = "Delimitadores SQLite isolados não são permitidos; use executeTransaction.";
const LONE_DELIMITER = /^(BEGIN|COMMIT|ROLLBACK)\b/i;

const OUTSIDE_DESKTOP =
  "O ambiente de produção exige o runtime desktop com SQLite nativo; o fallback em memória e as credenciais de demonstração estão desativados definitivamente.";
const OPENING_FAILED = "Falha ao iniciar a persistência SQLite nativa no runtime desktop:";

const CONNECTION_SETTINGS = ["PRAGMA foreign_keys = ON;", "PRAGMA journal_mode = WAL;", "PRAGMA busy_timeout = 5000;"];

let openHandle: DatabaseHandle | undefined;
let opening: Promise<DatabaseHandle> | undefined;

/** Wraps the SQL bridge's handle on the native pool. */
export function createDatabaseHandle(rawDb: SqlBridgeDatabase): DatabaseHandle {
  return {
    rawDb,
    async execute(query: string, bindValues: SqlValue[] = []) {
      if (LONE_DELIMITER.test(query.trim())) throw new Error(DELIMITER_REFUSAL);
      return rawDb.execute(query, bindValues);
    },
    select<T>(query: string, bindValues: SqlValue[] = []) {
      return rawDb.select<T[]>(query, bindValues);
    },
    transaction: runNativeTransaction,
    close: () => rawDb.close(),
  };
}

/**
 * Opens the native database and takes the SQL bridge's handle on its pool,
 * with the connection settings applied; the schema is left as it is.
 */
export async function connectNativeDatabase(): Promise<DatabaseHandle> {
  const { Database } = await import("../services/bridge/sql");
  const storage = await invoke<NativeStorage>("open_native_database");
  const rawDb: SqlBridgeDatabase = await Database.load(`sqlite:${storage.databasePath}`);
  for (const setting of CONNECTION_SETTINGS) await rawDb.execute(setting, []);
  return createDatabaseHandle(rawDb);
}

async function open(): Promise<DatabaseHandle> {
  if (!isDesktopRuntime()) throw new Error(OUTSIDE_DESKTOP);
  try {
    const handle = await connectNativeDatabase();
    await runMigrations(handle);
    openHandle = handle;
    return handle;
  } catch (error) {
    console.error(OPENING_FAILED, error);
    throw error;
  }
}

/**
 * Opens the local database once. Concurrent callers share one opening; a
 * failed opening is not remembered, so the next call starts again.
 */
export function initDatabase(): Promise<DatabaseHandle> {
  if (openHandle) return Promise.resolve(openHandle);
  if (!opening) {
    opening = open().finally(() => {
      opening = undefined;
    });
  }
  return opening;
}

/** The open handle, else a new opening. */
export function getDatabase(): Promise<DatabaseHandle> {
  return openHandle ? Promise.resolve(openHandle) : initDatabase();
}

/** The handle opened already, if any (no opening is started). */
export function currentDatabase(): DatabaseHandle | undefined {
  return openHandle;
}
