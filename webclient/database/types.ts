// Shapes shared by the web client's database layer.

/** A scalar value bound to a `?` placeholder. */
export type SqlValue = string | number | boolean | null;

/** One statement of a guarded transaction. */
export interface SqlOperation {
  query: string;
  bindValues?: SqlValue[];
  /** When present (not null), the number of rows the statement must change. */
  expectedRowsAffected?: number | null;
}

export interface TransactionOptions {
  signal?: AbortSignal;
}

export interface ExecuteResult {
  lastInsertId: number;
  rowsAffected: number;
}

/** The SQL bridge's handle on the native pool, as the layer uses it. */
export interface SqlBridgeDatabase {
  execute(query: string, bindValues?: unknown[]): Promise<ExecuteResult>;
  select<T>(query: string, bindValues?: unknown[]): Promise<T>;
  close(): Promise<boolean>;
}

/** The open local database. */
export interface DatabaseHandle {
  rawDb: SqlBridgeDatabase;
  execute(query: string, bindValues?: SqlValue[]): Promise<ExecuteResult>;
  select<T = Record<string, unknown>>(query: string, bindValues?: SqlValue[]): Promise<T[]>;
  transaction(operations: SqlOperation[], options?: TransactionOptions): Promise<void>;
  close(): Promise<boolean>;
}
