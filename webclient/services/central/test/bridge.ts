// Test support: one headless native core per test file, reached through invoke.
import { afterAll, beforeAll } from "vitest";
import { installHarnessBridge, startHarness, type Harness } from "../../../test/harness";

/** Starts the harness before the file's tests and stops it after them; returns its accessor. */
export function harnessForFile(): () => Harness {
  let harness: Harness;
  let uninstall: () => void;
  beforeAll(async () => {
    harness = await startHarness();
    uninstall = installHarnessBridge(harness);
  });
  afterAll(async () => {
    uninstall?.();
    await harness?.stop();
  });
  return () => harness;
}
