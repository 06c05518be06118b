import { existsSync, statSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startStation, type Station } from "./driver";

describe("the station window", () => {
  let station: Station;

  beforeAll(async () => {
    station = await startStation();
    await station.waitFor(() => station.text('[data-testid="app-shell"]'), 20000, "the web client");
  });

  afterAll(async () => {
    await station?.stop();
  });

  it("shows the embedded web client in a 1280x800 window under the application's own scheme", async () => {
    expect(await station.title()).toBe("Sistema de Correção Orvane");
    expect(await station.url()).toBe("mirtandex://localhost/index.html");
    const rect = await station.windowRect();
    expect(rect.width).toBeGreaterThanOrEqual(1280);
    expect(rect.height).toBeGreaterThanOrEqual(800);
    const body = await station.execute<string>("return document.body.className");
    expect(body).toBe("bg-slate-50 text-slate-900 antialiased select-none min-h-screen");
    const file = await station.screenshot("station-window");
    expect(statSync(file).size).toBeGreaterThan(1000);
  });

  it("cannot be made smaller than 1280x800", async () => {
    await station.setWindowRect({ width: 800, height: 600 }).catch(() => undefined);
    const rect = await station.windowRect();
    expect(rect.width).toBeGreaterThanOrEqual(1280);
    expect(rect.height).toBeGreaterThanOrEqual(800);
  });

  it("answers native commands through invoke and refuses unknown ones", async () => {
    const answer = await station.invoke("log_debug", { message: "sinal do teste e2e" });
    expect(answer).toEqual({ ok: true, value: null });
    await station.waitFor(
      async () => station.output().includes("[Sistema de Correção Orvane DEBUG] sinal do teste e2e"),
      5000,
      "the DEBUG line",
    );
    const mode = await station.invoke("native_storage_mode");
    expect(mode).toEqual({ ok: true, value: false });
    const unknown = await station.invoke("Log_Debug", { message: "x" });
    expect(unknown.ok).toBe(false);
  });

  it("runs in a secure context with crypto and WebAssembly available", async () => {
    const caps = await station.execute<Record<string, unknown>>(`return {
      secure: window.isSecureContext,
      subtle: typeof crypto.subtle?.digest,
      uuid: typeof crypto.randomUUID,
      wasm: typeof WebAssembly?.compile,
      csp: null,
    }`);
    expect(caps).toMatchObject({ secure: true, subtle: "function", uuid: "function", wasm: "function" });
    const fromWorker = await station.executeAsync<string>(`const done = arguments[arguments.length - 1];
      const url = URL.createObjectURL(new Blob(["postMessage('trabalhador ' + typeof crypto.subtle)"], { type: "text/javascript" }));
      const worker = new Worker(url);
      worker.onmessage = (e) => done(e.data);
      worker.onerror = (e) => done("erro: " + (e.message || "worker"));`);
    expect(fromWorker).toBe("trabalhador object");
    const module = await station.executeAsync<string>(`const done = arguments[arguments.length - 1];
      // The smallest valid module: magic number and version.
      WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])).then(() => done("ok"), (e) => done(String(e)));`);
    expect(module).toBe("ok");
  });

  it("serves every page response with the content security policy", async () => {
    const csp = await station.executeAsync<string>(`const done = arguments[arguments.length - 1];
      fetch("/index.html").then((r) => done(r.headers.get("content-security-policy")), (e) => done(String(e)));`);
    expect(csp).toContain("default-src 'self'");
    expect(csp).toContain("script-src 'self' 'wasm-unsafe-eval'");
    expect(csp).toContain("style-src 'self' 'unsafe-inline'");
  });

  it("keeps its data in the per-user storage folder in installed mode", () => {
    expect(existsSync(path.join(station.configHome, "br.org.orvane.mirtande", "mirtande.instance.lock"))).toBe(true);
  });
});
