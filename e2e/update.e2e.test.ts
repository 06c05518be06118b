// Signed updates in the real window: a second build of the station with a
// higher version is published on a local HTTPS update server, downloaded,
// verified, installed over the running executable and restarted into.
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, statSync, writeFileSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import path from "node:path";
import semver from "semver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startStation, stationBinary, type Station } from "./driver";
import {
  buildSettings,
  endpointPort,
  publish,
  signingKey,
  SOURCE_DIR,
  startUpdateServer,
  untrustedKey,
  type UpdateServer,
} from "./update/release";

const current = stationBinary();
const settings = buildSettings(path.dirname(current));
const next = semver.inc(settings.MX_APP_VERSION, "patch")!;
const work = mkdtempSync(path.join(tmpdir(), "mx-e2e-update-"));
const installed = path.join(work, "app", "mirtandex");
const configHome = path.join(work, "config");
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// The same station with only the version raised; no debug information or
// optimisation, to keep the second build short.
// Runs a build step without blocking the test worker (a long synchronous build
// would starve the runner's own messages).
function run(cmd: string, args: string[]): Promise<void> {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { stdio: ["ignore", "inherit", "inherit"] });
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`${cmd} exited with ${code}`))));
  });
}

async function buildNextVersion(): Promise<string> {
  const dir = process.env.MX_UPDATE_NEXT_BUILD ?? path.join(SOURCE_DIR, "build", "update-next");
  const defines = Object.entries({ ...settings, MX_APP_VERSION: next }).map(([k, v]) => `-D${k}=${v}`);
  await run("cmake", ["-S", SOURCE_DIR, "-B", dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=None", ...defines]);
  await run("ninja", ["-C", dir, `-j${Math.max(1, availableParallelism())}`, "mirtandex"]);
  return path.join(dir, "mirtandex");
}

/** Processes running the installed executable (also after it was replaced). */
function stationPids(): number[] {
  const pids: number[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const exe = readlinkSync(`/proc/${entry}/exe`);
      if (exe === installed || exe === `${installed} (deleted)`) pids.push(Number(entry));
    } catch {
      // gone, or not ours to look at
    }
  }
  return pids;
}

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return statSync(`/proc/${pid}`).isDirectory() && !readFileSync(`/proc/${pid}/stat`, "utf8").includes(") Z ");
  } catch {
    return false;
  }
}

/** The process holding the advisory lock on the instance lock file, or null. */
function lockHolder(lockFile: string): number | null {
  const inode = statSync(lockFile).ino;
  for (const line of readFileSync("/proc/locks", "utf8").split("\n")) {
    const fields = line.trim().split(/\s+/);
    if (fields[1] === "FLOCK" && fields[5]?.endsWith(`:${inode}`)) return Number(fields[4]);
  }
  return null;
}

describe("signed updates in the station window", () => {
  let server: UpdateServer;
  let key: string;
  let nextBinary: string;
  let station: Station | null = null;

  beforeAll(async () => {
    key = signingKey(settings);
    nextBinary = await buildNextVersion();
    server = await startUpdateServer(
      path.join(work, "srv"),
      path.dirname(settings.MX_CA_BUNDLE),
      endpointPort(settings.MX_UPDATE_ENDPOINT),
    );
    execFileSync("mkdir", ["-p", path.dirname(installed), configHome]);
    copyFileSync(current, installed);
    station = await startStation({ binary: installed, configHome });
    await station.waitFor(() => station!.text('[data-testid="app-shell"]'), 30000, "the web client");
  }, 30 * 60_000);

  afterAll(async () => {
    await station?.stop();
    for (const pid of stationPids()) process.kill(pid, "SIGKILL");
    await server?.stop();
  });

  it("refuses a flipped byte, a wrong key and a signature without the version, leaving the executable intact", async () => {
    const before = readFileSync(installed);
    const bytes = readFileSync(nextBinary);
    for (const c of [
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
    ]) {
      publish(server, { version: next, bytes, ...c });
      const meta = await station!.invoke("check_native_update");
      expect(meta).toMatchObject({ ok: true, value: { version: next, currentVersion: settings.MX_APP_VERSION } });
      const rid = (meta.value as { rid: number }).rid;
      const download = await station!.invoke("plugin:updater|download", { rid });
      expect(download.ok).toBe(false);
      expect(String(download.error).startsWith(c.error)).toBe(true);
      expect((await station!.invoke("plugin:updater|install", { rid })).ok).toBe(false);
      expect((await station!.invoke("plugin:resources|close", { rid })).ok).toBe(true);
      expect(readFileSync(installed).equals(before)).toBe(true);
    }
  });

  it("installs the newer version and restarts into it once the old process has ended", async () => {
    const bytes = readFileSync(nextBinary);
    publish(server, { version: next, bytes, key, trustedComment: `timestamp:1740830400\tversion:${next}` });
    await station!.execute(`window.__updateEvents = [];
      window.__MIRTANDEX_INTERNALS__.listen("updater://download", (e) => window.__updateEvents.push(e.event));`);
    const meta = await station!.invoke("check_native_update");
    expect(meta.ok).toBe(true);
    const rid = (meta.value as { rid: number }).rid;
    expect(await station!.invoke("plugin:updater|download", { rid })).toEqual({ ok: true, value: null });
    const events = await station!.execute<string[]>("return window.__updateEvents");
    expect(events[0]).toBe("Started");
    expect(events).toContain("Progress");
    expect(events[events.length - 1]).toBe("Finished");
    expect((await station!.invoke("plugin:resources|close", { rid })).ok).toBe(true);

    // The shell checks at start: a reload finds the update, downloads it and offers it.
    await station!.execute("location.reload();");
    const banner = await station!.waitFor(
      () => station!.text('[data-testid="aviso-nova-versao"]'),
      120_000,
      "the new version banner",
    );
    expect(banner).toContain(`Nova Versão Disponível (${next})`);
    expect(banner).toContain("O pacote assinado já foi baixado e validado via Ed25519.");
    await station!.screenshot("update-01-new-version");

    const lockFile = path.join(configHome, settings.MX_APP_IDENTIFIER, "mirtande.instance.lock");
    const old = stationPids();
    expect(old.length).toBe(1);
    expect(lockHolder(lockFile)).toBe(old[0]);

    // "Reiniciar e Atualizar" installs and restarts; watch who holds the lock meanwhile.
    const samples: Array<{ holder: number | null; oldAlive: boolean }> = [];
    await station!.execute(
      `[...document.querySelectorAll("button")].find((b) => b.textContent === "Reiniciar e Atualizar").click();`,
    );
    let restarted: number | undefined;
    for (const deadline = Date.now() + 60_000; Date.now() < deadline; await sleep(5)) {
      const holder = lockHolder(lockFile);
      samples.push({ holder, oldAlive: alive(old[0]) });
      if (holder !== null && holder !== old[0] && !alive(old[0])) {
        restarted = holder;
        break;
      }
    }
    expect(restarted, "a new process took the lock").toBeDefined();
    expect(samples.some((s) => s.holder === restarted && s.oldAlive)).toBe(false);
    expect(readlinkSync(`/proc/${restarted}/exe`)).toBe(installed);
    expect(statSync(`/proc/${restarted}/exe`).ino).toBe(statSync(installed).ino);

    expect(readFileSync(installed).equals(bytes)).toBe(true);
    // The restarted station runs the new version: end it and ask the installed executable.
    await station!.stop();
    station = null;
    process.kill(restarted!, "SIGTERM");
    for (let i = 0; alive(restarted!) && i < 200; i++) await sleep(50);
    // The undriven restart has already recorded the new version; put back the
    // record of the run before it, so the driven start is the first one after the update.
    writeFileSync(
      path.join(configHome, settings.MX_APP_IDENTIFIER, "updater-version.json"),
      JSON.stringify(settings.MX_APP_VERSION),
    );
    station = await startStation({ binary: installed, configHome });
    const done = await station.waitFor(
      () => station!.text('[data-testid="aviso-atualizacao-concluida"]'),
      30000,
      "the post-update banner",
    );
    expect(done).toContain("Atualização Concluída");
    expect(done).toContain(next);
    await station.screenshot("update-02-done");
    const history = await station.waitFor(
      async () => {
        const answer = await station!.invoke("record_native_app_version");
        return answer.ok ? (answer.value as { currentVersion: string }) : null;
      },
      30000,
      "the version record",
    );
    expect(history.currentVersion).toBe(next);
  });
});
