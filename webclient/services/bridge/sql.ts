// Bindings of the SQL bridge: plain statements on a database that the native
// core opened and registered (key "sqlite:" + its path). The bridge never opens
// a file itself; `load` only names a registered database.
import { invoke } from "./core";

export interface QueryResult {
  /** Rows changed by the statement itself. */
  rowsAffected: number;
  /** SQLite's last inserted row id on the connection that ran the statement. */
  lastInsertId: number;
}

export class Database {
  readonly path: string;

  constructor(path: string) {
    this.path = path;
  }

  /** Names a database registered by the native core; rejects for any other key. */
  static async load(path: string): Promise<Database> {
    const key = await invoke<string>("plugin:sql|load", { db: path });
    return new Database(key);
  }

  /** A handle on a key without asking the bridge; calls fail if it is not registered. */
  static get(path: string): Database {
    return new Database(path);
  }

  /** Runs one statement; values bound in order (null, booleans as 1/0, numbers, text). */
  execute(query: string, bindValues: unknown[] = []): Promise<QueryResult> {
    return invoke<QueryResult>("plugin:sql|execute", { db: this.path, query, values: bindValues });
  }

  /** Runs a query; resolves with its rows as objects keyed by column name, in select-list order. */
  select<T>(query: string, bindValues: unknown[] = []): Promise<T> {
    return invoke<T>("plugin:sql|select", { db: this.path, query, values: bindValues });
  }

  /** Closes the idle connections of the database; it stays registered. */
  close(): Promise<boolean> {
    return invoke<boolean>("plugin:sql|close", { db: this.path });
  }
}

export default Database;
