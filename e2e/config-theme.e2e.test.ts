// The external configuration and the themes in the real window: a broken
// mirtande.conf stops the web client with its message, and each theme paints.
import { copyFileSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { describe, expect, it, onTestFinished } from "vitest";
import { startStation, type Station } from "./driver";

const APP_ID = "br.org.orvane.mirtande";
const STOP_TEXT =
  "Não foi possível carregar a configuração externa. Verifique mirtande.conf e as permissões de leitura; reinicie o aplicativo.";
const IMAGE_WARNING = "Imagem de identidade indisponível. Usando a identidade padrão.";
const ICON = path.resolve(__dirname, "../webclient/assets/images/icons32.png");

/** Starts an installed-mode station whose storage folder holds `files`. */
async function stationWith(files: Record<string, string | { copy: string }>): Promise<Station> {
  const configHome = mkdtempSync(path.join(tmpdir(), "mx-e2e-config-"));
  const folder = path.join(configHome, APP_ID);
  mkdirSync(folder, { recursive: true });
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(folder, name);
    mkdirSync(path.dirname(file), { recursive: true });
    if (typeof content === "string") writeFileSync(file, content);
    else copyFileSync(content.copy, file);
  }
  const station = await startStation({ configHome });
  onTestFinished(() => station.stop());
  return station;
}

const rootTheme = (station: Station) =>
  station.execute<{ theme: string | null; action: string; headerBackground: string; backgroundSize: string }>(`
    const s = document.documentElement.style;
    return {
      theme: document.documentElement.getAttribute("data-theme"),
      action: s.getPropertyValue("--brand-action"),
      headerBackground: getComputedStyle(document.querySelector(".theme-header")).backgroundImage,
      backgroundSize: s.getPropertyValue("--brand-background-size"),
    };`);

describe("configuration and themes in the window", () => {
  it("a broken mirtande.conf stops the web client with the loader's message", async () => {
    const station = await stationWith({ "mirtande.conf": "tema=revista\nlinha quebrada sem igual\n" });
    const text = await station.waitFor(() => station.text('[data-testid="config-error"]'), 20000, "the stop text");
    expect(text).toBe(STOP_TEXT);
    expect(await station.text('[data-testid="app-shell"]')).toBeNull();
    await station.screenshot("config-broken");
  });

  it.each([
    ["orvane", "#003366", "300px"],
    ["classico", "#2568cc", "linear-gradient"],
    ["revista", "#ad1457", "300px 300px"],
  ])("theme %s paints the shell", async (theme, action, marker) => {
    const station = await stationWith({ "mirtande.conf": `tema=${theme}\n` });
    await station.waitFor(() => station.text('[data-testid="app-shell"]'), 20000, "the web client");
    const applied = await station.waitFor(async () => {
      const r = await rootTheme(station);
      return r.theme === theme ? r : null;
    });
    expect(applied.action).toBe(action);
    if (theme === "classico") expect(applied.headerBackground).toContain(marker);
    if (theme === "revista") expect(applied.backgroundSize).toBe(marker);
    if (theme === "revista") {
      expect(await station.execute("return getComputedStyle(document.querySelector('h1')).fontFamily")).toContain(
        "Cabin Condensed",
      );
      const fontReady = await station.executeAsync<boolean>(
        "const done = arguments[0]; document.fonts.load('bold 16px \"Cabin Condensed\"').then((f) => done(f.length > 0), () => done(false));",
      );
      expect(fontReady).toBe(true);
    }
    await station.screenshot(`theme-${theme}`);
  });

  it("identity images are read by the native core, decoded, or replaced with the warning", async () => {
    const station = await stationWith({
      "mirtande.conf": "tema=classico\naparencia.logos.cabecalho=marcas/logo.png\naparencia.imagemFundo=quebrada.png\n",
      "marcas/logo.png": { copy: ICON },
      "quebrada.png": "isto não é uma imagem PNG",
    });
    const src = await station.waitFor(
      () =>
        station.execute<string | null>(`const img = document.querySelector('[data-testid="marca-cabecalho"] img');
        return img && img.src.startsWith("data:") ? img.src : null;`),
      20000,
      "the configured logo",
    );
    expect(src.startsWith("data:image/png;base64,iVBORw0KGgo")).toBe(true);
    expect(await station.text('[data-testid="theme-image-warning"]')).toBe(IMAGE_WARNING);
    expect(await station.invoke("load_theme_asset", { reference: "quebrada.png" })).toEqual({
      ok: false,
      error: "Conteúdo não corresponde ao tipo da imagem.",
    });
    await station.screenshot("theme-classico-identity");
  });
});
