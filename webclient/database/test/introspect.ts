// Reads the shape of a live database through plain queries, in the notation of
// expectedSchema.ts.
import type { ExpectedTable } from "./expectedSchema";

export type Select = <T = Record<string, unknown>>(query: string, values?: string[]) => Promise<T[]>;

export interface SchemaShape {
  tables: Record<string, ExpectedTable>;
  indexes: Record<string, string>;
  triggers: Record<string, string>;
  views: Record<string, string[]>;
}

interface ColumnInfo {
  name: string;
  type: string;
  notnull: number;
  dflt_value: string | null;
  pk: number;
}
interface ForeignKeyInfo {
  table: string;
  from: string;
  to: string;
  on_delete: string;
}
interface IndexListInfo {
  name: string;
  unique: number;
  origin: string;
}

async function indexColumns(select: Select, index: string): Promise<string[]> {
  const rows = await select<{ name: string }>("SELECT name FROM pragma_index_info(?) ORDER BY seqno", [index]);
  return rows.map((r) => r.name);
}

export async function readSchema(select: Select): Promise<SchemaShape> {
  const objects = await select<{ type: string; name: string; tbl_name: string; sql: string | null }>(
    "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name",
  );
  const shape: SchemaShape = { tables: {}, indexes: {}, triggers: {}, views: {} };
  for (const o of objects) {
    if (o.type === "table") {
      const cols = await select<ColumnInfo>("SELECT * FROM pragma_table_info(?) ORDER BY cid", [o.name]);
      const composite = cols.filter((c) => c.pk > 0).length > 1;
      const table: ExpectedTable = {
        columns: cols.map(
          (c) =>
            `${c.name} ${c.type}${c.notnull ? " NOT NULL" : ""}${c.dflt_value !== null ? ` DEFAULT ${c.dflt_value}` : ""}` +
            (c.pk ? (composite ? ` PK${c.pk}` : " PK") : ""),
        ),
      };
      const fks = await select<ForeignKeyInfo>("SELECT * FROM pragma_foreign_key_list(?) ORDER BY id, seq", [o.name]);
      if (fks.length)
        table.foreignKeys = fks.map((f) => `${f.from} -> ${f.table}(${f.to}) ON DELETE ${f.on_delete}`).sort();
      const list = await select<IndexListInfo>("SELECT * FROM pragma_index_list(?)", [o.name]);
      const unique: string[][] = [];
      for (const idx of list.filter((i) => i.origin === "u")) unique.push(await indexColumns(select, idx.name));
      if (unique.length) table.unique = unique.sort((a, b) => a.join().localeCompare(b.join()));
      shape.tables[o.name] = table;
    } else if (o.type === "index") {
      const list = await select<IndexListInfo>("SELECT * FROM pragma_index_list(?) WHERE name = ?", [
        o.tbl_name,
        o.name,
      ]);
      const cols = await indexColumns(select, o.name);
      shape.indexes[o.name] = `${list[0]?.unique ? "UNIQUE " : ""}${o.tbl_name}(${cols.join(", ")})`;
    } else if (o.type === "trigger") {
      shape.triggers[o.name] = o.tbl_name;
    } else if (o.type === "view") {
      const cols = await select<{ name: string }>("SELECT name FROM pragma_table_info(?) ORDER BY cid", [o.name]);
      shape.views[o.name] = cols.map((c) => c.name);
    }
  }
  return shape;
}

/** The expectation in the same normal form as readSchema's answer. */
export function normalise(tables: Record<string, ExpectedTable>): Record<string, ExpectedTable> {
  const out: Record<string, ExpectedTable> = {};
  for (const [name, t] of Object.entries(tables)) {
    const n: ExpectedTable = { columns: t.columns };
    if (t.foreignKeys?.length) n.foreignKeys = [...t.foreignKeys].sort();
    if (t.unique?.length) n.unique = [...t.unique].sort((a, b) => a.join().localeCompare(b.join()));
    out[name] = n;
  }
  return out;
}
