// The central transport over the real HTTP bridge (headless harness) against
// the development central service over real HTTPS.
import { mkdirSync, statSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:net";
import path from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { installHarnessBridge, startHarness, type Harness } from "../../test/harness";
import { SimScope } from "../../../tools/central-simulator/control";
import { centralFetch, REDIRECT_REFUSED, timeoutSignal } from "./transport";
import { centralRequest, readJson } from "./api";
import { logDebug } from "./log";

const IDENTIFIER = "br.org.orvane.mirtande";

let harness: Harness;
let uninstall: () => void;
let sim: SimScope;
let trap: Server;
let trapPort = 0;
let trapConnections = 0;

async function startBridge(configHome?: string) {
  harness = await startHarness(configHome ? { configHome } : {});
  mkdirSync(path.join(harness.configHome, IDENTIFIER), { recursive: true });
  uninstall = installHarnessBridge(harness);
}

async function stopBridge() {
  uninstall();
  await harness.stop();
}

async function failure(p: Promise<unknown>): Promise<unknown> {
  try {
    await p;
  } catch (e) {
    return e;
  }
  throw new Error("expected a failure");
}

beforeAll(async () => {
  await startBridge();
  trap = createServer((socket) => {
    trapConnections += 1;
    socket.destroy();
  });
  await new Promise<void>((r) => trap.listen(0, "127.0.0.1", r));
  trapPort = (trap.address() as { port: number }).port;
});

afterAll(async () => {
  await stopBridge();
  trap.close();
});

beforeEach(() => {
  sim = new SimScope();
});

describe("centralFetch through the HTTP bridge", () => {
  it("passes method, headers and body unchanged and returns the reply's headers, Date included", async () => {
    const date = "Sun, 06 Nov 1994 08:49:37 GMT";
    await sim.addRules({ path: "/echo", status: 201, body: { ok: true }, date, headers: { "X-Trace": "abc" } });
    const body = JSON.stringify({ cpf: "52998224725", nome: "Ação" });
    const res = await centralFetch(`${sim.baseUrl()}/echo`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Bearer tok", "X-Idempotency-Key": "k-1" },
      body,
    });
    expect(res.status).toBe(201);
    expect(res.headers.get("date")).toBe(date);
    expect(res.headers.get("x-trace")).toBe("abc");
    expect(await res.json()).toEqual({ ok: true });
    const [entry] = await sim.log();
    expect(entry.method).toBe("POST");
    expect(entry.body).toBe(body);
    expect(entry.headers).toMatchObject({
      "content-type": "application/json",
      authorization: "Bearer tok",
      "x-idempotency-key": "k-1",
    });
  });

  it("refuses addresses outside the allow-list before connecting", async () => {
    const outside = [
      `http://127.0.0.1:${trapPort}/s/${sim.name}/api/health`,
      `https://127.0.0.1:${trapPort}/api/health`,
      `https://localhost:47443/s/${sim.name}/api/health`,
    ];
    for (const url of outside) {
      expect(await failure(centralFetch(url))).toBe(`url not allowed on the configured scope: ${url}`);
    }
    expect(trapConnections).toBe(0);
    expect(await sim.log()).toEqual([]);
  });

  it("applies the redirect modes", async () => {
    const target = `${sim.baseUrl("admissions")}/health`;
    await sim.addRules({ path: "/moved", origin: "central", redirectTo: target, status: 302 });

    expect(await failure(centralFetch(`${sim.baseUrl()}/moved`, { redirect: "error" }))).toEqual(
      new Error(REDIRECT_REFUSED),
    );

    const manual = await centralFetch(`${sim.baseUrl()}/moved`, { redirect: "manual" });
    expect(manual.status).toBe(302);
    expect(manual.headers.get("location")).toBe(target);
    await manual.body?.cancel();
    expect((await sim.log()).map((e) => e.origin)).toEqual(["central", "central"]);

    const followed = await centralFetch(`${sim.baseUrl()}/moved`, { headers: { Authorization: "Bearer segredo" } });
    expect(followed.status).toBe(200);
    expect(followed.url).toBe(target);
    const last = (await sim.log()).at(-1)!;
    expect(last.origin).toBe("admissions");
    expect(last.headers.authorization).toBeUndefined();
  });

  it("fails a redirect to an origin outside the list without connecting to it", async () => {
    const outside = `https://127.0.0.1:${trapPort}/roubo`;
    await sim.addRules({ path: "/fora", redirectTo: outside, status: 307 });
    expect(await failure(centralFetch(`${sim.baseUrl()}/fora`))).toBe(
      `url not allowed on the configured scope: ${outside}`,
    );
    expect(trapConnections).toBe(0);
  });

  it("cancels a request on abort and on its time-out", async () => {
    await sim.addRules({ path: "/lento", delayMs: 3000, status: 200, body: {} });
    const controller = new AbortController();
    const pending = centralFetch(`${sim.baseUrl()}/lento`, { signal: controller.signal });
    setTimeout(() => controller.abort(new Error("parado")), 100);
    const started = Date.now();
    expect(await failure(pending)).toEqual(new Error("parado"));
    const timedOut = await failure(centralRequest(`${sim.baseUrl()}/lento`, 200));
    expect((timedOut as DOMException).name).toBe("TimeoutError");
    expect(Date.now() - started).toBeLessThan(2500);
  });

  it("reads bodies that are not JSON and binary-safe documents", async () => {
    await sim.addRules({ path: "/texto", status: 200, rawBody: "<html>não é JSON</html>" });
    const res = await centralFetch(`${sim.baseUrl()}/texto`);
    expect(await readJson(res)).toBeUndefined();
    const large = "0123456789abcdef".repeat(300_000);
    await sim.addRules({ path: "/grande", status: 200, rawBody: large });
    expect(await (await centralFetch(`${sim.baseUrl()}/grande`)).text()).toBe(large);

    const login = await centralFetch(`${sim.baseUrl()}/auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ cpf: "52998224725", senha: "corretor123" }),
    });
    const { token } = (await login.json()) as { token: string };
    const doc = await centralFetch(
      `${sim.baseUrl()}/consultarDocumentoProva?idProvaEnvelope=700083&numAvaliador=1&caminho=provas%2F700083-p2.svg`,
      {
        headers: { Authorization: `Bearer ${token}` },
        redirect: "error",
        cache: "no-store",
      },
    );
    expect(doc.headers.get("content-type")).toBe("image/svg+xml");
    const svg = new TextDecoder().decode(await doc.arrayBuffer());
    expect(svg).toContain("PROVA DE DEMONSTRAÇÃO");
    expect(svg).toContain("Página 2 de 2");
  });

  it("keeps cookies in a private jar that survives a restart", async () => {
    await sim.addRules({
      path: "/entrar",
      status: 204,
      headers: { "Set-Cookie": "sessao=xyz; Path=/; Max-Age=3600; Secure; HttpOnly" },
    });
    await (await centralFetch(`${sim.baseUrl()}/entrar`)).body?.cancel();
    const jar = path.join(harness.configHome, IDENTIFIER, "http-cookies.txt");
    expect(statSync(jar).mode & 0o777).toBe(0o600);
    expect(readFileSync(jar, "utf8")).toContain("sessao\txyz");

    const home = harness.configHome;
    await stopBridge();
    await startBridge(home);
    await (await centralFetch(`${sim.baseUrl()}/health`)).text();
    expect((await sim.log()).at(-1)!.headers.cookie).toBe("sessao=xyz");
  });
});

it("sends the audit line to the native diagnostic output", async () => {
  logDebug("AuthService", "Login online bem-sucedido", { cpf: "***.***.***-25" });
  const deadline = Date.now() + 5000;
  while (
    !/\[Sistema de Correção Orvane DEBUG\] \[\d{2}:\d{2}:\d{2}\.\d{3}\]\[AuthService\] Login online bem-sucedido \{\n {2}"cpf"/.test(
      harness.stderr(),
    )
  ) {
    expect(Date.now()).toBeLessThan(deadline);
    await new Promise((r) => setTimeout(r, 20));
  }
});

describe("timeoutSignal", () => {
  it("passes the caller's abort reason and stops its timer once cleared", async () => {
    const outer = new AbortController();
    const { signal, clear } = timeoutSignal(50, outer.signal);
    outer.abort("motivo");
    expect(signal.reason).toBe("motivo");
    const quiet = timeoutSignal(10);
    quiet.clear();
    await new Promise((r) => setTimeout(r, 30));
    expect(quiet.signal.aborted).toBe(false);
    clear();
  });
});
