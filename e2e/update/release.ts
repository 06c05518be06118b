// Test support for updates: reads a build's update settings, runs the HTTPS
// update server on 127.0.0.1 and publishes releases signed with minisign.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";

export const SOURCE_DIR = path.resolve(__dirname, "../..");

/** The MX_* cache variables of a build folder. */
export function buildSettings(buildDir: string): Record<string, string> {
  const cache = readFileSync(path.join(buildDir, "CMakeCache.txt"), "utf8");
  const out: Record<string, string> = {};
  for (const line of cache.split("\n")) {
    const m = /^(MX_[A-Z_]+):[A-Z]+=(.*)$/.exec(line);
    if (m) out[m[1]] = m[2];
  }
  return out;
}

/** The secret key that signs development releases, checked against the build's public key. */
export function signingKey(settings: Record<string, string>): string {
  const keys = path.join(SOURCE_DIR, "build/dev-keys");
  const pub = path.join(keys, "update.pub");
  const key = path.join(keys, "update.key");
  if (!existsSync(pub) || !existsSync(key))
    throw new Error(`no development update key in ${keys} (run scripts/setup.sh)`);
  if (readFileSync(pub).toString("base64") !== settings.MX_UPDATE_PUBKEY) {
    throw new Error("the build's MX_UPDATE_PUBKEY is not build/dev-keys/update.pub");
  }
  return key;
}

/** A throw-away key pair that the station does not trust. */
export function untrustedKey(dir: string): string {
  mkdirSync(dir, { recursive: true });
  const key = path.join(dir, "untrusted.key");
  if (!existsSync(key)) {
    execFileSync("minisign", ["-G", "-W", "-p", path.join(dir, "untrusted.pub"), "-s", key], { stdio: "ignore" });
  }
  return key;
}

export interface UpdateServer {
  port: number;
  origin: string;
  root: string;
  /** "METHOD PATH" of every request so far. */
  requests(): string[];
  clearRequests(): void;
  stop(): Promise<void>;
}

export async function startUpdateServer(root: string, certDir: string, port = 0): Promise<UpdateServer> {
  mkdirSync(path.join(root, "packages"), { recursive: true });
  const child: ChildProcess = spawn(
    process.execPath,
    [
      path.join(__dirname, "update-server.mjs"),
      "--root",
      root,
      "--cert",
      path.join(certDir, "server.pem"),
      "--key",
      path.join(certDir, "server.key"),
      "--port",
      String(port),
    ],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  const first = await new Promise<string>((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`update server ended (${code})`)));
  });
  const actual = (JSON.parse(first) as { port: number }).port;
  const log = path.join(root, "requests.log");
  return {
    port: actual,
    origin: `https://127.0.0.1:${actual}`,
    root,
    requests: () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : []),
    clearRequests: () => rmSync(log, { force: true }),
    stop: () =>
      new Promise<void>((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once("exit", () => resolve());
        child.kill("SIGTERM");
      }),
  };
}

export interface Release {
  version: string;
  /** The package: the new executable. */
  bytes: Buffer;
  /** Secret key that signs it. */
  key: string;
  /** Trusted comment of the signature. */
  trustedComment: string;
  /** Change one byte of the served package after signing. */
  flipByte?: boolean;
  notes?: string;
}

let published = 0;

/** Makes `release` the server's answer to every update check. */
export function publish(server: UpdateServer, release: Release): void {
  const name = `mirtandex-${release.version}-${++published}`;
  const file = path.join(server.root, "packages", name);
  writeFileSync(file, release.bytes);
  const sig = `${file}.minisig`;
  execFileSync("minisign", ["-S", "-s", release.key, "-m", file, "-x", sig, "-t", release.trustedComment], {
    stdio: "ignore",
  });
  if (release.flipByte) {
    const tampered = Buffer.from(release.bytes);
    tampered[Math.floor(tampered.length / 2)] ^= 0x01;
    writeFileSync(file, tampered);
  }
  const manifest = {
    version: release.version,
    notes: release.notes ?? `Versão ${release.version}.`,
    pub_date: "2025-03-01T12:00:00Z",
    url: `${server.origin}/packages/${name}`,
    signature: readFileSync(sig, "utf8"),
  };
  writeFileSync(path.join(server.root, "manifest.json"), JSON.stringify(manifest));
}

/** No update offered. */
export function unpublish(server: UpdateServer): void {
  rmSync(path.join(server.root, "manifest.json"), { force: true });
}

/** The port of an update endpoint such as https://127.0.0.1:47446/releases/... */
export function endpointPort(endpoint: string): number {
  return Number(new URL(endpoint.replace(/\{\{|\}\}/g, "")).port);
}
