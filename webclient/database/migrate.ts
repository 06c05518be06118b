// Migration runner: splits each migration text into statements once, when the
// web client loads, and applies the missing versions in order, each as one
// guarded transaction together with its `_migrations` row.
import type { DatabaseHandle, SqlOperation } from "./types";
import { executeTransaction } from "./transaction";
import { MIGRATION_SOURCES } from "./migrations";

export interface Migration {
  version: number;
  name: string;
  statements: string[];
}

const LINE_COMMENT = /--[^\n]*/g;
const BLOCK_COMMENT = /\/\*[\s\S]*?\*\//g;
// A trigger runs up to the first following line that begins with END (first
// column) and ";": the semicolons of its body stay inside it.
const TRIGGER = /\s*CREATE\s+TRIGGER\b[\s\S]*?^END\s*;/imy;
const TERMINATED = /[^;]*;/y;
const TRAILING = /[^;]+$/y;

/** Splits the text of one migration into its statements, in order. */
export function splitMigrationSql(sql: string): string[] {
  const text = sql.replace(LINE_COMMENT, "").replace(BLOCK_COMMENT, "");
  const statements: string[] = [];
  let at = 0;
  while (at < text.length) {
    let piece: string | undefined;
    for (const pattern of [TRIGGER, TERMINATED, TRAILING]) {
      pattern.lastIndex = at;
      const match = pattern.exec(text);
      if (match) {
        piece = match[0];
        break;
      }
    }
    if (piece === undefined) break;
    at += piece.length;
    let statement = piece.trim();
    if (statement.endsWith(";")) statement = statement.slice(0, -1);
    if (statement.length > 0) statements.push(statement);
  }
  return statements;
}

/** The migration list, split once. */
export const MIGRATIONS: readonly Migration[] = MIGRATION_SOURCES.map((source) => ({
  version: source.version,
  name: source.name,
  statements: splitMigrationSql(source.sql),
}));

const CREATE_MIGRATIONS_TABLE =
  "CREATE TABLE IF NOT EXISTS _migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL);";
const RECORD_MIGRATION = "INSERT INTO _migrations (version, name, applied_at) VALUES (?, ?, ?);";

/**
 * Applies, in order, every migration of the list that `_migrations` does not
 * hold yet, and answers the versions applied by this call. A failing
 * migration rejects; those committed before it stay applied.
 */
export async function runMigrations(
  db: DatabaseHandle,
  migrations: readonly Migration[] = MIGRATIONS,
): Promise<number[]> {
  await db.execute(CREATE_MIGRATIONS_TABLE);
  const rows = await db.select<{ version: number }>("SELECT version FROM _migrations ORDER BY version ASC;");
  const applied = new Set(rows.map((row) => Number(row.version)));
  const done: number[] = [];
  for (const migration of migrations) {
    if (applied.has(migration.version)) continue;
    const operations: SqlOperation[] = migration.statements.map((query) => ({ query }));
    operations.push({
      query: RECORD_MIGRATION,
      bindValues: [migration.version, migration.name, new Date().toISOString()],
    });
    await executeTransaction(db, operations);
    applied.add(migration.version);
    done.push(migration.version);
  }
  return done;
}
