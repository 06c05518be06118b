// The batch pre-load in the real window: Ana's batch comes onto the station
// with every document rendered once (the PDF renderer's worker included) and
// enciphered; an oversized TIFF is recorded as that exam's failure; signed in
// again offline, with the central service unreachable, the same pages show
// from the vault and no document is requested.
import { readFileSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startStation, type Station } from "./driver";
import { signInThroughPage } from "./pageSession";
import { SimScope } from "../tools/central-simulator/control";

const ANA = { cpf: "52998224725", senha: "corretor123" };
const FIXTURES = path.resolve(__dirname, "../tools/central-simulator/fixtures");

describe("the batch pre-load in the station window", () => {
  let station: Station;
  let sim: SimScope;

  beforeAll(async () => {
    sim = new SimScope();
    station = await startStation();
    await station.waitFor(
      () => station.execute<boolean>("const t = window.__MIRTANDEX_TEST__ || {}; return !!(t.viewer && t.preload)"),
      30000,
      "the page handle",
    );
  });

  afterAll(async () => {
    await station?.stop();
  });

  const signIn = () => signInThroughPage(station, sim.baseUrl(), ANA.cpf, ANA.senha);

  async function showExam(id: string) {
    await station.executeAsync(
      `const done = arguments[arguments.length - 1];
       const t = window.__MIRTANDEX_TEST__;
       (async () => {
         const db = await t.authService.getDb();
         const [s] = await db.select("SELECT id FROM sessao_usuario");
         t.viewer.mountViewer({ chave: arguments[0] + ":" + s.id, exame: { idProvaEnvelope: arguments[0], numAvaliador: 1 },
           cpf: arguments[1], sessaoId: s.id });
       })().then(() => done(null), (e) => done(String(e)));`,
      id,
      ANA.cpf,
    );
    await station.waitFor(
      () =>
        station.execute<string | null>(
          "const s = window.__MIRTANDEX_TEST__.viewer.viewerTestState.disponibilidade; return s === 'carregando' ? null : s",
        ),
      30000,
      "the exam's document",
    );
  }

  it("pre-loads the batch, records the oversized TIFF, and shows the cached two-part exam offline", async () => {
    expect(await signIn()).toMatchObject({ ok: true, offline: false });
    // Envelope 8's two-page exam gets the oversized TIFF as its second page.
    await sim.addRules({
      path: "/consultarDocumentoProva",
      query: { idProvaEnvelope: "700083", caminho: "provas/700083-p2.svg" },
      headers: { "Content-Type": "image/tiff" },
      rawBodyBase64: readFileSync(path.join(FIXTURES, "excede-10001x10000.tif")).toString("base64"),
    });
    const result = await station.executeAsync<{ messages: string[]; failures: unknown[]; error?: string }>(
      `const done = arguments[arguments.length - 1];
       const t = window.__MIRTANDEX_TEST__;
       (async () => {
         const db = await t.authService.getDb();
         const messages = [];
         await t.preload.preloadBatch(db, arguments[0], (p) => messages.push(p.mensagem));
         return { messages, failures: await t.preload.listPreloadFailures(db) };
       })().then(done, (e) => done({ messages: [], failures: [], error: String(e) }));`,
      sim.baseUrl(),
    );
    expect(result.error).toBeUndefined();
    expect(result.messages[0]).toBe("4 envelopes atribuídos.");
    expect(result.failures).toEqual([
      {
        id_prova_envelope: "700083",
        num_avaliador: 1,
        mensagem: "Não foi possível abrir o documento: TIFF excede o limite de pixels permitido",
      },
    ]);

    await showExam("700091");
    expect(await station.text('[data-testid="pagina-indicador"]')).toBe("Página 1 de 5");
    await station.screenshot("preload-cached-exam-online");
    await station.execute("window.__MIRTANDEX_TEST__.viewer.unmountViewer()");

    // Signed out, the central service unreachable: offline sign-in, the same pages from the vault.
    await station.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__MIRTANDEX_TEST__.authService.logout().then(() => done(null), (e) => done(String(e)));`,
    );
    await sim.addRules({ path: "*", dropConnection: true });
    await sim.clearLog();
    expect(await signIn()).toMatchObject({ ok: true, offline: true });
    await showExam("700091");
    expect(await station.execute("return window.__MIRTANDEX_TEST__.viewer.viewerTestState.disponibilidade")).toBe(
      "pronto",
    );
    expect(await station.text('[data-testid="pagina-indicador"]')).toBe("Página 1 de 5");
    await station.screenshot("preload-cached-exam-offline");
    expect((await sim.log()).filter((e) => e.route === "/consultarDocumentoProva")).toHaveLength(0);
  });
});
