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
});
