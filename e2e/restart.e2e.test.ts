import { copyFileSync, chmodSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { expect, it, onTestFinished } from "vitest";
import { startStation, stationBinary } from "./driver";

it("refuses a restart that could not start a new process, and keeps running", async () => {
  const folder = mkdtempSync(path.join(tmpdir(), "mx-e2e-restart-"));
  const binary = path.join(folder, "mirtandex");
  copyFileSync(stationBinary(), binary);
  chmodSync(binary, 0o755);
  const station = await startStation({ binary });
  onTestFinished(() => station.stop());
  await station.waitFor(() => station.text('[data-testid="app-shell"]'), 20000, "the web client");

  rmSync(binary);
  const answer = await station.invoke("plugin:process|restart");
  expect(answer.ok).toBe(false);
  expect(String(answer.error)).toContain("failed to restart the application");
  // Nothing was ended: the window still answers.
  expect(await station.invoke("native_storage_mode")).toEqual({ ok: true, value: false });
});
