import { describe, expect, it } from "vitest";
import { MIGRATIONS, splitMigrationSql } from "./migrate";
import { EXPECTED_MIGRATION_NAMES } from "./test/expectedSchema";

describe("splitMigrationSql", () => {
  it.each([
    [
      "plain statements, last one without ';'",
      "CREATE TABLE a (x);\n  INSERT INTO a VALUES (1);\nSELECT 1",
      ["CREATE TABLE a (x)", "INSERT INTO a VALUES (1)", "SELECT 1"],
    ],
    ["comments only", "-- nothing here\n/* nor\n here */\n", []],
    ["empty pieces are dropped", ";;  ;\nSELECT 1;;", ["SELECT 1"]],
    ["line comments are cut, also inside quotes", "SELECT '--x' AS a;\nSELECT 2; -- tail", ["SELECT '\nSELECT 2"]],
    ["block comments span lines", "SELECT /* a;\n b */ 1;", ["SELECT  1"]],
    ["';' ends a statement inside quotes too", "SELECT 'a;b';", ["SELECT 'a", "b'"]],
  ])("%s", (_label, sql, expected) => {
    expect(splitMigrationSql(sql)).toEqual(expected);
  });

  it("keeps a trigger body with several statements together when END is in the first column", () => {
    const sql = `CREATE TABLE t (x);
create   trigger tr AFTER INSERT ON t
BEGIN
  UPDATE t SET x = 1;
  UPDATE t SET x = 2;
end ;
SELECT 3;`;
    expect(splitMigrationSql(sql)).toEqual([
      "CREATE TABLE t (x)",
      "create   trigger tr AFTER INSERT ON t\nBEGIN\n  UPDATE t SET x = 1;\n  UPDATE t SET x = 2;\nend ",
      "SELECT 3",
    ]);
  });

  it("runs an indented END on to the next line that begins with END", () => {
    const sql = `CREATE TRIGGER tr AFTER INSERT ON t BEGIN
  UPDATE t SET x = 1;
  END;
SELECT 1;
END;
SELECT 2;`;
    const statements = splitMigrationSql(sql);
    expect(statements).toHaveLength(2);
    expect(statements[0]).toMatch(/^CREATE TRIGGER[\s\S]*SELECT 1;\nEND$/);
    expect(statements[1]).toBe("SELECT 2");
  });
});

describe("migration list", () => {
  it("holds the 27 versions in order with their names, 203 statements in all", () => {
    expect(MIGRATIONS.map((m) => m.version)).toEqual(EXPECTED_MIGRATION_NAMES.map((_, i) => i + 1));
    expect(MIGRATIONS.map((m) => m.name)).toEqual(EXPECTED_MIGRATION_NAMES);
    expect(MIGRATIONS.reduce((n, m) => n + m.statements.length, 0)).toBe(203);
    // Every trigger survived the split in one piece.
    const triggers = MIGRATIONS.flatMap((m) => m.statements).filter((s) => /^CREATE TRIGGER/i.test(s));
    expect(triggers).toHaveLength(21);
    for (const t of triggers) expect(t).toMatch(/\nEND$/);
  });
});
