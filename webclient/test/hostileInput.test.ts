// What an unlucky or hostile user can put in the station's way, through the
// real dispatcher and commands: special files where the station keeps its own
// files, and requests nested deeper than any the station makes. Each is
// answered promptly, and the next command still answers.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { afterEach, describe, expect, it } from "vitest";
import { harnessBinary, startHarness, type Harness } from "./harness";

const APP_ID = "br.org.orvane.mirtande";
const NOT_REGULAR = "não é um arquivo regular";
const PREFERENCES = Object.fromEntries(
  [
    "preferenciasAlertasSom",
    "preferenciasAlertasVisuais",
    "preferenciasAlertasZeroDois",
    "preferenciasAlertasDiscrepancia",
    "preferenciasAlertasZero",
    "preferenciasAlertasMaxima",
  ].map((k) => [k, true]),
);

/** Fails when the promise takes longer than `ms`: a command that waits on a special file never answers. */
function promptly<T>(p: Promise<T>, ms = 10000): Promise<T> {
  return Promise.race([
    p,
    new Promise<T>((_, reject) => setTimeout(() => reject(new Error(`no answer within ${ms} ms`)), ms)),
  ]);
}

type Kind = "FIFO" | "folder" | "/dev/zero through a link";

function make(kind: Kind, file: string) {
  if (kind === "FIFO") execFileSync("mkfifo", [file]);
  else if (kind === "folder") mkdirSync(file);
  else symlinkSync("/dev/zero", file);
}

describe("special files in place of the station's files", () => {
  let harness: Harness | undefined;
  afterEach(async () => {
    await harness?.stop();
    harness = undefined;
  });

  async function station() {
    const configHome = mkdtempSync(path.join(tmpdir(), "mx-special-"));
    const folder = path.join(configHome, APP_ID);
    mkdirSync(folder, { recursive: true });
    harness = await startHarness({ configHome, env: { XDG_DATA_HOME: path.join(configHome, "data") } });
    return { folder, h: harness };
  }

  const config = (folder: string) => path.join(folder, "mirtande.conf");
  const readError = (folder: string) => `Erro ao ler ${config(folder)}: ${NOT_REGULAR}`;

  // [file, kind, command, arguments, expected failure]
  const cases: Array<[string, Kind, string, Record<string, unknown>, (folder: string) => string]> = [];
  for (const kind of ["FIFO", "folder", "/dev/zero through a link"] as Kind[]) {
    cases.push(["mirtande.conf", kind, "load_external_config", {}, readError]);
    cases.push(["mirtande.conf", kind, "save_alert_preferences", { preferences: PREFERENCES }, readError]);
    cases.push(["mirtande.conf", kind, "load_theme_asset", { reference: "logo.png" }, readError]);
    cases.push(["updater.log", kind, "append_updater_log", { stage: "check", message: "x" }, () => NOT_REGULAR]);
  }
  // The version record and the preference lock refuse links outright.
  for (const kind of ["FIFO", "folder"] as Kind[]) {
    cases.push(["updater-version.json", kind, "record_native_app_version", {}, () => NOT_REGULAR]);
    cases.push([
      "mirtande.conf.preferences.lock",
      kind,
      "save_alert_preferences",
      { preferences: PREFERENCES, expectedRevision: null },
      () => NOT_REGULAR,
    ]);
  }
  cases.push([
    "updater-version.json",
    "/dev/zero through a link",
    "record_native_app_version",
    {},
    () => "Histórico de versão não aceita symlink.",
  ]);

  it.each(cases)("%s as a %s: %s", async (name, kind, cmd, args, expected) => {
    const { folder, h } = await station();
    make(kind, path.join(folder, name));
    const error = await promptly(
      h.invoke(cmd, args).then(
        () => "answered without failing",
        (e: unknown) => e,
      ),
    );
    expect(error).toBe(expected(folder));
    await expect(promptly(h.invoke("log_debug", { message: "ainda responde" }))).resolves.toBeNull();
  });

  it("the updater log is created private to its owner", async () => {
    const { folder, h } = await station();
    await h.invoke("append_updater_log", { stage: "check", message: "x" });
    expect(statSync(path.join(folder, "updater.log")).mode & 0o777).toBe(0o600);
    await h.invoke("save_alert_preferences", { preferences: PREFERENCES });
    expect(statSync(path.join(folder, "mirtande.conf.preferences.lock")).mode & 0o777).toBe(0o600);
  });

  it("a configuration nested too deep loads as text but is not rewritten, and leaves no temporary file", async () => {
    const { folder, h } = await station();
    const text = `{"tema":"revista","outra":${"[".repeat(10000)}${"]".repeat(10000)}}`;
    writeFileSync(config(folder), text);
    const payload = await h.invoke<{ revision: string; content: string }>("load_external_config");
    expect(payload.content).toBe(text);
    await expect(
      promptly(h.invoke("save_alert_preferences", { preferences: PREFERENCES, expectedRevision: payload.revision })),
    ).rejects.toBe("Configuração JSON aninhada além do limite; nenhum dado foi gravado.");
    expect(readFileSync(config(folder), "utf8")).toBe(text);
    expect(readdirSync(folder).filter((f) => f.endsWith(".tmp"))).toEqual([]);
  });
});

describe("requests the harness cannot take", () => {
  it("deep nesting and a command or window that is not a text get an error, and the next request answers", async () => {
    const child = spawn(harnessBinary(), ["--config-home", mkdtempSync(path.join(tmpdir(), "mx-raw-"))], {
      stdio: ["pipe", "pipe", "pipe"],
    });
    const answers: Array<Record<string, unknown>> = [];
    let wake: () => void = () => {};
    createInterface({ input: child.stdout }).on("line", (line) => {
      answers.push(JSON.parse(line));
      wake();
    });
    const exited = new Promise<number | null>((resolve) => child.on("exit", resolve));
    const send = async (line: string) => {
      const before = answers.length;
      child.stdin.write(line + "\n");
      await promptly(
        new Promise<void>((resolve) => {
          wake = () => answers.length > before && resolve();
          wake();
        }),
      );
      return answers[answers.length - 1];
    };

    const deep = (n: number) => `${"[".repeat(n)}${"]".repeat(n)}`;
    expect(await send(`{"id":1,"cmd":"log_debug","args":{"message":${deep(50000)}}}`)).toEqual({
      id: null,
      ok: false,
      error: "harness: request nested deeper than 256 levels",
    });
    // Within the limit the command itself refuses the argument.
    const within = await send(`{"id":2,"cmd":"log_debug","args":{"message":${deep(250)}}}`);
    expect(within).toMatchObject({ id: 2, ok: false });
    expect(String(within.error)).toContain("message");
    expect(await send(`{"id":3,"cmd":5}`)).toEqual({ id: 3, ok: false, error: "harness: `cmd` must be a string" });
    expect(await send(`{"id":4,"cmd":"log_debug","window":["main"],"args":{"message":"x"}}`)).toEqual({
      id: 4,
      ok: false,
      error: "harness: `window` must be a string",
    });
    expect(await send(`{"id":5,"cmd":"log_debug","args":{"message":"ainda responde"}}`)).toEqual({
      id: 5,
      ok: true,
      value: null,
    });
    child.stdin.end();
    expect(await exited).toBe(0);
  });
});
