// Tooltips near the window's edges drawn by the page. A title's tooltip drawn
// by the window system is centred under the pointer and may be cut at the
// screen's edge, where the station's window ends (the header's right-hand
// controls sit there). When the pointer rests on an element with a title
// whose tooltip could reach an edge, the title is held back (so the system
// draws nothing) and the page shows the same text, kept whole inside the
// window; the element is described by it meanwhile. Leaving the element, a
// click, a key, a scroll or the window losing focus give the title back.
// Elsewhere the system's own tooltip is left alone.
import { useEffect, useLayoutEffect, useRef, useState } from "react";

export const HELD_TITLE = "data-titulo-retido";
const TOOLTIP_ID = "dica-da-janela";
const SHOW_AFTER_MS = 500;
const EDGE = 4;
const OFFSET = 6;

export interface TipBox {
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * Where a tooltip of `size` goes for an element at `anchor`: centred below it,
 * above it when there is no room below, and slid sideways to stay inside the
 * window.
 */
export function placeTooltip(
  anchor: TipBox,
  size: { width: number; height: number },
  view: { width: number; height: number },
): { left: number; top: number } {
  const below = anchor.top + anchor.height + OFFSET;
  const top = below + size.height <= view.height - EDGE ? below : Math.max(EDGE, anchor.top - OFFSET - size.height);
  const centred = anchor.left + anchor.width / 2 - size.width / 2;
  const left = Math.max(EDGE, Math.min(centred, view.width - EDGE - size.width));
  return { left, top };
}

// A generous guess of the system tooltip's size: its text on one line up to
// this width, then wrapped.
const SYSTEM_CHAR_PX = 8;
const SYSTEM_MAX_WIDTH = 520;
const SYSTEM_LINE_PX = 20;

/** Whether the system's tooltip for `text` under the pointer at (x, y) could cross the window's edge. */
export function systemTooltipMayBeCut(text: string, x: number, y: number, view: { width: number; height: number }) {
  const oneLine = text.length * SYSTEM_CHAR_PX + 24;
  const width = Math.min(oneLine, SYSTEM_MAX_WIDTH);
  const height = Math.ceil(oneLine / SYSTEM_MAX_WIDTH) * SYSTEM_LINE_PX + 16;
  return x - width / 2 < 0 || x + width / 2 > view.width || y + 24 + height > view.height;
}

interface Tip {
  text: string;
  anchor: TipBox;
}

export function TooltipLayer() {
  const [tip, setTip] = useState<Tip | null>(null);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let owner: HTMLElement | null = null;
    let described = false;
    let timer: ReturnType<typeof setTimeout> | undefined;

    const release = () => {
      clearTimeout(timer);
      if (owner) {
        const held = owner.getAttribute(HELD_TITLE);
        if (held !== null) {
          // a title the page set again meanwhile wins over the held one
          if (!owner.hasAttribute("title")) owner.setAttribute("title", held);
          owner.removeAttribute(HELD_TITLE);
        }
        if (described) owner.removeAttribute("aria-describedby");
      }
      owner = null;
      described = false;
      setTip(null);
    };

    const over = (event: MouseEvent) => {
      const target = event.target instanceof Element ? event.target.closest<HTMLElement>("[title]") : null;
      if (target && target === owner) return;
      if (!target && owner?.contains(event.target as Node)) return;
      release();
      const text = target?.getAttribute("title")?.trim();
      if (!target || !text) return;
      const view = { width: window.innerWidth, height: window.innerHeight };
      if (!systemTooltipMayBeCut(text, event.clientX, event.clientY, view)) return;
      owner = target;
      target.setAttribute(HELD_TITLE, target.getAttribute("title")!);
      target.removeAttribute("title");
      if (!target.hasAttribute("aria-describedby")) {
        target.setAttribute("aria-describedby", TOOLTIP_ID);
        described = true;
      }
      timer = setTimeout(() => {
        if (owner !== target || !target.isConnected) return;
        const r = target.getBoundingClientRect();
        setTip({ text, anchor: { left: r.left, top: r.top, width: r.width, height: r.height } });
      }, SHOW_AFTER_MS);
    };

    const out = (event: MouseEvent) => {
      if (!owner) return;
      const next = event.relatedTarget;
      if (next instanceof Node && owner.contains(next)) return;
      release();
    };

    document.addEventListener("mouseover", over);
    document.addEventListener("mouseout", out);
    document.addEventListener("mousedown", release, true);
    document.addEventListener("keydown", release, true);
    window.addEventListener("scroll", release, true);
    window.addEventListener("blur", release);
    return () => {
      release();
      document.removeEventListener("mouseover", over);
      document.removeEventListener("mouseout", out);
      document.removeEventListener("mousedown", release, true);
      document.removeEventListener("keydown", release, true);
      window.removeEventListener("scroll", release, true);
      window.removeEventListener("blur", release);
    };
  }, []);

  // measured once drawn (hidden), then placed
  useLayoutEffect(() => {
    if (!tip || !box.current) {
      setPosition(null);
      return;
    }
    const r = box.current.getBoundingClientRect();
    setPosition(
      placeTooltip(
        tip.anchor,
        { width: r.width, height: r.height },
        { width: window.innerWidth, height: window.innerHeight },
      ),
    );
  }, [tip]);

  if (!tip) return null;
  return (
    <div
      ref={box}
      id={TOOLTIP_ID}
      role="tooltip"
      data-testid="dica-janela"
      style={{ left: position?.left ?? 0, top: position?.top ?? 0, visibility: position ? "visible" : "hidden" }}
      className="pointer-events-none fixed z-[2147483647] max-w-[20rem] whitespace-pre-line break-words rounded bg-slate-900 px-2 py-1 text-xs text-white shadow-lg"
    >
      {tip.text}
    </div>
  );
}
