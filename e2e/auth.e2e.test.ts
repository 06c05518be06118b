// Sign-in in the real window of the test build, through the page handle:
// online, sign-out, offline while the central service drops every connection,
// and a restart that leaves no session behind. Rows are read with sqlite3,
// the requests from the simulator's log, the audit lines from stderr.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { describe, expect, it, onTestFinished } from "vitest";
import { isLocked, sqlite, startStation, type Station } from "./driver";
import { SimScope } from "../tools/central-simulator/control";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const CPF = "529.982.247-25";
const PASSWORD = "corretor123";

interface Answer {
  ok: boolean;
  value?: any;
  error?: string;
  ms?: number;
}

/** Calls a method of the page's session service; resolves its result or its failure text, with the time it took. */
function authCall(station: Station, method: string, ...args: unknown[]): Promise<Answer> {
  return station.executeAsync<Answer>(
    `const done = arguments[arguments.length - 1];
     const [method, args] = [arguments[0], arguments[1]];
     const svc = window.__MIRTANDEX_TEST__.authService;
     const started = performance.now();
     Promise.resolve(svc[method](...args)).then(
       (value) => done({ ok: true, value: value ?? null, ms: performance.now() - started }),
       (error) => done({ ok: false, error: String(error && error.message !== undefined ? error.message : error) }),
     );`,
    method,
    args,
  );
}

function hashTime(station: Station): Promise<number> {
  return station.executeAsync<number>(
    `const done = arguments[arguments.length - 1];
     const started = performance.now();
     window.__MIRTANDEX_TEST__.hashPassword(arguments[0]).then(() => done(performance.now() - started));`,
    PASSWORD,
  );
}

describe("sign-in in the station window", () => {
  it("signs in online, out, offline without the central service, and a restart leaves no session", async () => {
    const sim = new SimScope();
    const configHome = mkdtempSync(path.join(tmpdir(), "mx-e2e-auth-"));
    const folder = path.join(configHome, "br.org.orvane.mirtande");
    const db = path.join(folder, "mirtande.sqlite");

    const station = await startStation({ configHome });
    onTestFinished(() => station.stop());
    await station.waitFor(() => station.execute<boolean>("return !!window.__MIRTANDEX_TEST__"), 20000, "page handle");
    // the database opened and migrated at start, before anybody signs in
    await station.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__MIRTANDEX_TEST__.authService.getDb().then(() => done(true), (e) => done(String(e)));`,
    );
    expect((await authCall(station, "updateConfig", { baseUrlServidor: sim.baseUrl() }, true)).ok).toBe(true);

    // speed: the sign-in from the call to its AuthState, beside one hash before and one after it
    const hashBefore = await hashTime(station);
    const online = await authCall(station, "login", { cpf: CPF, senha: PASSWORD });
    expect(online).toMatchObject({ ok: true, value: { isOffline: false, usuario: { id: "usr-101" } } });
    const hashAfter = await hashTime(station);
    // the audit lines' times split the sign-in into the part up to its AuthState and the vault unlock after it
    const at = (text: string) => {
      const m = new RegExp(`\\[(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{3})\\]\\[AuthService\\] ${text}`).exec(
        station.output(),
      );
      return m ? ((+m[1] * 60 + +m[2]) * 60 + +m[3]) * 1000 + +m[4] : NaN;
    };
    const toState = at("Login online bem-sucedido") - at("Iniciando autenticação");
    console.log(
      `online sign-in ${online.ms!.toFixed(0)} ms (${toState} ms up to its AuthState, the rest unlocking the vault);` +
        ` hashPassword ${hashBefore.toFixed(0)} ms before, ${hashAfter.toFixed(0)} ms after`,
    );
    expect(sqlite(db, "SELECT usuario_id || '|' || offline_valido FROM sessao_usuario")).toBe("usr-101|0");
    expect(sqlite(db, "SELECT ativo || '|' || servidor_url FROM usuarios WHERE id = 'usr-101'")).toBe(
      `1|${sim.baseUrl()}`,
    );

    expect((await authCall(station, "logout")).ok).toBe(true);
    expect(sqlite(db, "SELECT COUNT(*) FROM sessao_usuario")).toBe("0");

    await sim.addRules({ path: "*", dropConnection: true });
    const offline = await authCall(station, "login", { cpf: CPF, senha: PASSWORD });
    expect(offline).toMatchObject({ ok: true, value: { isOffline: true, usuario: { id: "usr-101" } } });
    expect(sqlite(db, "SELECT usuario_id || '|' || offline_valido FROM sessao_usuario")).toBe("usr-101|1");
    expect(sqlite(db, "SELECT COUNT(*) FROM configuracoes_locais WHERE chave LIKE 'auth_verificacao_pendente:%'")).toBe(
      "0",
    );

    const logins = (await sim.log()).filter((e) => e.route === "/auth/login");
    expect(logins).toHaveLength(2);
    for (const entry of logins) {
      expect(entry.method).toBe("POST");
      expect(entry.headers["content-type"]).toBe("application/json");
      expect(JSON.parse(entry.body)).toEqual({ cpf: "52998224725", senha: PASSWORD });
    }

    await station.closeWindow();
    for (let i = 0; i < 100 && isLocked(path.join(folder, "mirtande.instance.lock")); i++) await sleep(100);
    const output = station.output();
    expect(output).toMatch(/\[\d\d:\d\d:\d\d\.\d{3}\]\[AuthService\] Login online bem-sucedido/);
    expect(output).toContain("[AuthService] Login offline bem-sucedido");
    expect(output).toContain("[AuthService] Iniciando autenticação para CPF: ***.***.***-25 (offline=false)");
    for (const secret of ["52998224725", CPF, "529982247", PASSWORD]) expect(output).not.toContain(secret);

    const again = await startStation({ configHome });
    onTestFinished(() => again.stop());
    await again.waitFor(() => again.execute<boolean>("return !!window.__MIRTANDEX_TEST__"), 20000, "page handle");
    expect(sqlite(db, "SELECT COUNT(*) FROM sessao_usuario")).toBe("0");
    expect((await authCall(again, "validateSession")).value).toBeNull();
  });
});
