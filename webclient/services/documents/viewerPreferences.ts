// Viewer preferences of the window, in memory only and never stored: the two
// legibility filters and the viewer's share of the split screen for landscape
// and portrait windows. They survive moving from exam to exam and go back to
// their start values at every release of the documents (sign-out included).
import { useSyncExternalStore } from "react";

export interface ViewerPreferences {
  filtros: { grafite: boolean; negativo: boolean };
  proporcao: { paisagem: number; retrato: number };
}

const START: ViewerPreferences = {
  filtros: { grafite: false, negativo: false },
  proporcao: { paisagem: 55, retrato: 58 },
};

let current: ViewerPreferences = START;
const listeners = new Set<() => void>();

function publish(next: ViewerPreferences): void {
  current = next;
  for (const listener of [...listeners]) listener();
}

export function getViewerPreferences(): ViewerPreferences {
  return current;
}

export function subscribeViewerPreferences(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useViewerPreferences(): ViewerPreferences {
  return useSyncExternalStore(subscribeViewerPreferences, getViewerPreferences, getViewerPreferences);
}

export function toggleViewerFilter(filtro: "grafite" | "negativo"): void {
  publish({ ...current, filtros: { ...current.filtros, [filtro]: !current.filtros[filtro] } });
}

/** Stores a ratio rounded to one decimal within [25, 75] (55 for a value that is not a number). */
export function setSplitRatio(orientacao: "paisagem" | "retrato", percentual: number): void {
  const value = Number.isFinite(percentual) ? Math.min(75, Math.max(25, Math.round(percentual * 10) / 10)) : 55;
  if (current.proporcao[orientacao] === value) return;
  publish({ ...current, proporcao: { ...current.proporcao, [orientacao]: value } });
}

export function resetViewerPreferences(): void {
  publish(START);
}

/** The CSS filter of the page picture for the given filters. */
export function filterCss(filtros: ViewerPreferences["filtros"]): string | undefined {
  const parts: string[] = [];
  if (filtros.grafite) parts.push("grayscale(1) brightness(1.08) contrast(2.4)");
  if (filtros.negativo) parts.push("invert(1)");
  return parts.length ? parts.join(" ") : undefined;
}
