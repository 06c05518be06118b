// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { HELD_TITLE, placeTooltip, systemTooltipMayBeCut, TooltipLayer } from "./TooltipLayer";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const view = { width: 1280, height: 800 };

describe("tooltips near the window's edges", () => {
  it.each([
    // "Sair" at the header's right end: slid left to end 4 px inside the window
    [
      "at the right edge",
      { left: 1211, top: 16, width: 48, height: 36 },
      { width: 110, height: 24 },
      { left: 1166, top: 58 },
    ],
    ["at the left edge", { left: 0, top: 16, width: 20, height: 20 }, { width: 110, height: 24 }, { left: 4, top: 42 }],
    [
      "in the middle, centred below",
      { left: 600, top: 100, width: 80, height: 30 },
      { width: 100, height: 24 },
      { left: 590, top: 136 },
    ],
    [
      "at the bottom: above",
      { left: 600, top: 770, width: 80, height: 26 },
      { width: 100, height: 24 },
      { left: 590, top: 740 },
    ],
  ])("placed %s", (_case, anchor, size, expected) => {
    expect(placeTooltip(anchor, size, view)).toEqual(expected);
  });

  it.each([
    ["Encerrar sessão", 1235, 34, true],
    ["Encerrar sessão", 640, 300, false],
    ["Versão do aplicativo", 20, 40, true],
    ["Encerrar sessão", 640, 790, true],
  ] as const)("the system's tooltip of %s at (%i, %i) may be cut: %s", (text, x, y, cut) => {
    expect(systemTooltipMayBeCut(text, x, y, view)).toBe(cut);
  });

  it("holds the title back while the pointer rests near an edge and gives it back on leaving", () => {
    vi.useFakeTimers();
    render(
      <>
        <TooltipLayer />
        <button type="button" title="Encerrar sessão">
          Sair
        </button>
        <button type="button" title="No meio">
          Meio
        </button>
      </>,
    );
    const sair = screen.getByRole("button", { name: "Sair" });
    fireEvent.mouseOver(sair, { clientX: window.innerWidth - 10, clientY: 20 });
    expect(sair.hasAttribute("title")).toBe(false);
    expect(sair.getAttribute(HELD_TITLE)).toBe("Encerrar sessão");
    act(() => vi.advanceTimersByTime(600));
    expect(screen.getByRole("tooltip").textContent).toBe("Encerrar sessão");
    expect(sair.getAttribute("aria-describedby")).toBe(screen.getByRole("tooltip").id);
    fireEvent.mouseOut(sair, { relatedTarget: document.body });
    expect(screen.queryByRole("tooltip")).toBeNull();
    expect([sair.getAttribute("title"), sair.hasAttribute(HELD_TITLE), sair.hasAttribute("aria-describedby")]).toEqual([
      "Encerrar sessão",
      false,
      false,
    ]);

    // away from the edges the system's own tooltip is left alone
    const meio = screen.getByRole("button", { name: "Meio" });
    fireEvent.mouseOver(meio, { clientX: window.innerWidth / 2, clientY: 200 });
    act(() => vi.advanceTimersByTime(600));
    expect(meio.getAttribute("title")).toBe("No meio");
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});
