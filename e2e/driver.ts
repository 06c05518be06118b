// Drives the real station window through WebKitWebDriver (Debian's
// webkit2gtk-driver). The station must be a test build (automation allowed)
// and DISPLAY must point at an X server (the test command runs under Xvfb).
import { execFileSync, spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

export const OUTPUT_DIR = path.resolve(__dirname, "output");

/** The station's folder name under the configuration home. */
export const APP_ID = "br.org.orvane.mirtande";

/**
 * A new configuration home for one test's station: its folder holds a
 * mirtande.conf that points the station at `baseUrl` (the test's simulator).
 */
export function stationHome(name: string, baseUrl: string): { configHome: string; folder: string } {
  const configHome = mkdtempSync(path.join(tmpdir(), `mx-e2e-${name}-`));
  const folder = path.join(configHome, APP_ID);
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, "mirtande.conf"), `baseUrlServidor=${baseUrl}\n`);
  return { configHome, folder };
}

export function stationBinary(): string {
  const bin = process.env.MIRTANDEX_BIN ?? path.resolve(__dirname, "../build/main/mirtandex");
  if (!existsSync(bin)) throw new Error(`station not built: ${bin} (set MIRTANDEX_BIN)`);
  return bin;
}

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address() as { port: number };
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export interface StationOptions {
  /** Executable to start (default: the built station). */
  binary?: string;
  /** Extra environment for the station (e.g. APPIMAGE). */
  env?: Record<string, string>;
  /** Per-user configuration folder; a fresh temporary folder by default. */
  configHome?: string;
}

export interface Station {
  sessionId: string;
  configHome: string;
  /** Everything the station and the driver wrote on stderr/stdout so far. */
  output(): string;
  execute<T = unknown>(script: string, ...args: unknown[]): Promise<T>;
  executeAsync<T = unknown>(script: string, ...args: unknown[]): Promise<T>;
  /** Calls a native command from the page; resolves {ok, value} or {ok:false, error}. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<{ ok: boolean; value?: unknown; error?: unknown }>;
  title(): Promise<string>;
  url(): Promise<string>;
  windowRect(): Promise<{ x: number; y: number; width: number; height: number }>;
  setWindowRect(rect: Partial<{ x: number; y: number; width: number; height: number }>): Promise<unknown>;
  /** Text of the first element matching a CSS selector, or null. */
  text(selector: string): Promise<string | null>;
  click(selector: string): Promise<void>;
  /** Types into the element as the keyboard would (WebDriver "send keys"); "\uE007" is Enter. */
  type(selector: string, text: string): Promise<void>;
  /** Performs WebDriver input actions (pointer and key sequences), then releases every input. */
  actions(sequences: unknown[]): Promise<void>;
  /** The WebDriver reference of the first element matching a CSS selector. */
  element(selector: string): Promise<Record<string, string>>;
  waitFor<T>(probe: () => Promise<T | null | undefined | false>, timeoutMs?: number, what?: string): Promise<T>;
  /** Saves a PNG screenshot of the page under e2e/output/ and returns its path. */
  screenshot(name: string): Promise<string>;
  /** Closes the window as a user would; the station then runs its exit handler and ends. */
  closeWindow(): Promise<void>;
  stop(): Promise<void>;
}

async function request(base: string, method: string, url: string, body?: unknown) {
  const res = await fetch(base + url, {
    method,
    headers: body === undefined ? undefined : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = (await res.json()) as { value: unknown };
  if (!res.ok) throw new Error(`WebDriver ${method} ${url}: ${JSON.stringify(json.value)}`);
  return json.value;
}

/** Runs one statement with the sqlite3 shell (waiting up to 5 s for locks) and returns its output. */
export function sqlite(db: string, statement: string): string {
  return execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, statement], {
    encoding: "utf8",
    stdio: ["ignore", "pipe", "pipe"],
  }).trim();
}

/** True while some process holds the exclusive lock on `file`. */
export function isLocked(file: string): boolean {
  const r = spawnSync("flock", ["-n", "-E", "75", file, "true"]);
  return r.status === 75;
}

export async function startStation(options: StationOptions = {}): Promise<Station> {
  const configHome = options.configHome ?? mkdtempSync(path.join(tmpdir(), "mx-e2e-"));
  const port = await freePort();
  let output = "";
  const driver: ChildProcess = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: {
      ...process.env,
      XDG_CONFIG_HOME: configHome,
      XDG_DATA_HOME: path.join(configHome, "data"),
      XDG_CACHE_HOME: path.join(configHome, "cache"),
      ...options.env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  driver.stdout!.on("data", (d) => (output += d.toString()));
  driver.stderr!.on("data", (d) => (output += d.toString()));
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try {
      await fetch(base + "/status");
      break;
    } catch {
      if (i > 100) throw new Error("WebKitWebDriver did not start");
      await sleep(100);
    }
  }
  const created = (await request(base, "POST", "/session", {
    capabilities: {
      alwaysMatch: {
        "webkitgtk:browserOptions": { binary: options.binary ?? stationBinary(), args: [] },
      },
    },
  })) as { sessionId: string };
  const sid = created.sessionId;
  const s = (method: string, url: string, body?: unknown) => request(base, method, `/session/${sid}${url}`, body);

  const station: Station = {
    sessionId: sid,
    configHome,
    output: () => output,
    execute: async (script, ...args) => (await s("POST", "/execute/sync", { script, args })) as never,
    executeAsync: async (script, ...args) => (await s("POST", "/execute/async", { script, args })) as never,
    invoke: (cmd, args = {}) =>
      station.executeAsync(
        `const done = arguments[arguments.length - 1];
         window.__MIRTANDEX_INTERNALS__.invoke(arguments[0], arguments[1])
           .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
        cmd,
        args,
      ),
    title: async () => (await s("GET", "/title")) as string,
    url: async () => (await s("GET", "/url")) as string,
    windowRect: async () => (await s("GET", "/window/rect")) as never,
    setWindowRect: (rect) => s("POST", "/window/rect", rect),
    text: (selector) =>
      station.execute<string | null>(
        "const el = document.querySelector(arguments[0]); return el ? el.textContent : null;",
        selector,
      ),
    click: async (selector) => {
      await station.execute("document.querySelector(arguments[0]).click();", selector);
    },
    waitFor: async (probe, timeoutMs = 20000, what = "condition") => {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const value = await probe().catch(() => null);
        if (value) return value as never;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await sleep(100);
      }
    },
    screenshot: async (name) => {
      // Let the page paint what it has just rendered. Frames pause while the
      // window is covered or being mapped, so the wait gives up after 2 s; a page
      // whose own timers stall still fails here.
      await station.executeAsync(
        `const done = arguments[arguments.length - 1];
         const cap = setTimeout(done, 2000);
         requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(cap); setTimeout(done, 300); }));`,
      );
      await sleep(700);
      const png = (await s("GET", "/screenshot")) as string;
      mkdirSync(OUTPUT_DIR, { recursive: true });
      const file = path.join(OUTPUT_DIR, `${name}.png`);
      writeFileSync(file, Buffer.from(png, "base64"));
      return file;
    },
    type: async (selector, text) => {
      const ref = await station.element(selector);
      const id = Object.values(ref)[0];
      await s("POST", `/element/${id}/value`, { text });
    },
    actions: async (sequences) => {
      await s("POST", "/actions", { actions: sequences });
      await s("DELETE", "/actions");
    },
    element: async (selector) =>
      (await s("POST", "/element", { using: "css selector", value: selector })) as Record<string, string>,
    closeWindow: async () => {
      await s("DELETE", "/window").catch(() => undefined);
    },
    stop: async () => {
      await s("DELETE", "").catch(() => undefined);
      const exited = new Promise<void>((resolve) => driver.once("exit", () => resolve()));
      driver.kill("SIGTERM");
      await Promise.race([exited, sleep(3000)]);
      if (driver.exitCode === null) driver.kill("SIGKILL");
    },
  };
  return station;
}
