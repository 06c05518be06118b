// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// A scripted native core behind invoke(): storage mode, the update check, the
// update bridge (with its download events) and the process bridge.
const native = vi.hoisted(() => {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const fake = {
    storageMode: false as unknown,
    offer: null as null | { version: string; currentVersion: string; body?: string | null },
    total: 200 as number | null,
    chunks: [50, 150],
    fail: {} as Partial<Record<string, string>>,
    previousVersion: null as string | null,
    calls: [] as Array<{ cmd: string; args: Record<string, unknown> }>,
    listeners,
    count(cmd: string) {
      return fake.calls.filter((c) => c.cmd === cmd).length;
    },
    async invoke(cmd: string, args: Record<string, unknown> = {}) {
      fake.calls.push({ cmd, args });
      if (fake.fail[cmd]) throw fake.fail[cmd];
      const emit = (event: string, data: unknown) =>
        listeners.get("updater://download")?.forEach((h) => h({ rid: args.rid, event, data }));
      switch (cmd) {
        case "native_storage_mode":
          return fake.storageMode;
        case "check_native_update":
          return fake.offer
            ? { date: null, body: null, rawJson: {}, rid: 7, ...fake.offer, currentVersion: fake.offer.currentVersion }
            : null;
        case "plugin:updater|download":
          emit("Started", { contentLength: fake.total });
          for (const chunk of fake.chunks) emit("Progress", { chunkLength: chunk });
          emit("Finished", {});
          return null;
        case "record_native_app_version":
          return { currentVersion: "0.9.11", previousVersion: fake.previousVersion };
        default:
          return null;
      }
    },
  };
  return fake;
});

vi.mock("../bridge/core", () => ({
  isDesktopRuntime: () => true,
  invoke: (cmd: string, args?: Record<string, unknown>) => native.invoke(cmd, args),
  listen: (event: string, handler: (payload: unknown) => void) => {
    const set = native.listeners.get(event) ?? new Set();
    native.listeners.set(event, set);
    set.add(handler);
    return () => set.delete(handler);
  },
}));

import {
  applyUpdate,
  checkForUpdates,
  getUpdateState,
  installUpdateInputBlocker,
  isRestartPending,
  onBusyChange,
  recordAppVersion,
  registerBusyOperation,
  resetUpdateManagerForTests,
  RESTART_PENDING_MESSAGE,
  scheduleUpdateChecks,
  setEditPending,
  setGradingActive,
} from "./UpdateManager";
import { updateBanners, UPDATE_TEXTS } from "./notices";

const NEWER = { version: "0.9.12", currentVersion: "0.9.11", body: "Correções." };

function logged() {
  return native.calls.filter((c) => c.cmd === "append_updater_log").map((c) => c.args);
}

async function downloadNewer() {
  native.offer = NEWER;
  const info = await checkForUpdates();
  expect(info?.version).toBe("0.9.12");
}

beforeEach(() => {
  resetUpdateManagerForTests();
  native.storageMode = false;
  native.offer = null;
  native.total = 200;
  native.chunks = [50, 150];
  native.fail = {};
  native.previousVersion = null;
  native.calls = [];
  native.listeners.clear();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("checking and downloading", () => {
  it("downloads a newer version once, following its progress", async () => {
    const seen: number[] = [];
    native.chunks = [50, 100, 50];
    const { subscribeUpdateState } = await import("./UpdateManager");
    subscribeUpdateState(() => seen.push(getUpdateState().downloadProgress));

    native.offer = NEWER;
    const [a, b] = await Promise.all([checkForUpdates({ target: "linux" }), checkForUpdates()]);
    expect(a).toEqual({ version: "0.9.12", currentVersion: "0.9.11", date: null, notes: "Correções." });
    expect(b).toEqual(a);
    expect(native.count("check_native_update")).toBe(1);
    expect(native.calls.find((c) => c.cmd === "check_native_update")?.args).toEqual({ target: "linux" });
    expect(seen).toEqual(expect.arrayContaining([25, 75, 100]));
    expect(getUpdateState()).toMatchObject({
      status: "downloaded",
      downloadProgress: 100,
      downloadedBytes: 200,
      totalBytes: 200,
      postponed: false,
    });

    // A downloaded update answers further checks without the server.
    expect(await checkForUpdates()).toEqual(a);
    expect(native.count("check_native_update")).toBe(1);
  });

  it("shows 50% while the total length is unknown", async () => {
    native.total = null;
    native.offer = NEWER;
    const progress: number[] = [];
    const { subscribeUpdateState } = await import("./UpdateManager");
    subscribeUpdateState(() => progress.push(getUpdateState().downloadProgress));
    await checkForUpdates();
    expect(progress.filter((p) => p !== 0 && p !== 100)).toEqual([50, 50]);
    expect(getUpdateState().totalBytes).toBe(0);
  });

  it.each([
    ["no update", null],
    ["the same version", { version: "0.9.11", currentVersion: "0.9.11" }],
    ["an older version", { version: "v0.9.10", currentVersion: "0.9.11" }],
  ])("treats %s as up to date and releases the handle", async (_name, offer) => {
    native.offer = offer;
    expect(await checkForUpdates()).toBeNull();
    expect(getUpdateState()).toMatchObject({ status: "up-to-date", updateInfo: null, error: null });
    expect(native.count("plugin:resources|close")).toBe(offer ? 1 : 0);
    expect(native.count("plugin:updater|download")).toBe(0);
  });

  it.each([
    [
      "an invalid offered version",
      { offer: { version: "0.9", currentVersion: "0.9.11" } },
      "check",
      "Versão inválida no manifesto de atualização.",
    ],
    [
      "a failed check",
      { fail: { check_native_update: "Falha na comunicação com o servidor de atualização: x" } },
      "check",
      "Falha na comunicação com o servidor de atualização: x",
    ],
    [
      "a refused signature",
      { offer: NEWER, fail: { "plugin:updater|download": "Assinatura do pacote de atualização inválida." } },
      "download",
      "Assinatura do pacote de atualização inválida.",
    ],
  ])("reports, logs and counts %s", async (_name, setup, stage, message) => {
    Object.assign(native, setup);
    expect(await checkForUpdates()).toBeNull();
    expect(getUpdateState()).toMatchObject({ status: "error", error: message, postponed: false });
    expect(logged()).toEqual([{ stage, message }]);
    expect(native.count("plugin:updater|install")).toBe(0);
    if (native.offer) expect(native.count("plugin:resources|close")).toBe(1);
  });

  it.each([
    ["portable mode", true],
    ["an answer that is not a boolean", "sim"],
  ])("never checks in %s", async (_name, answer) => {
    native.storageMode = answer;
    native.offer = NEWER;
    expect(await checkForUpdates()).toBeNull();
    expect(getUpdateState().status).toBe("idle");
    expect(native.count("check_native_update")).toBe(0);
  });
});

describe("blockers and installing", () => {
  it("holds a downloaded update back while anything is busy", async () => {
    let flips = 0;
    onBusyChange(() => (flips += 1));
    setGradingActive(true, "presencial");
    setGradingActive(true, "online");
    await downloadNewer();
    expect(getUpdateState()).toMatchObject({ status: "postponed", postponed: true });
    expect(await applyUpdate()).toBe(false);
    expect(native.count("plugin:updater|install")).toBe(0);

    setEditPending(true);
    const releaseA = registerBusyOperation("sync");
    const releaseB = registerBusyOperation("sync");
    setGradingActive(false, "presencial");
    setGradingActive(false, "online");
    setEditPending(false);
    releaseA();
    expect(getUpdateState().status).toBe("postponed");
    releaseB();
    releaseB();
    expect(getUpdateState()).toMatchObject({ status: "downloaded", postponed: false });
    // Operations do not call the busy listeners.
    expect(flips).toBe(4);
  });

  it("retries only the restart after a successful install, guarding input meanwhile", async () => {
    await downloadNewer();
    native.fail["plugin:process|restart"] = "falha ao reiniciar";
    expect(await applyUpdate()).toBe(false);
    expect(getUpdateState()).toMatchObject({ status: "error", retryAction: "relaunch", error: "falha ao reiniciar" });
    expect(logged()).toEqual([{ stage: "relaunch", message: "falha ao reiniciar" }]);
    expect(isRestartPending()).toBe(true);
    expect(() => registerBusyOperation("sync")).toThrow(RESTART_PENDING_MESSAGE);
    setGradingActive(true);
    expect(getUpdateState()).toMatchObject({ status: "error", postponed: true });
    setGradingActive(false);

    delete native.fail["plugin:process|restart"];
    expect(await applyUpdate()).toBe(true);
    expect(native.count("plugin:updater|install")).toBe(1);
    expect(native.count("plugin:process|restart")).toBe(2);
    expect(native.count("plugin:resources|close")).toBe(1);
    expect(getUpdateState().status).toBe("installing");
  });

  it("installs again after a failed installation", async () => {
    await downloadNewer();
    native.fail["plugin:updater|install"] = "A assinatura do pacote não declara a versão 0.9.12.";
    expect(await applyUpdate()).toBe(false);
    expect(getUpdateState()).toMatchObject({ status: "error", retryAction: "install" });
    expect(isRestartPending()).toBe(false);
    expect(logged()).toEqual([{ stage: "install", message: "A assinatura do pacote não declara a versão 0.9.12." }]);
    expect(native.count("plugin:process|restart")).toBe(0);

    delete native.fail["plugin:updater|install"];
    expect(await applyUpdate()).toBe(true);
    expect(native.count("plugin:updater|install")).toBe(2);
  });

  it("swallows input while a restart is pending, except on the recovery button", async () => {
    const remove = installUpdateInputBlocker(window);
    expect(installUpdateInputBlocker(window)).toBe(remove);
    document.body.innerHTML = `<button id="other">x</button><div data-update-recovery><button id="retry"><span id="label">r</span></button></div>`;
    const reached: string[] = [];
    document.addEventListener("click", (e) => reached.push((e.target as Element).id));
    document.addEventListener("keydown", () => reached.push("key"));
    const click = (id: string) =>
      document.getElementById(id)!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
    const key = () => document.body.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true }));

    click("other");
    key();
    expect(reached).toEqual(["other", "key"]);

    await downloadNewer();
    native.fail["plugin:process|restart"] = "falha";
    await applyUpdate();
    reached.length = 0;
    expect(click("other")).toBe(false);
    key();
    click("label");
    expect(reached).toEqual(["label"]);

    remove();
    click("other");
    expect(reached).toEqual(["label", "other"]);
  });
});

describe("periodic schedule", () => {
  it("checks at once, every 15 minutes, and backs off after failures", async () => {
    vi.useFakeTimers();
    native.fail.check_native_update = "fora do ar";
    const stop = scheduleUpdateChecks();
    await vi.advanceTimersByTimeAsync(0);
    expect(native.count("check_native_update")).toBe(1);

    // 1, 2, 4, 8, 16, 32, then 60 minutes.
    const minute = 60_000;
    for (const [wait, expected] of [
      [1, 2],
      [2, 3],
      [4, 4],
      [8, 5],
      [16, 6],
      [32, 7],
      [60, 8],
      [60, 9],
    ]) {
      await vi.advanceTimersByTimeAsync(wait * minute - 1);
      expect(native.count("check_native_update")).toBe(expected - 1);
      await vi.advanceTimersByTimeAsync(1);
      expect(native.count("check_native_update")).toBe(expected);
    }

    delete native.fail.check_native_update;
    await vi.advanceTimersByTimeAsync(60 * minute);
    expect(native.count("check_native_update")).toBe(10);
    await vi.advanceTimersByTimeAsync(15 * minute - 1);
    expect(native.count("check_native_update")).toBe(10);
    await vi.advanceTimersByTimeAsync(1);
    expect(native.count("check_native_update")).toBe(11);
    stop();
  });

  it("runs one schedule for all subscribers and stops with the last", async () => {
    vi.useFakeTimers();
    const stopA = scheduleUpdateChecks(1000);
    const stopB = scheduleUpdateChecks(50);
    await vi.advanceTimersByTimeAsync(0);
    expect(native.count("check_native_update")).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(native.count("check_native_update")).toBe(2);
    stopA();
    stopA();
    await vi.advanceTimersByTimeAsync(1000);
    expect(native.count("check_native_update")).toBe(3);
    stopB();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(native.count("check_native_update")).toBe(3);
  });

  it("does nothing in portable mode", async () => {
    vi.useFakeTimers();
    native.storageMode = true;
    const stop = scheduleUpdateChecks();
    await vi.advanceTimersByTimeAsync(60 * 60_000);
    expect(native.count("check_native_update")).toBe(0);
    expect(getUpdateState().status).toBe("idle");
    stop();
  });
});

describe("version notice", () => {
  it.each([
    [
      "after an update",
      "0.9.10",
      UPDATE_TEXTS &&
        "Aplicação atualizada com sucesso para a versão 0.9.11. Banco de dados e configurações preservados.",
    ],
    ["on a first run", null, null],
    ["on a second recording", "0.9.11", null],
    ["after a downgrade", "1.0.0", null],
  ])("%s", async (_name, previous, notice) => {
    native.previousVersion = previous;
    expect(await recordAppVersion()).toBe(notice);
    expect(getUpdateState().postUpdateNotice).toBe(notice);
    expect(getUpdateState().lastNotifiedVersion).toBe(notice ? "0.9.11" : null);
  });

  it("reports a failed record and logs it", async () => {
    native.fail.record_native_app_version = "Histórico de versão não aceita symlink.";
    expect(await recordAppVersion()).toBeNull();
    expect(getUpdateState().versionError).toBe("Não foi possível verificar o histórico da versão. Tente novamente.");
    expect(logged()).toEqual([{ stage: "version", message: "Histórico de versão não aceita symlink." }]);
  });
});

describe("update banners", () => {
  it("lists what the shell shows for each state", async () => {
    native.previousVersion = "0.9.10";
    await recordAppVersion();
    await downloadNewer();
    expect(updateBanners(getUpdateState(), false).map((b) => b.kind)).toEqual([
      "post-update",
      "downloaded",
      "release-notes",
    ]);
    setGradingActive(true);
    expect(updateBanners(getUpdateState(), true).map((b) => b.kind)).toEqual(["postponed", "release-notes"]);
    setGradingActive(false);
    native.fail["plugin:process|restart"] = "falha";
    await applyUpdate();
    setGradingActive(true);
    const [recovery] = updateBanners(getUpdateState(), true);
    expect(recovery).toMatchObject({
      kind: "recovery",
      title: "A atualização foi instalada, mas o reinício falhou.",
      actionLabel: "Tentar reiniciar novamente",
      disabled: true,
    });
  });
});
