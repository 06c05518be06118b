// Timing of the batch pre-load in the real window of the test build, run by
// hand under a display (Xvfb is enough):
//
//   MIRTANDEX_BIN=build/main/mirtandex xvfb-run -a -s "-screen 0 1400x900x24" npx vite-node bench/preload-bench.ts
//
// (MX_BENCH_ENVELOPES and MX_BENCH_PER_ENVELOPE change the batch's size.)
//
// A synthetic batch of 200 online exams (10 envelopes of 20), each scanned as
// a four-page A4 PDF of greyscale JPEG at 200 dpi. The station's pre-load
// (payloads, documents, every page rendered at scale 2.5 with the watermark,
// enciphered and committed per envelope) is set beside, in the same run, a
// baseline that fetches the same payloads and documents with one keep-alive
// curl process and rasterises every page with `pdftoppm -r 180 -png` (180 dpi
// is scale 2.5). Also: the split of the station's time (downloads alone and
// rendering alone, timed in the page) and the web process's peak memory.
// Needs Debian's poppler-utils (pdftoppm) and curl.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { startStation } from "../e2e/driver";
import { CERTS_DIR, SimScope, nodeRequest } from "../tools/central-simulator/control";

const ANA = { cpf: "52998224725", senha: "corretor123" };
const ENVELOPES = Number(process.env.MX_BENCH_ENVELOPES ?? 10);
const PER_ENVELOPE = Number(process.env.MX_BENCH_PER_ENVELOPE ?? 20);

function webProcessPeakKiB(): number {
  let peak = 0;
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8");
      if (!cmd.includes("WebKitWebProcess")) continue;
      const hwm = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
      if (hwm) peak = Math.max(peak, Number(hwm[1]));
    } catch {
      // the process ended meanwhile
    }
  }
  return peak;
}

async function main() {
  const sim = new SimScope();
  const ids = await sim.syntheticBatch({
    usuarioId: "usr-101",
    modalidade: "online",
    envelopes: ENVELOPES,
    porEnvelope: PER_ENVELOPE,
  });
  const station = await startStation();
  try {
    await station.waitFor(
      () => station.execute<boolean>("const t = window.__MIRTANDEX_TEST__ || {}; return !!(t.preload && t.viewer)"),
      30000,
      "the page handle",
    );
    const signIn = await station.executeAsync<{ ok: boolean; error?: string }>(
      `const done = arguments[arguments.length - 1];
       const t = window.__MIRTANDEX_TEST__;
       (async () => {
         await t.authService.updateConfig({ baseUrlServidor: arguments[0] });
         await t.authService.login({ cpf: arguments[1], senha: arguments[2] });
         return { ok: true };
       })().then(done, (e) => done({ ok: false, error: String(e) }));`,
      sim.baseUrl(),
      ANA.cpf,
      ANA.senha,
    );
    if (!signIn.ok) throw new Error(signIn.error);

    // Long runs are started in the page and polled: one WebDriver script may take 30 s at most.
    const inPage = async <T>(what: string, body: string, ...args: unknown[]): Promise<T> => {
      await station.execute(
        `window.__bench = { done: false };
         (async () => { ${body} })(...arguments).then(
           (value) => { window.__bench = { done: true, value }; },
           (e) => { window.__bench = { done: true, error: String(e) }; });`,
        ...args,
      );
      const result = await station.waitFor(
        () =>
          station.execute<{ done: boolean; value?: T; error?: string } | null>(
            "return window.__bench.done ? window.__bench : null",
          ),
        3_600_000,
        what,
      );
      if (result.error) throw new Error(result.error);
      return result.value as T;
    };

    // The station's pre-load.
    const t0 = performance.now();
    const run = await inPage<{ failures: number }>(
      "the pre-load",
      `const t = window.__MIRTANDEX_TEST__;
       const db = await t.authService.getDb();
       await t.preload.preloadBatch(db, arguments[0], () => {});
       return { failures: (await t.preload.listPreloadFailures(db)).length };`,
      sim.baseUrl(),
    );
    const station_ms = performance.now() - t0;
    const peakKiB = webProcessPeakKiB();

    // The split, timed in the page: downloads alone, then rendering alone.
    const split = await inPage<{ download: number; render: number }>(
      "the split",
      `const t = window.__MIRTANDEX_TEST__;
       const db = await t.authService.getDb();
       const [s] = await db.select("SELECT token FROM sessao_usuario");
       const base = arguments[0].replace(/\\/+$/, "").replace(/\\/v1$/, "");
       const urls = arguments[1].map((id) => base + "/consultarDocumentoProva?idProvaEnvelope=" + id + "&numAvaliador=1");
       const d0 = performance.now();
       const files = [];
       for (const url of urls) files.push(await t.viewer.benchDownload(url, s.token, arguments[0]));
       const download = performance.now() - d0;
       const r0 = performance.now();
       for (const bytes of files) await t.viewer.benchRender(bytes);
       const render = performance.now() - r0;
       return { download, render };`,
      sim.baseUrl(),
      ids,
    );

    // The baseline: curl with keep-alive for payloads and documents, pdftoppm for every page.
    const token = JSON.parse(
      (
        await nodeRequest(`${sim.baseUrl()}/auth/login`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ cpf: ANA.cpf, senha: ANA.senha }),
        })
      ).body,
    ).token as string;
    const work = mkdtempSync(path.join(tmpdir(), "mx-preload-bench-"));
    // "next" starts a new set of options, the CA included; the connection is kept.
    const ca = path.join(CERTS_DIR, "ca.pem");
    const config: string[] = [];
    const request = (url: string, output: string) =>
      config.push(
        `url = "${url}"`,
        `cacert = "${ca}"`,
        `header = "Authorization: Bearer ${token}"`,
        `output = "${output}"`,
      );
    ids.forEach((id, i) => {
      if (i > 0) config.push("next");
      request(`${sim.baseUrl()}/consultarListasCorrecao?idProvaEnvelope=${id}&numAvaliador=1`, `${work}/p${id}.json`);
      config.push("next");
      request(`${sim.baseUrl()}/consultarDocumentoProva?idProvaEnvelope=${id}&numAvaliador=1`, `${work}/d${id}.pdf`);
    });
    writeFileSync(path.join(work, "curl.conf"), config.join("\n"));
    const b0 = performance.now();
    execFileSync("curl", ["-s", "-K", path.join(work, "curl.conf")]);
    const fetched = performance.now() - b0;
    for (const id of ids) {
      execFileSync("pdftoppm", ["-r", "180", "-png", path.join(work, `d${id}.pdf`), path.join(work, `r${id}`)]);
    }
    const baseline_ms = performance.now() - b0;
    rmSync(work, { recursive: true, force: true });

    const pages = ids.length * 4;
    console.log(
      `exams: ${ids.length} (${ENVELOPES} envelopes of ${PER_ENVELOPE}), pages: ${pages}, failures: ${run.failures}`,
    );
    console.log(`station pre-load: ${(station_ms / 1000).toFixed(1)} s`);
    console.log(
      `  of which, timed alone in the page: downloads ${(split.download / 1000).toFixed(1)} s, rendering ${(split.render / 1000).toFixed(1)} s, ` +
        `the rest (payloads, encipherment, commits) ≈ ${((station_ms - split.download - split.render) / 1000).toFixed(1)} s`,
    );
    console.log(
      `baseline (curl + pdftoppm -r 180): ${(baseline_ms / 1000).toFixed(1)} s (fetch ${(fetched / 1000).toFixed(1)} s)`,
    );
    console.log(`ratio: ${(station_ms / baseline_ms).toFixed(2)}`);
    console.log(`web process peak memory: ${(peakKiB / 1024).toFixed(0)} MiB`);
  } finally {
    await station.stop();
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
