// Loading the configuration through the real native command (harness), and
// from the page's origin outside the station's window.
import { createHash } from "node:crypto";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import {
  INVALID_CONFIG_MESSAGE,
  LOAD_FAILURE_MESSAGE,
  currentConfig,
  fetchExternalConfig,
  type ConfigResult,
} from "./ExternalConfig";
import { startStation, type TestStation } from "./testStation";

const APP_ID = "br.org.orvane.mirtande";
let station: TestStation | null = null;

afterEach(async () => {
  await station?.stop();
  station = null;
});

async function loadFailure(): Promise<Error> {
  try {
    await fetchExternalConfig();
  } catch (err) {
    return err as Error;
  }
  throw new Error("the load did not fail");
}

describe("inside the station window", () => {
  it("installed mode: defaults without a file, then the file with its label and revision", async () => {
    station = await startStation({ portable: false });
    const none = await fetchExternalConfig();
    expect(none).toMatchObject({ source: "default", isOverridden: false });
    expect(none.revision).toBeUndefined();
    expect(none.sourcePath).toBeUndefined();

    const text = "\uFEFFtema=revista\n";
    const file = station.write(`config/${APP_ID}/mirtande.conf`, text);
    const loaded = await fetchExternalConfig();
    expect(loaded).toMatchObject({ source: "mirtande.conf (appdata)", sourcePath: file, isOverridden: true });
    expect(loaded.config.tema).toBe("revista");
    expect(loaded.revision).toBe(createHash("sha256").update(text, "utf8").digest("hex"));
    expect(currentConfig()).toBe(loaded);
  });

  it("portable mode keeps its label for the placeholder and for a file that sets nothing", async () => {
    station = await startStation({ portable: true });
    const placeholder = await fetchExternalConfig();
    expect(placeholder).toMatchObject({
      source: "armazenamento (portátil)",
      sourcePath: path.join(station.media, "dados"),
      revision: "",
      isOverridden: false,
    });

    station.write("midia/mirtande.conf", "# nada reconhecido\nchave=1\n");
    const nothing = await fetchExternalConfig();
    expect(nothing).toMatchObject({ source: "mirtande.conf (portátil)", isOverridden: false });
  });

  it("a broken file fails the load, keeps the previous result, and keeps the causes reachable", async () => {
    station = await startStation({ portable: true });
    station.write("midia/dados/mirtande.conf", "tema=revista\n");
    const before = await fetchExternalConfig();

    station.write("midia/dados/mirtande.conf", "tema=revista\nlinha sem igual\n");
    const err = await loadFailure();
    expect(err.message).toBe(LOAD_FAILURE_MESSAGE);
    const invalid = err.cause as Error;
    expect(invalid.message).toBe(INVALID_CONFIG_MESSAGE);
    expect((invalid.cause as Error).message).toBe(`Linha 2 inválida sem delimitador '=': "linha sem igual"`);
    expect(currentConfig()).toBe(before);
  });

  it("a native refusal is the cause of the load failure", async () => {
    station = await startStation({ portable: false });
    station.write(`config/${APP_ID}/mirtande.conf`, Buffer.from([0x74, 0x3d, 0xff]));
    const err = await loadFailure();
    expect(err.message).toBe(LOAD_FAILURE_MESSAGE);
    expect(err.cause).toMatch(/^Erro ao ler .*mirtande\.conf: /);
  });
});

describe("loader contract", () => {
  const g = globalThis as unknown as { window?: Record<string, unknown> };
  afterEach(() => {
    delete g.window;
  });

  function fakeBridge(answer: () => Promise<unknown>) {
    let calls = 0;
    g.window = {
      __MIRTANDEX_INTERNALS__: {
        invoke: () => {
          calls += 1;
          return answer();
        },
      },
    };
    return () => calls;
  }

  it("concurrent callers share one native read", async () => {
    const payload = { content: "tema=classico", source: "mirtande.conf (appdata)", path: "/x", revision: "r" };
    let release!: (v: unknown) => void;
    let answered = 0;
    const calls = fakeBridge(() => (answered++ === 0 ? new Promise((r) => (release = r)) : Promise.resolve(payload)));
    const a = fetchExternalConfig();
    const b = fetchExternalConfig();
    expect(a).toBe(b);
    release(payload);
    const [ra, rb] = await Promise.all([a, b]);
    expect(ra).toBe(rb);
    expect(calls()).toBe(1);
    await fetchExternalConfig();
    expect(calls()).toBe(2);
  });

  it.each([[{ content: 3 }], ["texto"], [[]]])("refuses the answer %j", async (answer) => {
    fakeBridge(async () => answer);
    const err = await loadFailure();
    expect(err.message).toBe(LOAD_FAILURE_MESSAGE);
    expect((err.cause as Error).message).toBe("Resposta de configuração inválida.");
  });
});

describe("outside the station window", () => {
  let server: Server;
  const g = globalThis as unknown as { location?: URL };
  let body: { status: number; text: string } = { status: 404, text: "" };

  async function serve(): Promise<string> {
    server = createServer((req, res) => {
      res.writeHead(req.url === "/mirtande.conf" ? body.status : 404, { "content-type": "text/plain" });
      res.end(body.text);
    });
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
    return `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  }

  afterEach(async () => {
    delete g.location;
    await new Promise((r) => server.close(r));
  });

  it.each<[string, { status: number; text: string }, Partial<ConfigResult>]>([
    ["a served file", { status: 200, text: "tema=revista" }, { source: "mirtande.conf (custom)", isOverridden: true }],
    ["an index page instead of the file", { status: 200, text: "<!DOCTYPE html><html>" }, { source: "default" }],
    ["no file", { status: 404, text: "tema=revista" }, { source: "default", isOverridden: false }],
  ])("%s", async (_name, answer, expected) => {
    const origin = await serve();
    g.location = new URL(`${origin}/index.html`);
    body = answer;
    const result = await fetchExternalConfig();
    expect(result).toMatchObject(expected);
    if (expected.source === "mirtande.conf (custom)") expect(result.sourcePath).toBe(`${origin}/mirtande.conf`);
  });
});
