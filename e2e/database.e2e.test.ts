import { existsSync, mkdtempSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { describe, expect, it, onTestFinished } from "vitest";
import { isLocked, sqlite, startStation } from "./driver";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe("the local database at start-up", () => {
  it("is created in WAL mode, migrated to version 27, and a second start applies nothing", async () => {
    const configHome = mkdtempSync(path.join(tmpdir(), "mx-e2e-db-"));
    const folder = path.join(configHome, "br.org.orvane.mirtande");
    const db = path.join(folder, "mirtande.sqlite");
    const migrated = async () => existsSync(db) && sqlite(db, "SELECT COUNT(*) FROM _migrations") === "27";

    const first = await startStation({ configHome });
    onTestFinished(() => first.stop());
    await first.waitFor(migrated, 30000, "27 migrations");
    expect(sqlite(db, "PRAGMA journal_mode")).toBe("wal");
    // The shell's diagnostics drawer, opened from the sign-in screen, reports the open database.
    await first.waitFor(() => first.text('[data-testid="toggle-diagnostic-drawer"]'), 20000, "the sign-in screen");
    await first.click('[data-testid="toggle-diagnostic-drawer"]');
    const pill = await first.waitFor(
      async () => {
        const text = await first.text('[data-testid="pilula-sqlite"]');
        return text?.startsWith("SQLite: Conectado (") ? text : null;
      },
      20000,
      "the database card",
    );
    expect(pill).toMatch(/^SQLite: Conectado \(\d+ reg\)$/);
    expect(await first.text('[data-testid="erro-banco-critico"]')).toBeNull();
    await first.screenshot("database-drawer");
    expect(statSync(db).mode & 0o777).toBe(0o600);
    const applied = sqlite(db, "SELECT group_concat(version || '@' || applied_at) FROM _migrations");
    await first.closeWindow();
    for (let i = 0; i < 100 && isLocked(path.join(folder, "mirtande.instance.lock")); i++) await sleep(100);

    const second = await startStation({ configHome });
    onTestFinished(() => second.stop());
    await second.waitFor(() => second.text('[data-testid="app-shell"]'), 20000, "the web client");
    await sleep(1500);
    expect(sqlite(db, "SELECT group_concat(version || '@' || applied_at) FROM _migrations")).toBe(applied);
  });
});
