// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { initialViewerState, viewerReducer, type ViewerAction, type ViewerState } from "./viewerReducer";
import { MarcaDagua, watermarkLayout } from "./MarcaDagua";
import { VisualizadorProva, type Disponibilidade } from "./VisualizadorProva";
import type { OpenDocument, RenderedPage } from "../../services/documents/openDocument";

afterEach(cleanup);

function run(state: ViewerState, ...actions: ViewerAction[]): ViewerState {
  return actions.reduce(viewerReducer, state);
}

describe("viewer state", () => {
  it.each<[string, ViewerState, ViewerAction[], Partial<ViewerState>]>([
    ["ampliar from 7.5 stops at 8", { ...initialViewerState(1), zoom: 7.5 }, [{ type: "ampliar" }], { zoom: 8 }],
    [
      "reduzir from 0.105 stops at 0.1",
      { ...initialViewerState(1), zoom: 0.105 },
      [{ type: "reduzir" }],
      { zoom: 0.1 },
    ],
    [
      "a zoom that is not a number gives 1",
      { ...initialViewerState(1), zoom: 2 },
      [{ type: "zoom", valor: NaN }],
      { zoom: 1 },
    ],
    [
      "rotating left from 0 gives 270",
      initialViewerState(1),
      [{ type: "girar", sentido: "esquerda" }],
      { rotacao: 270 },
    ],
    [
      "rotation resets the pan and keeps the zoom",
      { ...initialViewerState(1), zoom: 2, pan: { x: 5, y: 6 } },
      [{ type: "girar", sentido: "direita" }],
      { rotacao: 90, zoom: 2, pan: { x: 0, y: 0 } },
    ],
    [
      "another page keeps the rotation and resets zoom and pan",
      { ...initialViewerState(3), zoom: 3, pan: { x: 1, y: 1 }, rotacao: 180 },
      [{ type: "proxima" }],
      { pagina: 1, zoom: 1, pan: { x: 0, y: 0 }, rotacao: 180 },
    ],
    ["pages are clamped and truncated", initialViewerState(3), [{ type: "pagina", numero: 7.9 }], { pagina: 2 }],
    ["previous at the first page changes nothing", initialViewerState(3), [{ type: "anterior" }], { pagina: 0 }],
    ["mover adds the distances", initialViewerState(1), [{ type: "mover", dx: 3, dy: -4 }], { pan: { x: 3, y: -4 } }],
  ])("%s", (_label, start, actions, expected) => {
    expect(run(start, ...actions)).toMatchObject(expected);
  });

  it("keeps the anchored point still while zooming", () => {
    const s = run(initialViewerState(1), { type: "zoom", valor: 2, ancora: { x: 100, y: 50 } });
    // the point under the anchor was at (100 − 0) / 1; it stays at (100 − pan) / 2
    expect(s.pan).toEqual({ x: -100, y: -50 });
    expect(viewerReducer(s, { type: "zoom", valor: 2 })).toBe(s);
  });
});

describe("on-screen watermark", () => {
  it("counts rows and copies from the window and the text", () => {
    // 1280 × 800 and a 48-character text: box 1508.5 × 1599.4; step 648
    expect(watermarkLayout(1280, 800, 48)).toEqual({ passo: 648, repeticoes: 5, linhas: 20, larguraBloco: 3240 });
    expect(watermarkLayout(0, 0, 0)).toMatchObject({ passo: 107.5, repeticoes: 3, linhas: 3 });
  });

  it("changes its time at the full minute and counts again on resize", () => {
    vi.useFakeTimers();
    try {
      vi.setSystemTime(new Date(2026, 11, 13, 10, 59, 30));
      render(<MarcaDagua cpf="12345678909" sessaoId="s9" />);
      const layer = screen.getByTestId("marca-dagua");
      expect(layer.getAttribute("data-texto")).toBe("***.456.789-** · 13/12/2026 10:59 · Sessão s9");
      act(() => void vi.advanceTimersByTime(29_000));
      expect(layer.getAttribute("data-texto")).toContain("10:59");
      act(() => void vi.advanceTimersByTime(1_000));
      expect(layer.getAttribute("data-texto")).toContain("11:00");
      expect(layer.getAttribute("aria-hidden")).toBe("true");
      const before = layer.getAttribute("data-linhas");
      act(() => {
        window.innerHeight = 3000;
        window.dispatchEvent(new Event("resize"));
      });
      expect(layer.getAttribute("data-linhas")).not.toBe(before);
    } finally {
      vi.useRealTimers();
    }
  });
});

function fakeDocument(pages: number, failPage?: number): OpenDocument & { released: boolean } {
  const doc = {
    released: false,
    formatos: ["png" as const],
    totalPaginas: pages,
    get liberado() {
      return doc.released;
    },
    obterPagina: async (i: number): Promise<RenderedPage> => {
      if (i === failPage) throw new Error("falhou");
      return { url: `blob:page-${i}`, largura: 100, altura: 200 };
    },
    liberar: () => {
      doc.released = true;
    },
  };
  return doc;
}

describe("the viewer", () => {
  function mount(carregar: () => Promise<OpenDocument>, chave = "k1") {
    const states: Disponibilidade[] = [];
    const props = {
      carregar,
      cpf: "12345678909",
      sessaoId: "s1",
      filtros: { grafite: false, negativo: false },
      onAlternarFiltro: () => {},
      onDisponibilidade: (d: Disponibilidade) => states.push(d),
    };
    const view = render(<VisualizadorProva chaveDocumento={chave} {...props} />);
    return { states, view, props };
  }

  it("shows the first page, reports 'pronto' once it is displayed, and pages with PageDown", async () => {
    const doc = fakeDocument(3);
    const { states } = mount(async () => doc);
    const img = (await screen.findByTestId("imagem-documento")) as HTMLImageElement;
    Object.defineProperty(img, "naturalWidth", { value: 100 });
    Object.defineProperty(img, "naturalHeight", { value: 200 });
    fireEvent.load(img);
    expect(states.at(-1)).toBe("pronto");
    expect(screen.getByTestId("pagina-indicador").textContent).toBe("Página 1 de 3");
    fireEvent.keyDown(window, { key: "PageDown" });
    expect(screen.getByTestId("pagina-indicador").textContent).toBe("Página 2 de 3");
    // toolbar buttons never take focus
    expect(screen.getByRole("button", { name: "Ampliar zoom" }).tabIndex).toBe(-1);
  });

  it("keeps 'falhou' after a failed page until a retry, and releases the document when the key changes", async () => {
    const first = fakeDocument(2, 0);
    const second = fakeDocument(2);
    const load = vi.fn().mockResolvedValueOnce(first).mockResolvedValue(second);
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { states, view, props } = mount(load);
    expect(await screen.findByTestId("documento-invalido")).toBeTruthy();
    // the availability is reported by an effect after the commit that shows the message
    await waitFor(() => expect(states.at(-1)).toBe("falhou"));
    expect(errors).toHaveBeenCalledWith("[VisualizadorProva] página inválida:", expect.any(Error));
    fireEvent.click(screen.getByTestId("documento-tentar-novamente"));
    expect(await screen.findByTestId("imagem-documento")).toBeTruthy();
    expect(first.released).toBe(true);
    view.rerender(<VisualizadorProva chaveDocumento="k2" {...props} />);
    expect(second.released).toBe(true);
    errors.mockRestore();
  });

  it("releases a document that arrives after the viewer went away, and swallows protected shortcuts meanwhile", async () => {
    const doc = fakeDocument(1);
    let deliver!: (d: OpenDocument) => void;
    const { view } = mount(() => new Promise<OpenDocument>((resolve) => (deliver = resolve)));
    const print = new KeyboardEvent("keydown", { key: "p", ctrlKey: true, bubbles: true, cancelable: true });
    window.dispatchEvent(print);
    expect(print.defaultPrevented).toBe(true);
    view.unmount();
    await act(async () => deliver(doc));
    expect(doc.released).toBe(true);
    const after = new KeyboardEvent("keydown", { key: "p", ctrlKey: true, bubbles: true, cancelable: true });
    window.dispatchEvent(after);
    expect(after.defaultPrevented).toBe(false);
  });
});
