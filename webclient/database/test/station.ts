// Test support: a fresh native core (the headless harness) with the database
// layer loaded anew, so that its one-per-page state starts empty.
import { vi } from "vitest";
import { installHarnessBridge, startHarness, type Harness } from "../../test/harness";
import type { DatabaseHandle } from "../types";

export type Layer = typeof import("../index") & typeof import("../client");

/** Intercepts one bridge call; `forward` performs it on the native core. */
export type CallHook = (
  cmd: string,
  args: Record<string, unknown>,
  forward: () => Promise<unknown>,
) => Promise<unknown>;

export interface Station {
  harness: Harness;
  layer: Layer;
  /** Every bridge call, in the order made: command names. */
  calls: string[];
  /** Replace to intercept calls; the default forwards them. */
  hook: CallHook;
  stop(): Promise<void>;
}

export async function startStation(configHome?: string): Promise<Station> {
  const harness = await startHarness(configHome ? { configHome } : {});
  const uninstall = installHarnessBridge(harness);
  const station: Station = {
    harness,
    layer: undefined as unknown as Layer,
    calls: [],
    hook: (_cmd, _args, forward) => forward(),
    async stop() {
      uninstall();
      await harness.stop();
    },
  };
  const w = globalThis as unknown as { window: { __MIRTANDEX_INTERNALS__: { invoke: unknown } } };
  w.window.__MIRTANDEX_INTERNALS__.invoke = (cmd: string, args: Record<string, unknown>) => {
    station.calls.push(cmd);
    return station.hook(cmd, args, () => harness.invoke(cmd, args));
  };
  vi.resetModules();
  station.layer = { ...(await import("../index")), ...(await import("../client")) };
  return station;
}

/** Runs literal statements as one guarded transaction. */
export function run(db: DatabaseHandle, ...statements: string[]): Promise<void> {
  return db.transaction(statements.map((query) => ({ query })));
}

/** The text of a rejection (native failures are plain texts). */
export async function failureOf(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
  throw new Error("expected a failure");
}
