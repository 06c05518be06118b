// The web client's database layer.
export type { DatabaseHandle, ExecuteResult, SqlOperation, SqlValue, TransactionOptions } from "./types";
export { initDatabase, getDatabase, DELIMITER_REFUSAL } from "./client";
export { executeTransaction } from "./transaction";
export { runMigrations, splitMigrationSql, MIGRATIONS } from "./migrate";
export { readDatabaseStats, type DatabaseStats } from "./stats";
export { useDatabase, type UseDatabase, type DatabaseStatus } from "./useDatabase";
export {
  readDistributionVersion,
  distributionVersionGuard,
  isConcurrencyFailure,
  runWithDistributionLock,
} from "./distributionLock";
