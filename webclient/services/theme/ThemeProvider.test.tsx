// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { buildConfigResult } from "../config/ExternalConfig";
import { startStation, type TestStation } from "../config/testStation";
import { MarcaInstituicao, ThemeImageWarning } from "./MarcaInstituicao";
import { THEME_CATALOG } from "./ThemeCatalog";
import { IMAGE_WARNING, ThemeProvider, useTheme } from "./ThemeProvider";

// The web view decodes images; the test document cannot, so decoding is
// taken as successful here (the window tests exercise the real one).
vi.mock("./identityImage", async (original) => ({
  ...(await original<typeof import("./identityImage")>()),
  checkImageDecodes: vi.fn(async () => undefined),
}));

const GIF = Buffer.from("GIF89a\x01\x00\x01\x00", "latin1");
const GIF_URL = "data:image/gif;base64,R0lGODlhAQABAA==";
const root = document.documentElement;

function ThemeProbe() {
  const { theme, warning } = useTheme();
  return <pre data-testid="probe">{JSON.stringify({ logos: theme.logos, fundo: theme.imagemFundo, warning })}</pre>;
}
const probe = () => JSON.parse(screen.getByTestId("probe").textContent!);

afterEach(() => cleanup());

describe("root element", () => {
  it("gets the theme and its properties, and gets its own values back afterwards", () => {
    root.setAttribute("data-theme", "antigo");
    root.style.setProperty("--brand-primary", "red");
    const revista = buildConfigResult("tema=revista");
    const view = render(<ThemeProvider result={revista} />);
    expect(root.getAttribute("data-theme")).toBe("revista");
    expect(root.style.getPropertyValue("--brand-action")).toBe("#ad1457");
    expect(root.style.getPropertyValue("--brand-background-size")).toBe("300px 300px");

    view.rerender(<ThemeProvider result={buildConfigResult("tema=classico\naparencia.paleta.primaria=#ABC")} />);
    expect(root.getAttribute("data-theme")).toBe("classico");
    expect(root.style.getPropertyValue("--brand-primary")).toBe("#abc");

    view.unmount();
    expect(root.getAttribute("data-theme")).toBe("antigo");
    expect(root.style.getPropertyValue("--brand-primary")).toBe("red");
    expect(root.style.getPropertyValue("--brand-action")).toBe("");
    root.removeAttribute("data-theme");
    root.style.removeProperty("--brand-primary");
  });
});

describe("identity images", () => {
  let station: TestStation;
  let confPath = "";
  beforeAll(async () => {
    station = await startStation({ portable: true });
    station.write("midia/marca.gif", GIF);
    confPath = station.write("midia/mirtande.conf", "");
  });
  afterAll(() => station.stop());

  it("replace the catalogue images once loaded, and a missing one keeps the catalogue image with a warning", async () => {
    const text = "tema=classico\naparencia.logos.cabecalho=marca.gif\naparencia.logos.login=nada.gif\n";
    station.write("midia/mirtande.conf", text);
    const result = buildConfigResult(text, "mirtande.conf (portátil)", confPath);
    render(
      <ThemeProvider result={result}>
        <ThemeProbe />
        <ThemeImageWarning />
      </ThemeProvider>,
    );
    // Until the images have loaded the catalogue's own are shown.
    expect(probe().logos.cabecalho).toBe(THEME_CATALOG.classico.logos.cabecalho);
    await waitFor(() => expect(probe().logos.cabecalho).toBe(GIF_URL));
    expect(probe().logos.login).toBe(THEME_CATALOG.classico.logos.login);
    expect(probe().warning).toBe(IMAGE_WARNING);
    expect(screen.getByTestId("theme-image-warning").textContent).toBe(IMAGE_WARNING);
    expect(screen.getByRole("status").textContent).toBe(IMAGE_WARNING);
  });

  it('a configured background under "revista" covers the frame without the veil', async () => {
    const text = "tema=revista\naparencia.imagemFundo=marca.gif\n";
    station.write("midia/mirtande.conf", text);
    render(<ThemeProvider result={buildConfigResult(text, "mirtande.conf (portátil)", confPath)} />);
    await waitFor(() => expect(root.style.getPropertyValue("--brand-background-image")).toBe(`url("${GIF_URL}")`));
    expect(root.style.getPropertyValue("--brand-background-size")).toBe("cover");
  });

  it("a logo that fails to display falls back to the theme logo and raises the warning", async () => {
    const text = "tema=classico\naparencia.logos.cabecalho=marca.gif\n";
    station.write("midia/mirtande.conf", text);
    render(
      <ThemeProvider result={buildConfigResult(text, "mirtande.conf (portátil)", confPath)}>
        <MarcaInstituicao role="cabecalho" />
        <ThemeImageWarning />
      </ThemeProvider>,
    );
    await waitFor(() => expect(screen.getByRole("img").getAttribute("src")).toBe(GIF_URL));
    expect(screen.getByRole("img").getAttribute("alt")).toBe("Marca da instituição");
    expect(screen.queryByTestId("theme-image-warning")).toBeNull();

    act(() => {
      fireEvent.error(screen.getByRole("img"));
    });
    const banner = screen.getByRole("img");
    expect(banner.getAttribute("src")).toBe(THEME_CATALOG.classico.logos.cabecalho);
    expect(banner.getAttribute("alt")).toBe("Vestibular ORVANE — Pelk");
    expect(screen.getByTestId("theme-image-warning").textContent).toBe(IMAGE_WARNING);
  });
});

describe("brand mark without an image", () => {
  it.each<[string, "cabecalho" | "login", string]>([
    ["tema=revista", "cabecalho", "ORVANE — Pelk"],
    ["tema=orvane", "cabecalho", "ORVANE"],
  ])("%s, %s", (text, role, label) => {
    render(
      <ThemeProvider result={buildConfigResult(text)}>
        <MarcaInstituicao role={role} />
      </ThemeProvider>,
    );
    const mark = screen.getByTestId(`marca-${role}`);
    if (text === "tema=revista") {
      expect(mark.getAttribute("aria-label")).toBe(label);
      expect(mark.classList.contains("revista-brand")).toBe(true);
    } else {
      expect(mark.textContent).toBe(label);
    }
  });
});
