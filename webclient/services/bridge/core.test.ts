import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installHarnessBridge, startHarness, type Harness } from "../../test/harness";
import { invoke, isDesktopRuntime } from "./core";

describe("the command bridge from the web client", () => {
  let harness: Harness;
  let uninstall: () => void;

  beforeAll(async () => {
    harness = await startHarness();
    uninstall = installHarnessBridge(harness);
  });

  afterAll(async () => {
    uninstall();
    expect(await harness.stop()).toBe(0);
  });

  it("reaches the real native commands and gets failures as plain texts", async () => {
    expect(isDesktopRuntime()).toBe(true);
    await expect(invoke("log_debug", { message: "olá da ponte" })).resolves.toBeNull();
    await expect(invoke("native_storage_mode")).resolves.toBe(false);
    const refusal = await invoke("log_debug", { message: 7 }).catch((e: unknown) => e);
    expect(typeof refusal).toBe("string");
    expect(refusal).toContain("message");
    expect(harness.stderr()).toContain("[Sistema de Correção Orvane DEBUG] olá da ponte\n");
  });

  it("is not a desktop runtime without the native bridge", () => {
    uninstall();
    expect(isDesktopRuntime()).toBe(false);
    return expect(invoke("log_debug", { message: "x" })).rejects.toBe(
      "A ponte nativa não está disponível fora do aplicativo.",
    );
  });

  it("recognises the native window by the bridge object's presence or a true public global", () => {
    uninstall();
    const g = globalThis as unknown as { window?: Record<string, unknown> };
    const cases: Array<[string, Record<string, unknown> | undefined, boolean]> = [
      ["no window at all", undefined, false],
      ["a plain browser window", {}, false],
      ["bridge object present, whatever its value", { __MIRTANDEX_INTERNALS__: undefined }, true],
      ["public global set to true", { __MIRTANDEX__: true }, true],
      ["public global set to a false value", { __MIRTANDEX__: 0 }, false],
    ];
    try {
      for (const [name, win, expected] of cases) {
        if (win === undefined) delete g.window;
        else g.window = win;
        expect(isDesktopRuntime(), name).toBe(expected);
      }
    } finally {
      delete g.window;
    }
  });
});
