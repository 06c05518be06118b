// The update client against the real native core (harness) and a real HTTPS
// update server on the build's update endpoint.
import { randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import semver from "semver";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import {
  buildSettings,
  endpointPort,
  publish,
  signingKey,
  startUpdateServer,
  unpublish,
  untrustedKey,
  type UpdateServer,
} from "../../../e2e/update/release";
import { harnessBinary, installHarnessBridge, startHarness, type Harness } from "../../test/harness";
import {
  applyUpdate,
  checkForUpdates,
  getUpdateState,
  resetUpdateManagerForTests,
  scheduleUpdateChecks,
} from "./UpdateManager";

const settings = buildSettings(path.dirname(harnessBinary()));
const running = settings.MX_APP_VERSION;
const next = semver.inc(running, "patch")!;
const work = mkdtempSync(path.join(tmpdir(), "mx-update-"));
const original = Buffer.from("executável instalado da versão atual\n");

let server: UpdateServer;
let key: string;
let harness: Harness | null = null;
let uninstall: (() => void) | null = null;

async function station(executableDir: string) {
  const executable = path.join(executableDir, "mirtandex");
  writeFileSync(executable, original, { mode: 0o755 });
  harness = await startHarness({ executable, configHome: mkdtempSync(path.join(work, "config-")) });
  uninstall = installHarnessBridge(harness);
  return { executable, storage: path.join(harness.configHome, settings.MX_APP_IDENTIFIER) };
}

beforeAll(async () => {
  key = signingKey(settings);
  server = await startUpdateServer(
    path.join(work, "srv"),
    path.dirname(settings.MX_CA_BUNDLE),
    endpointPort(settings.MX_UPDATE_ENDPOINT),
  );
});

afterAll(async () => {
  await server?.stop();
});

afterEach(async () => {
  uninstall?.();
  uninstall = null;
  await harness?.stop();
  harness = null;
  resetUpdateManagerForTests();
  unpublish(server);
  server.clearRequests();
});

describe("updates through the native core", () => {
  it("refuses a tampered, foreign or unversioned package, logs why and keeps the executable", async () => {
    const { executable, storage } = await station(mkdtempSync(path.join(work, "app-")));
    const cases = [
      {
        flipByte: true,
        key,
        trustedComment: `version:${next}`,
        error: "Assinatura do pacote de atualização inválida.",
      },
      {
        key: untrustedKey(work),
        trustedComment: `version:${next}`,
        error: "Assinatura do pacote feita com outra chave",
      },
      {
        key,
        trustedComment: "timestamp:1740830400\tfile:mirtandex",
        error: `A assinatura do pacote não declara a versão ${next}.`,
      },
    ];
    for (const c of cases) {
      resetUpdateManagerForTests();
      publish(server, { version: next, bytes: randomBytes(4096), ...c });
      expect(await checkForUpdates()).toBeNull();
      const state = getUpdateState();
      expect(state.status).toBe("error");
      expect(state.error?.startsWith(c.error)).toBe(true);
      const log = readFileSync(path.join(storage, "updater.log"), "utf8").trim().split("\n");
      const last = JSON.parse(log[log.length - 1]);
      expect(last).toMatchObject({ stage: "download" });
      expect(last.message.startsWith(c.error)).toBe(true);
      expect(await applyUpdate()).toBe(false);
      expect(readFileSync(executable).equals(original)).toBe(true);
    }
  });

  it("downloads, verifies and installs a newer signed release", async () => {
    const { executable } = await station(mkdtempSync(path.join(work, "app-")));
    const bytes = randomBytes(200_000);
    publish(server, { version: next, bytes, key, trustedComment: `timestamp:1740830400\tversion:${next}` });
    const info = await checkForUpdates({ target: "linux" });
    expect(info).toMatchObject({ version: next, currentVersion: running, date: "2025-03-01T12:00:00Z" });
    expect(getUpdateState()).toMatchObject({
      status: "downloaded",
      downloadedBytes: bytes.length,
      totalBytes: bytes.length,
    });
    expect(readFileSync(executable).equals(original)).toBe(true);

    // The harness has no window to restart: installation succeeds, the restart is offered again.
    expect(await applyUpdate()).toBe(false);
    expect(getUpdateState()).toMatchObject({ status: "error", retryAction: "relaunch" });
    expect(readFileSync(executable).equals(bytes)).toBe(true);
    expect(server.requests()).toEqual([
      `GET /releases/mirtandeapp/linux/x86_64/${running}`,
      expect.stringMatching(/^GET \/packages\/mirtandex-/),
    ]);
  });

  it("makes no request at all in portable mode", async () => {
    const medium = mkdtempSync(path.join(work, "usb-"));
    writeFileSync(path.join(medium, "mirtande.conf"), "");
    await station(medium);
    publish(server, { version: next, bytes: randomBytes(100), key, trustedComment: `version:${next}` });
    const stop = scheduleUpdateChecks();
    expect(await checkForUpdates()).toBeNull();
    expect(await harness!.invoke("check_native_update", { target: "linux" })).toBeNull();
    stop();
    expect(getUpdateState().status).toBe("idle");
    expect(server.requests()).toEqual([]);
  });
});
