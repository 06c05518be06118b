// The split screen of online grading: the scanned document beside (landscape)
// or above (portrait) the grading area, with a divider moved by pointer or
// keyboard. The ratio is the document's share in percent, always a multiple
// of 0.1 within [25, 75]; each orientation keeps its own.
import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";

export type Orientacao = "paisagem" | "retrato";

export const MIN_RATIO = 25;
export const MAX_RATIO = 75;

/** Rounded to 0.1 and held within [25, 75]. */
export function clampRatio(value: number): number {
  const rounded = Math.round(value * 10) / 10;
  return Math.min(MAX_RATIO, Math.max(MIN_RATIO, rounded));
}

/** The ratio a divider key gives, or null for a key the divider ignores. */
export function ratioForKey(ratio: number, key: string, shift: boolean): number | null {
  const step = shift ? 10 : 2;
  switch (key) {
    case "ArrowLeft":
    case "ArrowUp":
      return clampRatio(ratio - step);
    case "ArrowRight":
    case "ArrowDown":
      return clampRatio(ratio + step);
    case "Home":
      return MIN_RATIO;
    case "End":
      return MAX_RATIO;
    default:
      return null;
  }
}

function currentOrientation(): Orientacao {
  if (typeof window === "undefined") return "paisagem";
  if (typeof window.matchMedia === "function") {
    return window.matchMedia("(orientation: portrait)").matches ? "retrato" : "paisagem";
  }
  return window.innerHeight > window.innerWidth ? "retrato" : "paisagem";
}

/** "retrato" while the window is in portrait, followed on resize and media changes. */
export function useScreenOrientation(): Orientacao {
  const [orientacao, setOrientacao] = useState<Orientacao>(currentOrientation);
  useEffect(() => {
    const update = () => setOrientacao(currentOrientation());
    window.addEventListener("resize", update);
    const media = typeof window.matchMedia === "function" ? window.matchMedia("(orientation: portrait)") : null;
    media?.addEventListener?.("change", update);
    return () => {
      window.removeEventListener("resize", update);
      media?.removeEventListener?.("change", update);
    };
  }, []);
  return orientacao;
}

export interface TelaDivididaProps {
  orientacao: Orientacao;
  proporcao: number;
  onProporcao: (valor: number) => void;
  documento: ReactNode;
  grade: ReactNode;
}

export function TelaDividida({ orientacao, proporcao, onProporcao, documento, grade }: TelaDivididaProps) {
  const split = useRef<HTMLDivElement>(null);
  const dragging = useRef(false);
  const landscape = orientacao === "paisagem";

  const fromPointer = (e: PointerEvent<HTMLDivElement>) => {
    const box = split.current?.getBoundingClientRect();
    if (!box) return;
    const size = landscape ? box.width : box.height;
    if (size <= 0) return;
    const offset = landscape ? e.clientX - box.left : e.clientY - box.top;
    onProporcao(clampRatio((offset / size) * 100));
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const next = ratioForKey(proporcao, e.key, e.shiftKey);
    if (next === null) return;
    e.preventDefault();
    e.stopPropagation();
    onProporcao(next);
  };

  return (
    <div
      ref={split}
      data-testid="split-screen"
      data-orientacao={orientacao}
      className={`flex min-h-0 flex-1 ${landscape ? "flex-row" : "flex-col"}`}
    >
      <div
        data-testid="area-visualizador"
        className="min-h-0 min-w-0 overflow-hidden"
        style={{ flex: `0 0 ${proporcao}%` }}
      >
        {documento}
      </div>
      <div
        role="separator"
        tabIndex={0}
        aria-label="Divisória entre o documento e a grade"
        aria-orientation={landscape ? "vertical" : "horizontal"}
        aria-valuemin={MIN_RATIO}
        aria-valuemax={MAX_RATIO}
        aria-valuenow={proporcao}
        data-testid="divisoria"
        className={`shrink-0 bg-slate-300 hover:bg-blue-400 focus:bg-blue-500 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-600 ${
          landscape ? "w-1.5 cursor-col-resize" : "h-1.5 cursor-row-resize"
        }`}
        onKeyDown={onKeyDown}
        onPointerDown={(e) => {
          if (e.button !== 0) return;
          dragging.current = true;
          e.currentTarget.setPointerCapture?.(e.pointerId);
          e.preventDefault();
        }}
        onPointerMove={(e) => {
          if (dragging.current) fromPointer(e);
        }}
        onPointerUp={(e) => {
          if (!dragging.current) return;
          dragging.current = false;
          fromPointer(e);
          e.currentTarget.releasePointerCapture?.(e.pointerId);
        }}
        onPointerCancel={() => {
          dragging.current = false;
        }}
      />
      <div data-testid="area-grade" className="min-h-0 min-w-0 flex-1 overflow-y-auto">
        {grade}
      </div>
    </div>
  );
}
