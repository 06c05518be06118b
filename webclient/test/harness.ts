// Test support: runs the native harness (the station's real dispatcher and
// commands without a window) and lets web client code reach it through invoke.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import type { NativeEventHandler, NativeInternals } from "../services/bridge/core";

export interface HarnessOptions {
  /** Executable path used for storage resolution (portable mode when markers sit beside it). */
  executable?: string;
  /** Per-user configuration folder; a fresh temporary folder by default. */
  configHome?: string;
  appimage?: string;
  env?: Record<string, string>;
}

export interface Harness extends NativeInternals {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>, window?: string): Promise<T>;
  listen(event: string, handler: NativeEventHandler): () => void;
  stderr(): string;
  configHome: string;
  /** Ends stdin and waits for the process to exit; resolves with its status. */
  stop(): Promise<number | null>;
  process: ChildProcessWithoutNullStreams;
}

export function harnessBinary(): string {
  const fromEnv = process.env.MIRTANDEX_HARNESS;
  if (fromEnv) return fromEnv;
  const fallback = path.resolve(__dirname, "../../build/main/mirtandex-harness");
  if (!existsSync(fallback)) {
    throw new Error(`harness not built: ${fallback} (set MIRTANDEX_HARNESS)`);
  }
  return fallback;
}

export async function startHarness(options: HarnessOptions = {}): Promise<Harness> {
  const configHome = options.configHome ?? mkdtempSync(path.join(tmpdir(), "mx-harness-"));
  const args: string[] = ["--config-home", configHome];
  if (options.executable) args.push("--executable", options.executable);
  if (options.appimage !== undefined) args.push("--appimage", options.appimage);
  const child = spawn(harnessBinary(), args, {
    env: { ...process.env, ...options.env },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk: string) => {
    stderr += chunk;
  });
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const listeners = new Map<string, Set<NativeEventHandler>>();
  let nextId = 1;
  const exited = new Promise<number | null>((resolve) => child.on("exit", (code) => resolve(code)));
  exited.then(() => {
    for (const { reject } of pending.values()) reject(`harness exited: ${stderr}`);
    pending.clear();
  });
  const lines = createInterface({ input: child.stdout });
  lines.on("line", (line) => {
    const msg = JSON.parse(line);
    if (msg.event !== undefined) {
      for (const h of listeners.get(msg.event) ?? []) h(msg.payload);
      return;
    }
    const waiter = pending.get(msg.id);
    if (!waiter) return;
    pending.delete(msg.id);
    if (msg.ok) waiter.resolve(msg.value);
    else waiter.reject(msg.error);
  });

  const harness: Harness = {
    process: child,
    configHome,
    invoke<T>(cmd: string, callArgs: Record<string, unknown> = {}, window = "main"): Promise<T> {
      const id = nextId++;
      return new Promise<T>((resolve, reject) => {
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
        child.stdin.write(JSON.stringify({ id, cmd, args: callArgs, window }) + "\n");
      });
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
    stderr: () => stderr,
    async stop() {
      child.stdin.end();
      return exited;
    },
  };
  return harness;
}

/** Makes web client code that calls invoke() reach this harness. */
export function installHarnessBridge(h: Harness): () => void {
  const g = globalThis as unknown as { window?: Record<string, unknown> };
  const hadWindow = g.window !== undefined;
  if (!hadWindow) g.window = globalThis as unknown as Record<string, unknown>;
  const target = g.window!;
  target.__MIRTANDEX_INTERNALS__ = {
    invoke: (cmd: string, args: Record<string, unknown>) => h.invoke(cmd, args),
    listen: (event: string, handler: NativeEventHandler) => h.listen(event, handler),
  } satisfies NativeInternals;
  return () => {
    delete target.__MIRTANDEX_INTERNALS__;
    if (!hadWindow) delete g.window;
  };
}
