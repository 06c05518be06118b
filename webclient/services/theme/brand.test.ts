import { describe, expect, it } from "vitest";
import { brandProperties } from "./brand";
import {
  THEME_CATALOG,
  bestTextColor,
  contrastRatio,
  mixColor,
  mutedTextColor,
  relativeLuminance,
  resolveTheme,
  shiftAwayFrom,
  type Aparencia,
  type ThemeName,
} from "./ThemeCatalog";

function propsOf(name: ThemeName, aparencia?: Aparencia, tiled = name === "revista" && !aparencia?.imagemFundo) {
  return brandProperties(resolveTheme(name, aparencia), aparencia?.paleta ?? {}, tiled);
}

describe("colour functions", () => {
  it("follow the WCAG definitions", () => {
    expect(relativeLuminance("#fff")).toBe(1);
    expect(relativeLuminance("#000000")).toBe(0);
    expect(contrastRatio("#ffffff", "#000")).toBe(21);
    expect(contrastRatio("#777", "#fff")).toBeCloseTo(4.48, 2);
    // #767676 reads better on black (4.69) than on white (4.54).
    expect(bestTextColor("#767676")).toBe("#000000");
    expect(bestTextColor("#003366")).toBe("#ffffff");
  });

  it("mix per channel, rounding halves up, always six lowercase digits", () => {
    expect(mixColor("#000", "#fff", 0.5)).toBe("#808080");
    expect(mixColor("#004B87", "#000000", 0)).toBe("#004b87");
    expect(shiftAwayFrom("#004b87", "#ffffff", 0.25)).toBe("#003865");
    expect(shiftAwayFrom("#808080", "#000000", 0.5)).toBe("#c0c0c0");
  });

  it("muted text is the most faded mix that still reads, else the best text colour", () => {
    const muted = mutedTextColor("#0f172a", "#e2e8f0");
    expect(contrastRatio(muted, "#e2e8f0")).toBeGreaterThanOrEqual(4.5);
    expect(muted).not.toBe("#0f172a");
    expect(mutedTextColor("#777777", "#888888")).toBe("#000000");
  });
});

describe("brand properties", () => {
  it("set all 28 properties in order", () => {
    expect(Object.keys(propsOf("orvane"))).toHaveLength(28);
  });

  it('use the dark primary for actions under "orvane" and the primary otherwise', () => {
    expect(propsOf("orvane").action).toBe("#003366");
    expect(propsOf("classico").action).toBe("#2568cc");
    expect(propsOf("revista").action).toBe("#ad1457");
  });

  it('take the header of "revista" from the surface unless a dark primary is configured', () => {
    expect(propsOf("revista")["header-background"]).toBe("#ffffff");
    expect(propsOf("revista")["header-text"]).toBe("#000000");
    const configured = propsOf("revista", { paleta: { primariaEscura: "#220011" } });
    expect(configured["header-background"]).toBe("#220011");
    expect(configured["header-text"]).toBe("#ffffff");
  });

  it("push the classic gradient end away from the header text until it reads", () => {
    expect(propsOf("classico")["header-background"]).toBe("linear-gradient(110deg, #333333, #5a7b8e)");
    const p = propsOf("classico", { paleta: { primariaClara: "#88aabb" } });
    const end = /linear-gradient\(110deg, #333333, (#[0-9a-f]{6})\)/.exec(p["header-background"])![1];
    expect(contrastRatio("#88aabb", "#ffffff")).toBeLessThan(4.5);
    expect(end).not.toBe("#88aabb");
    expect(contrastRatio(end, p["header-text"])).toBeGreaterThanOrEqual(4.5);
    // The first step that reads, not a darker one.
    expect(contrastRatio(shiftAwayFrom("#88aabb", "#ffffff", 0.05), "#ffffff")).toBeLessThan(4.5);
  });

  it("use a configured header text unchanged, even when it reads badly, and leave the gradient alone", () => {
    const p = propsOf("classico", { paleta: { textoCabecalho: "#6a8b9e" } });
    expect(p["header-text"]).toBe("#6a8b9e");
    expect(p["header-background"]).toBe("linear-gradient(110deg, #333333, #5a7b8e)");
  });

  it('tile the "revista" pattern under a veil, and cover with a configured background', () => {
    const tiled = propsOf("revista");
    expect(tiled["background-image"]).toBe(
      `linear-gradient(#f7f4f6f0, #f7f4f6f0), url("${THEME_CATALOG.revista.imagemFundo}")`,
    );
    expect(tiled["background-size"]).toBe("300px 300px");

    const covered = propsOf("revista", { imagemFundo: "data:image/png;base64,AAAA" });
    expect(covered["background-image"]).toBe('url("data:image/png;base64,AAAA")');
    expect(covered["background-size"]).toBe("cover");

    expect(propsOf("orvane")["background-image"]).toBe("none");
  });

  it("name the header strip only for the theme that has one", () => {
    expect(propsOf("classico")["header-image"]).toBe(`url("${THEME_CATALOG.classico.faixaCabecalho}")`);
    expect(propsOf("orvane")["header-image"]).toBe("none");
  });

  it("fall back to the text colour where the brand does not read on the surface", () => {
    const p = propsOf("orvane", { paleta: { primaria: "#9fd3ff", primariaEscura: "#b0c0d0" } });
    expect(p["on-surface-brand"]).toBe("#0f172a");
    expect(p["on-surface-dark"]).toBe("#0f172a");
    expect(propsOf("orvane")["on-surface-brand"]).toBe("#004b87");
  });
});
