import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useState,
  type ReactNode,
} from "react";
import { CONFIG_EVENT, currentConfig, type ConfigResult } from "../config/ExternalConfig";
import { BRAND_PROPERTY_NAMES, brandProperties } from "./brand";
import { checkImageDecodes, loadIdentityImage } from "./identityImage";
import { THEME_CATALOG, resolveTheme, type Logos, type Theme, type ThemeName } from "./ThemeCatalog";
import "./theme.css";

export const IMAGE_WARNING = "Imagem de identidade indisponível. Usando a identidade padrão.";

export interface ThemeContextValue {
  theme: Theme;
  /** The configuration result the images belong to. */
  imageRevision: ConfigResult | null;
  warning?: string;
  reportImageError: () => void;
}

const ThemeContext = createContext<ThemeContextValue>({
  theme: resolveTheme(),
  imageRevision: null,
  reportImageError: () => {},
});

export function useTheme(): ThemeContextValue {
  return useContext(ThemeContext);
}

interface LoadedImages {
  identity: string;
  result: ConfigResult;
  logos: Logos;
  imagemFundo?: string;
  failed: boolean;
}

async function loadImage(path: string, configPath?: string): Promise<string> {
  const dataUrl = await loadIdentityImage(path, configPath);
  await checkImageDecodes(dataUrl);
  return dataUrl;
}

export function ThemeProvider({ result, children }: { result: ConfigResult; children?: ReactNode }) {
  const name: ThemeName = result.config.tema ?? "orvane";
  const aparencia = result.config.aparencia;
  const identity = JSON.stringify([name, aparencia ?? null, result.sourcePath ?? null]);
  const catalogue = THEME_CATALOG[name] ?? THEME_CATALOG.orvane;

  const [loaded, setLoaded] = useState<LoadedImages | null>(null);
  const [displayFailure, setDisplayFailure] = useState<ConfigResult | null>(null);

  useEffect(() => {
    const wanted: Array<[keyof Logos | "imagemFundo", string]> = [];
    if (aparencia?.logos?.cabecalho) wanted.push(["cabecalho", aparencia.logos.cabecalho]);
    if (aparencia?.logos?.login) wanted.push(["login", aparencia.logos.login]);
    if (aparencia?.imagemFundo) wanted.push(["imagemFundo", aparencia.imagemFundo]);
    if (wanted.length === 0) return;
    let current = true;
    void Promise.allSettled(wanted.map(([, path]) => loadImage(path, result.sourcePath))).then((outcomes) => {
      if (!current) return;
      const next: LoadedImages = {
        identity,
        result,
        logos: { ...catalogue.logos },
        imagemFundo: catalogue.imagemFundo,
        failed: false,
      };
      outcomes.forEach((outcome, i) => {
        const [role] = wanted[i];
        if (outcome.status === "rejected") {
          next.failed = true;
        } else if (role === "imagemFundo") {
          next.imagemFundo = outcome.value;
        } else {
          next.logos[role] = outcome.value;
        }
      });
      setLoaded(next);
    });
    return () => {
      current = false;
    };
    // The identity covers the theme and the appearance; a new result reloads too.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [identity, result]);

  const images = loaded && loaded.identity === identity && loaded.result === result ? loaded : null;
  const theme = useMemo<Theme>(() => {
    const withPalette = resolveTheme(name, { paleta: aparencia?.paleta });
    return {
      ...withPalette,
      logos: images ? images.logos : { ...catalogue.logos },
      imagemFundo: images ? images.imagemFundo : catalogue.imagemFundo,
    };
  }, [name, aparencia, images, catalogue]);

  const tiled = name === "revista" && theme.imagemFundo !== undefined && theme.imagemFundo === catalogue.imagemFundo;
  const properties = useMemo(() => brandProperties(theme, aparencia?.paleta ?? {}, tiled), [theme, aparencia, tiled]);
  const propertiesKey = JSON.stringify([name, properties]);

  useLayoutEffect(() => {
    const root = document.documentElement;
    const previousTheme = root.getAttribute("data-theme");
    const previous = BRAND_PROPERTY_NAMES.map((p) => root.style.getPropertyValue(`--brand-${p}`));
    root.setAttribute("data-theme", name);
    for (const p of BRAND_PROPERTY_NAMES) root.style.setProperty(`--brand-${p}`, properties[p]);
    return () => {
      BRAND_PROPERTY_NAMES.forEach((p, i) => {
        if (previous[i]) root.style.setProperty(`--brand-${p}`, previous[i]);
        else root.style.removeProperty(`--brand-${p}`);
      });
      if (previousTheme === null) root.removeAttribute("data-theme");
      else root.setAttribute("data-theme", previousTheme);
    };
    // Re-applied whenever any value changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [propertiesKey]);

  const reportImageError = useCallback(() => setDisplayFailure(result), [result]);
  const warning = images?.failed || displayFailure === result ? IMAGE_WARNING : undefined;

  const value = useMemo<ThemeContextValue>(
    () => ({ theme, imageRevision: result, warning, reportImageError }),
    [theme, result, warning, reportImageError],
  );
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

/** The current configuration result, following every replacement. */
export function useCurrentConfigResult(): ConfigResult {
  const [result, setResult] = useState<ConfigResult>(currentConfig);
  useEffect(() => {
    const follow = () => setResult(currentConfig());
    follow();
    window.addEventListener(CONFIG_EVENT, follow);
    return () => window.removeEventListener(CONFIG_EVENT, follow);
  }, []);
  return result;
}

/** The theme of the current configuration, re-applied when it is replaced. */
export function CurrentThemeProvider({ children }: { children?: ReactNode }) {
  return <ThemeProvider result={useCurrentConfigResult()}>{children}</ThemeProvider>;
}
