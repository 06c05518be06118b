// One headless station for a whole test file, installed as the page's bridge:
// started before the file's first test, removed and stopped after its last.
// The station's configuration folder exists from the start, as it does in an
// installed station.
import { mkdirSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll } from "vitest";
import { installHarnessBridge, startHarness, type Harness } from "./harness";

export function stationForFile(): () => Harness {
  let harness: Harness | undefined;
  let uninstall: (() => void) | undefined;
  beforeAll(async () => {
    harness = await startHarness();
    mkdirSync(path.join(harness.configHome, "br.org.orvane.mirtande"), { recursive: true });
    uninstall = installHarnessBridge(harness);
  });
  afterAll(async () => {
    uninstall?.();
    await harness?.stop();
  });
  return () => {
    if (!harness) throw new Error("the station has not started");
    return harness;
  };
}
