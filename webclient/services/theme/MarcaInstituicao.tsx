import { useState } from "react";
import type { ConfigResult } from "../config/ExternalConfig";
import { CLASSIC_BANNER, THEME_CATALOG, type LogoRole } from "./ThemeCatalog";
import { useTheme } from "./ThemeProvider";

function KeyIcon() {
  return (
    <svg
      viewBox="0 0 24 24"
      width="28"
      height="28"
      aria-hidden="true"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
    >
      <circle cx="8" cy="15" r="4" />
      <path d="M10.8 12.2 20 3M16 7l3 3M14 9l2 2" strokeLinecap="round" />
    </svg>
  );
}

/** The brand mark of the header ("cabecalho") and of the sign-in screen ("login"). */
export function MarcaInstituicao({ role }: { role: LogoRole }) {
  const { theme, imageRevision, reportImageError } = useTheme();
  const [failed, setFailed] = useState<{ result: ConfigResult | null; sources: Set<string> }>({
    result: null,
    sources: new Set(),
  });
  const failedNow = failed.result === imageRevision ? failed.sources : new Set<string>();

  let image = theme.logos[role];
  if (image && failedNow.has(image)) image = THEME_CATALOG[theme.name].logos[role];
  if (image && failedNow.has(image)) image = undefined;

  const login = role === "login";

  if (image) {
    const banner = image === CLASSIC_BANNER;
    const shown = image;
    return (
      <span
        className={`block overflow-hidden ${login ? "mx-auto h-12 w-52" : "h-10 w-40"}`}
        data-testid={`marca-${role}`}
      >
        <img
          src={shown}
          alt={banner && theme.name === "classico" ? "Vestibular ORVANE — Pelk" : "Marca da instituição"}
          className={banner ? "block h-full w-auto max-w-none" : "block h-full w-full object-contain"}
          onError={() => {
            setFailed((prev) => {
              const sources = new Set(prev.result === imageRevision ? prev.sources : []);
              sources.add(shown);
              return { result: imageRevision, sources };
            });
            reportImageError();
          }}
        />
      </span>
    );
  }

  if (theme.name === "revista") {
    return (
      <span
        role="img"
        aria-label="ORVANE — Pelk"
        className={`revista-brand inline-flex items-baseline gap-2 text-brand-header-text ${login ? "text-4xl" : "text-2xl"}`}
        data-testid={`marca-${role}`}
      >
        <span aria-hidden="true" className="font-bold leading-none">
          ORVANE
        </span>
        <span
          aria-hidden="true"
          className={`border-l-2 border-brand-accent pl-2 font-bold uppercase tracking-[0.3em] ${login ? "text-base" : "text-xs"}`}
        >
          Pelk
        </span>
      </span>
    );
  }

  if (login) {
    return (
      <span
        className="mx-auto flex h-14 w-14 items-center justify-center rounded-2xl bg-brand-surface text-brand-accent shadow"
        data-testid="marca-login"
      >
        <KeyIcon />
      </span>
    );
  }
  return (
    <span
      className="flex h-10 w-10 items-center justify-center overflow-hidden rounded-xl bg-brand-surface text-[0.5rem] font-bold tracking-tight text-brand-on-surface-dark"
      data-testid="marca-cabecalho"
    >
      ORVANE
    </span>
  );
}

/** Status line shown while a configured identity image cannot be used. */
export function ThemeImageWarning() {
  const { warning } = useTheme();
  if (!warning) return null;
  return (
    <p
      role="status"
      data-testid="theme-image-warning"
      className="mx-4 my-2 rounded border border-brand-border bg-brand-surface px-3 py-2 text-sm text-brand-text"
    >
      {warning}
    </p>
  );
}
