import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { describe, expect, it, onTestFinished } from "vitest";
import { isLocked, sqlite, startStation, stationBinary, type Station } from "./driver";

const STOP_TEXT =
  "Não foi possível carregar a configuração externa. Verifique mirtande.conf e as permissões de leitura; reinicie o aplicativo.";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function ready(station: Station) {
  await station.waitFor(() => station.text('[data-testid="app-shell"]'), 20000, "the web client");
}

async function waitUnlocked(lock: string) {
  for (let i = 0; i < 100 && isLocked(lock); i++) await sleep(100);
  expect(isLocked(lock)).toBe(false);
}

describe("storage modes and exit", () => {
  it("installed mode keeps browser storage across restarts and ends sessions at exit", async () => {
    const configHome = mkdtempSync(path.join(tmpdir(), "mx-e2e-installed-"));
    const folder = path.join(configHome, "br.org.orvane.mirtande");
    const db = path.join(folder, "mirtande.sqlite");
    mkdirSync(folder, { recursive: true });
    sqlite(db, "CREATE TABLE sessao_usuario (id TEXT); INSERT INTO sessao_usuario VALUES ('antes');");

    const first = await startStation({ configHome });
    onTestFinished(() => first.stop());
    await ready(first);
    // Sessions left from an earlier run are gone once the window is up.
    expect(sqlite(db, "SELECT COUNT(*) FROM sessao_usuario")).toBe("0");
    await first.execute("localStorage.setItem('mirtandex:teste', 'guardado')");
    sqlite(db, "INSERT INTO sessao_usuario VALUES ('durante');");
    await first.closeWindow();
    await waitUnlocked(path.join(folder, "mirtande.instance.lock"));
    // The exit handler ran: the session written while running is gone too.
    expect(sqlite(db, "SELECT COUNT(*) FROM sessao_usuario")).toBe("0");

    const second = await startStation({ configHome });
    onTestFinished(() => second.stop());
    await ready(second);
    expect(await second.execute("return localStorage.getItem('mirtandex:teste')")).toBe("guardado");
  });

  it("portable mode keeps its data beside the executable and forgets browser storage", async () => {
    const medium = mkdtempSync(path.join(tmpdir(), "mx-e2e-medium-"));
    const binary = path.join(medium, "mirtandex");
    copyFileSync(stationBinary(), binary);
    execFileSync("chmod", ["755", binary]);
    mkdirSync(path.join(medium, "dados"));

    const first = await startStation({ binary });
    onTestFinished(() => first.stop());
    await ready(first);
    expect(await first.invoke("native_storage_mode")).toEqual({ ok: true, value: true });
    expect(existsSync(path.join(medium, "dados", "mirtande.instance.lock"))).toBe(true);
    expect(existsSync(path.join(first.configHome, "br.org.orvane.mirtande"))).toBe(false);
    await first.execute("localStorage.setItem('mirtandex:teste', 'guardado')");
    expect(await first.execute("return localStorage.getItem('mirtandex:teste')")).toBe("guardado");
    await first.closeWindow();
    await waitUnlocked(path.join(medium, "dados", "mirtande.instance.lock"));

    const second = await startStation({ binary });
    onTestFinished(() => second.stop());
    await ready(second);
    expect(await second.execute("return localStorage.getItem('mirtandex:teste')")).toBeNull();
  });

  it("a named pipe as mirtande.conf beside a portable copy stops the web client with the configuration text", async () => {
    const medium = mkdtempSync(path.join(tmpdir(), "mx-e2e-fifo-"));
    const binary = path.join(medium, "mirtandex");
    copyFileSync(stationBinary(), binary);
    execFileSync("chmod", ["755", binary]);
    mkdirSync(path.join(medium, "dados"));
    execFileSync("mkfifo", [path.join(medium, "mirtande.conf")]);

    const station = await startStation({ binary });
    onTestFinished(() => station.stop());
    const text = await station.waitFor(() => station.text('[data-testid="config-error"]'), 20000, "the stop text");
    expect(text).toBe(STOP_TEXT);
    // The window still answers: the pipe was refused, not waited on.
    expect(await station.invoke("load_external_config")).toEqual({
      ok: false,
      error: `Erro ao ler ${path.join(medium, "mirtande.conf")}: não é um arquivo regular`,
    });
    expect(await station.invoke("native_storage_mode")).toEqual({ ok: true, value: true });
    await station.screenshot("config-fifo-portable");
  });

  it("a bridge call nested 50,000 levels deep is refused and the bridge keeps answering", async () => {
    const station = await startStation();
    onTestFinished(() => station.stop());
    await ready(station);
    const reply = await station.executeAsync<string>(
      `const done = arguments[0];
       const deep = "[".repeat(50000) + "]".repeat(50000);
       window.webkit.messageHandlers.mirtandexIpc
         .postMessage('{"cmd":"log_debug","args":{"message":' + deep + '}}')
         .then(done, (e) => done("rejected: " + e));`,
    );
    expect(JSON.parse(reply)).toEqual({ ok: false, error: "malformed bridge call: nested deeper than 256 levels" });
    expect(await station.invoke("log_debug", { message: "ainda responde" })).toEqual({ ok: true, value: null });
  });
});
