// The 28 "--brand-" custom properties that the style sheet reads, derived
// from the effective palette with the contrast rules of the themes.
import {
  bestTextColor,
  contrastRatio,
  mixColor,
  mutedTextColor,
  normalizeColor,
  shiftAwayFrom,
  type Palette,
  type Theme,
} from "./ThemeCatalog";
import { BRAND_COLOR_NAMES } from "./brandColorNames";

export const BRAND_PROPERTY_NAMES = [
  ...BRAND_COLOR_NAMES,
  "header-background",
  "background-image",
  "background-size",
  "header-image",
] as const;

export type BrandPropertyName = (typeof BRAND_PROPERTY_NAMES)[number];
export type BrandProperties = Record<BrandPropertyName, string>;

function cssUrl(address: string): string {
  return `url("${address.replace(/["\\]/g, (c) => `\\${c}`)}")`;
}

/** End of the classic header gradient, pushed away from the header text until it reads. */
function gradientEnd(light: string, headerText: string, textConfigured: boolean): string {
  if (textConfigured || contrastRatio(light, headerText) >= 4.5) return light;
  let end = light;
  for (let step = 1; step <= 19; step++) {
    end = shiftAwayFrom(light, headerText, step * 0.05);
    if (contrastRatio(end, headerText) >= 4.5) break;
  }
  return end;
}

/**
 * @param theme the effective theme shown (palette with the configured colours)
 * @param configured the configured `aparencia.paleta` (possibly empty)
 * @param tiled true when the theme's own pattern is the background
 */
export function brandProperties(theme: Theme, configured: Partial<Palette>, tiled: boolean): BrandProperties {
  const P = theme.paleta;
  const N = theme.name;
  const action = N === "orvane" ? P.primariaEscura : P.primaria;
  const headerBase = N === "revista" ? (configured.primariaEscura ?? P.superficie) : P.primariaEscura;
  const headerText = configured.textoCabecalho ?? bestTextColor(headerBase);
  const actionText = bestTextColor(action);
  const primaryText = bestTextColor(P.primaria);
  const accentText = bestTextColor(P.destaque);
  const actionHover = shiftAwayFrom(action, actionText, 0.25);
  const surfaceActive = mixColor(P.superficie, P.texto, 0.12);
  const veil = `${normalizeColor(P.fundo)}f0`;

  let backgroundImage = "none";
  if (theme.imagemFundo) {
    backgroundImage = (tiled ? `linear-gradient(${veil}, ${veil}), ` : "") + cssUrl(theme.imagemFundo);
  }
  const headerBackground =
    N === "classico"
      ? `linear-gradient(110deg, ${P.primariaEscura}, ${gradientEnd(P.primariaClara, headerText, configured.textoCabecalho !== undefined)})`
      : headerBase;

  return {
    primary: P.primaria,
    dark: P.primariaEscura,
    light: P.primariaClara,
    accent: P.destaque,
    background: P.fundo,
    surface: P.superficie,
    text: P.texto,
    border: P.borda,
    "header-text": headerText,
    "surface-subtle": mixColor(P.superficie, P.texto, 0.04),
    "surface-hover": mixColor(P.superficie, P.texto, 0.08),
    "surface-active": surfaceActive,
    muted: mutedTextColor(P.texto, surfaceActive),
    "on-surface-brand": contrastRatio(P.primaria, P.superficie) >= 4.5 ? P.primaria : P.texto,
    "on-surface-dark": contrastRatio(P.primariaEscura, P.superficie) >= 4.5 ? P.primariaEscura : P.texto,
    action,
    "action-text": actionText,
    "primary-text": primaryText,
    "accent-text": accentText,
    "action-icon":
      contrastRatio(P.destaque, action) >= 3 && contrastRatio(P.destaque, actionHover) >= 3 ? P.destaque : actionText,
    "action-hover": actionHover,
    "primary-hover": shiftAwayFrom(P.primaria, primaryText, 0.25),
    "primary-active": shiftAwayFrom(P.primaria, primaryText, 0.45),
    "accent-hover": shiftAwayFrom(P.destaque, accentText, 0.15),
    "header-background": headerBackground,
    "background-image": backgroundImage,
    "background-size": tiled ? "300px 300px" : "cover",
    "header-image": theme.faixaCabecalho ? cssUrl(theme.faixaCabecalho) : "none",
  };
}
