// The HTTP bridge in the real window: requests leave only for the allowed
// origins, redirections out of them fail, and the central service answers.
import { createServer, type Server } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startStation, type Station } from "./driver";
import { SimScope } from "../tools/central-simulator/control";

interface PageAnswer {
  ok: boolean;
  status?: number;
  date?: string | null;
  body?: string;
  error?: string;
}

/** One request made by the page through the bridge's commands, as the web client's transport makes it. */
function pageFetch(station: Station, url: string, maxRedirections: number | null = null): Promise<PageAnswer> {
  return station.executeAsync<PageAnswer>(
    `const done = arguments[arguments.length - 1];
     const call = (cmd, args) => window.__MIRTANDEX_INTERNALS__.invoke(cmd, args);
     (async () => {
       const { rid } = await call("plugin:http|fetch", { method: "GET", url: arguments[0], headers: [["Accept", "application/json"]],
         body: null, maxRedirections: arguments[1], connectTimeoutMs: null });
       const sent = await call("plugin:http|fetch_send", { rid });
       let body = "";
       for (;;) {
         const chunk = await call("plugin:http|fetch_read_body", { rid: sent.rid });
         body += atob(chunk.data);
         if (chunk.done) break;
       }
       const date = (sent.headers.find(([n]) => n.toLowerCase() === "date") || [null, null])[1];
       return { ok: true, status: sent.status, date, body };
     })().then(done, (error) => done({ ok: false, error: String(error) }));`,
    url,
    maxRedirections,
  );
}

describe("the HTTP bridge in the station window", () => {
  let station: Station;
  let trap: Server;
  let trapPort = 0;
  let trapConnections = 0;

  beforeAll(async () => {
    trap = createServer((socket) => {
      trapConnections += 1;
      socket.destroy();
    });
    await new Promise<void>((r) => trap.listen(0, "127.0.0.1", r));
    trapPort = (trap.address() as { port: number }).port;
    station = await startStation();
    await station.waitFor(
      () => station.execute<boolean>("return !!window.__MIRTANDEX_INTERNALS__"),
      20000,
      "the bridge",
    );
  });

  afterAll(async () => {
    await station?.stop();
    trap?.close();
  });

  it("refuses an origin outside the list with the bridge's text, without connecting", async () => {
    const sim = new SimScope();
    for (const url of [`https://127.0.0.1:${trapPort}/api/health`, `http://127.0.0.1:${trapPort}/api/health`]) {
      expect(await pageFetch(station, url)).toEqual({
        ok: false,
        error: `url not allowed on the configured scope: ${url}`,
      });
    }
    const plain = `http://127.0.0.1:47443/s/${sim.name}/api/health`;
    expect(await pageFetch(station, plain)).toEqual({
      ok: false,
      error: `url not allowed on the configured scope: ${plain}`,
    });
    expect(trapConnections).toBe(0);
    expect(await sim.log()).toEqual([]);
  });

  it("fails a redirection to an origin outside the list", async () => {
    const sim = new SimScope();
    const outside = `https://127.0.0.1:${trapPort}/desvio`;
    await sim.addRules({ path: "/health", redirectTo: outside, status: 302 });
    expect(await pageFetch(station, `${sim.baseUrl()}/health`)).toEqual({
      ok: false,
      error: `url not allowed on the configured scope: ${outside}`,
    });
    expect(trapConnections).toBe(0);
    const manual = await pageFetch(station, `${sim.baseUrl()}/health`, 0);
    expect(manual).toMatchObject({ ok: true, status: 302 });
  });

  it("reaches the central service's health check over verified HTTPS with its Date header", async () => {
    const sim = new SimScope();
    const answer = await pageFetch(station, `${sim.baseUrl()}/health`);
    expect(answer).toMatchObject({ ok: true, status: 200 });
    expect(JSON.parse(answer.body!)).toMatchObject({ status: "ok" });
    expect(Math.abs(Date.parse(answer.date!) - Date.now())).toBeLessThan(60_000);
    const log = await sim.log();
    expect(log.map((e) => `${e.method} ${e.route}`)).toEqual(["GET /health"]);
  });
});
