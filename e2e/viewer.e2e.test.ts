// The protected viewer in the real window: scanned documents of every format
// downloaded from the simulator with the session's token, rendered with the
// forensic watermark, paged, zoomed, rotated and filtered; print and inspector
// shortcuts do nothing.
import { readFileSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startStation, type Station } from "./driver";
import { signInThroughPage } from "./pageSession";
import { SimScope } from "../tools/central-simulator/control";

const ANA = { cpf: "52998224725", senha: "corretor123" };

describe("the scanned-exam viewer in the station window", () => {
  let station: Station;
  let sim: SimScope;

  beforeAll(async () => {
    sim = new SimScope();
    station = await startStation();
    await station.waitFor(
      () => station.execute<boolean>("return !!(window.__MIRTANDEX_TEST__ || {}).viewer"),
      30000,
      "the page handle",
    );
    const signedIn = await signInThroughPage(station, sim.baseUrl(), ANA.cpf, ANA.senha);
    expect(signedIn).toMatchObject({ ok: true });
  });

  afterAll(async () => {
    await station?.stop();
  });

  async function mount(chave: string, urls: string[], expected = "pronto") {
    await station.executeAsync(
      `const done = arguments[arguments.length - 1];
       const t = window.__MIRTANDEX_TEST__;
       (async () => {
         const db = await t.authService.getDb();
         const [s] = await db.select("SELECT id, token FROM sessao_usuario");
         t.viewer.mountViewer({ chave: arguments[0], urls: arguments[1], token: s.token, servidorUrl: arguments[2],
           cpf: arguments[3], sessaoId: s.id });
       })().then(() => done(null), (e) => done(String(e)));`,
      chave,
      urls,
      sim.baseUrl(),
      ANA.cpf,
    );
    await station.waitFor(
      () =>
        station.execute<string | null>(
          "return window.__MIRTANDEX_TEST__.viewer.viewerTestState.disponibilidade === arguments[0] || null",
          expected,
        ),
      30000,
      "the first page",
    );
  }

  const zoom = () => station.text('[data-testid="zoom-indicador"]');
  const page = () => station.text('[data-testid="pagina-indicador"]');
  /** One key sequence that presses each key in turn. */
  const keys = (...values: string[]) => ({
    type: "key",
    id: "kb",
    actions: values.flatMap((value) => [
      { type: "keyDown", value },
      { type: "keyUp", value },
    ]),
  });

  it("shows a TIFF and a PDF as one document of five pages, with the watermark burned in and over the window", async () => {
    const doc = (caminho: string) =>
      `${sim.baseUrl()}/consultarDocumentoProva?idProvaEnvelope=700091&numAvaliador=1&caminho=${encodeURIComponent(caminho)}`;
    await mount("700091", [doc("provas/700091.tif"), doc("provas/700091.pdf")]);
    expect(await page()).toBe("Página 1 de 5");
    const formats = await station.execute<string[]>(
      "return window.__MIRTANDEX_TEST__.viewer.viewerTestState.documento.formatos",
    );
    expect(formats).toEqual(["tiff", "pdf"]);
    const layer = await station.execute<{ texto: string; linhas: string }>(
      `const el = document.querySelector('[data-testid="marca-dagua"]');
       return { texto: el.dataset.texto, linhas: el.dataset.linhas };`,
    );
    expect(layer.texto).toMatch(/^\*\*\*\.982\.247-\*\* · \d{2}\/\d{2}\/\d{4} \d{2}:\d{2} · Sessão /);
    await station.screenshot("viewer-tiff-page-1");

    // PageDown through the TIFF into the PDF: its pages are drawn at 2.5 × their size.
    await station.actions([keys("\uE00F", "\uE00F", "\uE00F")]);
    await station.waitFor(async () => ((await page()) === "Página 4 de 5" ? true : null), 10000, "page 4");
    const size = await station.waitFor(
      () =>
        station.execute<{ w: number; h: number } | null>(
          `const img = document.querySelector('[data-testid="imagem-documento"]');
           return img && img.complete && img.naturalWidth ? { w: img.naturalWidth, h: img.naturalHeight } : null;`,
        ),
      20000,
      "the PDF page",
    );
    expect(size).toEqual({ w: 1530, h: 1980 });
    await station.screenshot("viewer-pdf-page-4");

    // Zoom in up to 800 % (never 825 %), rotate, both filters.
    for (let i = 0; i < 25; i++) await station.click('[aria-label="Ampliar zoom"]');
    expect(await zoom()).toBe("800%");
    await station.click('[aria-label="Girar à direita"]');
    await station.click('[data-testid="filtro-grafite"]');
    await station.click('[data-testid="filtro-negativo"]');
    const style = await station.execute<{ transform: string; filter: string }>(
      `const img = document.querySelector('[data-testid="imagem-documento"]');
       return { transform: img.style.transform, filter: img.style.filter };`,
    );
    expect(style.transform).toContain("rotate(90deg)");
    expect(style.filter).toBe("grayscale(1) brightness(1.08) contrast(2.4) invert(1)");
    await station.click('[aria-label="Ajustar à tela"]');
    await station.screenshot("viewer-pdf-rotated-filters");

    // Print and inspector shortcuts are swallowed while the viewer exists.
    const swallowed = await station.execute<boolean[]>(
      `return [["p", true, false], ["F12", false, false], ["I", true, true]].map(([key, ctrlKey, shiftKey]) => {
         const e = new KeyboardEvent("keydown", { key, ctrlKey, shiftKey, bubbles: true, cancelable: true });
         document.body.dispatchEvent(e);
         return e.defaultPrevented;
       });`,
    );
    expect(swallowed).toEqual([true, true, true]);
    await station.click('[data-testid="filtro-grafite"]');
    await station.click('[data-testid="filtro-negativo"]');
  });

  it("shows the failure view for a damaged PDF, and its retry", async () => {
    const damaged = readFileSync(path.resolve(__dirname, "../tools/central-simulator/fixtures/danificado.pdf"));
    await sim.addRules({
      path: "/consultarDocumentoProva",
      query: { caminho: "provas/700091.pdf" },
      headers: { "Content-Type": "application/pdf" },
      rawBodyBase64: damaged.toString("base64"),
    });
    const url = `${sim.baseUrl()}/consultarDocumentoProva?idProvaEnvelope=700091&numAvaliador=1&caminho=${encodeURIComponent("provas/700091.pdf")}`;
    await mount("danificado", [url], "falhou");
    expect(await station.text('[data-testid="documento-invalido"]')).toContain("Não foi possível abrir o documento");
    expect(await station.text('[data-testid="documento-tentar-novamente"]')).toBe(
      "Tentar carregar documento novamente",
    );
    expect(station.output()).toContain("[VisualizadorProva] documento inválido:");
    await station.screenshot("viewer-damaged-pdf");
  });

  it("renders the embedded sample page 1,488 pixels wide without the session's token", async () => {
    await mount("amostra", ["/fixture-prova.svg"]);
    const size = await station.waitFor(
      () =>
        station.execute<{ w: number; h: number } | null>(
          `const img = document.querySelector('[data-testid="imagem-documento"]');
           return img && img.complete && img.naturalWidth ? { w: img.naturalWidth, h: img.naturalHeight } : null;`,
        ),
      20000,
      "the sample page",
    );
    expect(size).toEqual({ w: 1488, h: 2046 });
    await station.screenshot("viewer-sample-page");
    const log = await sim.log();
    expect(log.some((e) => e.url.includes("fixture-"))).toBe(false);
    const documents = log.filter((e) => e.route === "/consultarDocumentoProva");
    expect(documents.length).toBeGreaterThan(0);
    expect(documents.every((e) => String(e.headers.authorization).startsWith("Bearer "))).toBe(true);
    await station.execute("window.__MIRTANDEX_TEST__.viewer.unmountViewer()");
  });
});
