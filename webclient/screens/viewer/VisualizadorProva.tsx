// The protected viewer of a scanned exam. Guarantees: a document that arrives
// after its key changed, or after the viewer went away, is released at once;
// a failed document or page keeps the availability at "falhou" until a retry;
// toolbar buttons never take keyboard focus from the grade grid; print, save
// and inspector shortcuts are swallowed while any viewer exists; no context
// menu, drag or selection; the watermark layer covers the window.
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type ReactNode } from "react";
import type { OpenDocument, RenderedPage } from "../../services/documents/openDocument";
import { filterCss, type ViewerPreferences } from "../../services/documents/viewerPreferences";
import { isDialogOpen, isEditableTarget, isProtectedShortcut } from "../../services/documents/keyGuards";
import { initialViewerState, viewerReducer, type Point } from "./viewerReducer";
import { MarcaDagua } from "./MarcaDagua";
import { IconFit } from "../shell/icons";
import "./viewer.css";

export type Disponibilidade = "carregando" | "pronto" | "falhou";

export interface VisualizadorProvaProps {
  chaveDocumento: string;
  carregar: () => Promise<OpenDocument>;
  cpf: string | null | undefined;
  sessaoId: string;
  cpfOperador?: string | null;
  filtros: ViewerPreferences["filtros"];
  onAlternarFiltro: (filtro: "grafite" | "negativo") => void;
  rotulo?: ReactNode;
  onDisponibilidade?: (disponibilidade: Disponibilidade) => void;
  /** whether the grading workspace is the visible panel (page keys work only then) */
  teclasAtivas?: boolean;
}

// Protected shortcuts are swallowed for as long as at least one viewer exists.
let viewersMounted = 0;
function swallowProtected(event: KeyboardEvent) {
  if (isProtectedShortcut(event)) {
    event.preventDefault();
    event.stopPropagation();
    event.stopImmediatePropagation();
  }
}
function holdProtection(): () => void {
  if (viewersMounted++ === 0) window.addEventListener("keydown", swallowProtected, { capture: true });
  return () => {
    if (--viewersMounted === 0) window.removeEventListener("keydown", swallowProtected, { capture: true });
  };
}

function roundScale(value: number): number {
  return Math.round(value * 1e6) / 1e6;
}

interface PageView {
  key: string;
  index: number;
  page: RenderedPage;
}

function ToolButton(props: {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  pressed?: boolean;
  title?: string;
  testId?: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      tabIndex={-1}
      aria-label={props.label}
      title={props.title ?? props.label}
      aria-pressed={props.pressed}
      data-testid={props.testId}
      disabled={props.disabled}
      onMouseDown={(e) => e.preventDefault()}
      onClick={props.onClick}
      className={`rounded px-2 py-1 text-sm font-semibold disabled:opacity-40 ${
        props.pressed ? "bg-slate-700 text-white" : "bg-white text-slate-800 hover:bg-slate-100"
      } border border-slate-300`}
    >
      {props.children}
    </button>
  );
}

export function VisualizadorProva({
  chaveDocumento,
  carregar,
  cpf,
  sessaoId,
  cpfOperador,
  filtros,
  onAlternarFiltro,
  rotulo,
  onDisponibilidade,
  teclasAtivas = true,
}: VisualizadorProvaProps) {
  const [state, dispatch] = useReducer(viewerReducer, undefined, () => initialViewerState(1));
  const [tentativa, setTentativa] = useState(0);
  const loadKey = `${chaveDocumento}#${tentativa}`;
  const [doc, setDoc] = useState<{ key: string; doc: OpenDocument } | null>(null);
  const [failedKey, setFailedKey] = useState<string | null>(null);
  const [pageView, setPageView] = useState<PageView | null>(null);
  const [shownKey, setShownKey] = useState<string | null>(null);
  const [natural, setNatural] = useState<{ w: number; h: number } | null>(null);
  const [stage, setStage] = useState<{ w: number; h: number } | null>(null);
  const stageRef = useRef<HTMLDivElement | null>(null);
  const carregarRef = useRef(carregar);
  carregarRef.current = carregar;

  const currentDoc = doc && doc.key === loadKey ? doc.doc : null;
  const failed = failedKey === loadKey;

  // Loading: one attempt per key and retry; a late result is released at once.
  useEffect(() => {
    let alive = true;
    let opened: OpenDocument | null = null;
    dispatch({ type: "reiniciar", totalPaginas: 1 });
    setPageView(null);
    setNatural(null);
    setShownKey(null);
    let pending: Promise<OpenDocument>;
    try {
      pending = Promise.resolve(carregarRef.current());
    } catch (error) {
      pending = Promise.reject(error);
    }
    pending.then(
      (result) => {
        if (!alive) {
          result.liberar();
          return;
        }
        opened = result;
        dispatch({ type: "reiniciar", totalPaginas: result.totalPaginas });
        setDoc({ key: loadKey, doc: result });
      },
      (error: unknown) => {
        if (!alive) return;
        console.error("[VisualizadorProva] documento inválido:", error);
        setFailedKey(loadKey);
      },
    );
    return () => {
      alive = false;
      opened?.liberar();
    };
  }, [loadKey]);

  // Pages: requested whenever the document or the page changes; late answers dropped.
  useEffect(() => {
    if (!currentDoc) return;
    let alive = true;
    const index = state.pagina;
    currentDoc.obterPagina(index).then(
      (page) => {
        if (!alive) return;
        setNatural(null);
        setPageView({ key: loadKey, index, page });
      },
      (error: unknown) => {
        if (!alive) return;
        console.error("[VisualizadorProva] página inválida:", error);
        setFailedKey(loadKey);
      },
    );
    return () => {
      alive = false;
    };
  }, [currentDoc, state.pagina, loadKey]);

  const shownPage = pageView && pageView.key === loadKey && pageView.index === state.pagina ? pageView.page : null;
  const pageShown = shownPage !== null && natural !== null && !failed;
  const pageShownRef = useRef(pageShown);
  pageShownRef.current = pageShown;

  const disponibilidade: Disponibilidade = failed
    ? "falhou"
    : currentDoc && shownKey === loadKey
      ? "pronto"
      : "carregando";
  const onDisponibilidadeRef = useRef(onDisponibilidade);
  onDisponibilidadeRef.current = onDisponibilidade;
  useEffect(() => {
    onDisponibilidadeRef.current?.(disponibilidade);
  }, [disponibilidade]);

  // Stage size follows its resizing.
  useLayoutEffect(() => {
    const element = stageRef.current;
    if (!element) return;
    const measure = () => {
      const rect = element.getBoundingClientRect();
      setStage(rect.width > 0 && rect.height > 0 ? { w: rect.width, h: rect.height } : null);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // Protected shortcuts, for as long as this viewer exists.
  useEffect(() => holdProtection(), []);

  // Page keys: only while the workspace is visible, no dialog is open and focus is not in a field.
  const docOpen = currentDoc !== null;
  useEffect(() => {
    if (!teclasAtivas || !docOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "PageDown" && event.key !== "PageUp") return;
      if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
      if (event.location === KeyboardEvent.DOM_KEY_LOCATION_NUMPAD) return;
      if (isDialogOpen() || isEditableTarget(event.target) || isEditableTarget(document.activeElement)) return;
      event.preventDefault();
      dispatch({ type: event.key === "PageDown" ? "proxima" : "anterior" });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [teclasAtivas, docOpen]);

  // Ctrl + wheel zooms about the pointer; the web view's own zoom is prevented.
  const anchorOf = useCallback((clientX: number, clientY: number): Point => {
    const rect = stageRef.current?.getBoundingClientRect();
    if (!rect) return { x: 0, y: 0 };
    return { x: clientX - (rect.left + rect.width / 2), y: clientY - (rect.top + rect.height / 2) };
  }, []);
  useEffect(() => {
    const element = stageRef.current;
    if (!element) return;
    const onWheel = (event: WheelEvent) => {
      if (!event.ctrlKey) return;
      event.preventDefault();
      if (!pageShownRef.current) return;
      dispatch({ type: event.deltaY < 0 ? "ampliar" : "reduzir", ancora: anchorOf(event.clientX, event.clientY) });
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, [anchorOf]);
  // Panning with the primary button.
  const drag = useRef<{ id: number; x: number; y: number } | null>(null);
  const onPointerDown = (event: React.PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0 || !pageShown) return;
    event.currentTarget.setPointerCapture?.(event.pointerId);
    drag.current = { id: event.pointerId, x: event.clientX, y: event.clientY };
  };
  const onPointerMove = (event: React.PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || d.id !== event.pointerId) return;
    const dx = event.clientX - d.x;
    const dy = event.clientY - d.y;
    drag.current = { id: d.id, x: event.clientX, y: event.clientY };
    dispatch({ type: "mover", dx, dy });
  };
  const endDrag = (event: React.PointerEvent<HTMLDivElement>) => {
    if (drag.current?.id === event.pointerId) drag.current = null;
  };

  const sideways = state.rotacao === 90 || state.rotacao === 270;
  let fit = 1;
  if (stage && natural) {
    const w = sideways ? natural.h : natural.w;
    const h = sideways ? natural.w : natural.h;
    fit = Math.min(stage.w / w, stage.h / h);
  }
  const scale = roundScale(fit * state.zoom);
  const totalPaginas = currentDoc ? currentDoc.totalPaginas : state.totalPaginas;
  const filter = filterCss(filtros);

  let content: ReactNode;
  if (failed) {
    content = (
      <div
        role="alert"
        data-testid="documento-invalido"
        className="m-auto max-w-md rounded bg-white p-6 text-center shadow"
      >
        <p className="text-lg font-bold text-red-700">Não foi possível abrir o documento</p>
        <p className="mt-2 text-slate-700">Não lance nota nesta prova: entre em contato com o suporte.</p>
        <button
          type="button"
          data-testid="documento-tentar-novamente"
          className="mt-4 rounded bg-slate-800 px-4 py-2 font-semibold text-white focus:outline-none focus-visible:ring-4 focus-visible:ring-amber-400"
          onClick={() => {
            setFailedKey(null);
            setTentativa((n) => n + 1);
          }}
        >
          Tentar carregar documento novamente
        </button>
      </div>
    );
  } else if (shownPage) {
    content = (
      <img
        data-testid="imagem-documento"
        src={shownPage.url}
        alt={`Página ${state.pagina + 1} do documento da prova`}
        draggable={false}
        onDragStart={(e) => e.preventDefault()}
        onLoad={(e) => {
          const img = e.currentTarget;
          if (img.naturalWidth > 0 && img.naturalHeight > 0) {
            setNatural({ w: shownPage.largura, h: shownPage.altura });
            setShownKey(loadKey);
          } else {
            console.error("[VisualizadorProva] página inválida:", new Error("imagem sem dimensões"));
            setFailedKey(loadKey);
          }
        }}
        onError={() => {
          console.error("[VisualizadorProva] página inválida:", new Error("a imagem da página não pôde ser exibida"));
          setFailedKey(loadKey);
        }}
        style={{
          position: "absolute",
          left: "50%",
          top: "50%",
          width: shownPage.largura,
          height: shownPage.altura,
          maxWidth: "none",
          marginLeft: -shownPage.largura / 2,
          marginTop: -shownPage.altura / 2,
          transform: `translate(${state.pan.x}px, ${state.pan.y}px) scale(${scale}) rotate(${state.rotacao}deg)`,
          visibility: natural ? "visible" : "hidden",
          filter,
          userSelect: "none",
        }}
      />
    );
  } else {
    content = (
      <div role="status" data-testid="documento-carregando" className="m-auto flex items-center gap-3 text-slate-100">
        <span className="inline-block h-6 w-6 animate-spin rounded-full border-4 border-slate-300 border-t-transparent" />
        Carregando documento...
      </div>
    );
  }

  return (
    <div
      className="visualizador-prova-protegido flex h-full min-h-0 flex-col select-none"
      onContextMenu={(e) => e.preventDefault()}
      onDragStart={(e) => e.preventDefault()}
    >
      <div className="flex flex-wrap items-center gap-2 border-b border-slate-300 bg-slate-100 px-2 py-1">
        {rotulo ? <span className="mr-2 truncate text-sm font-semibold text-slate-800">{rotulo}</span> : null}
        <div role="group" aria-label="Zoom" className="flex items-center gap-1">
          <ToolButton label="Reduzir zoom" disabled={!pageShown} onClick={() => dispatch({ type: "reduzir" })}>
            −
          </ToolButton>
          <span data-testid="zoom-indicador" className="w-14 text-center text-sm tabular-nums text-slate-800">
            {Math.round(state.zoom * 100)}%
          </span>
          <ToolButton label="Ampliar zoom" disabled={!pageShown} onClick={() => dispatch({ type: "ampliar" })}>
            +
          </ToolButton>
          <ToolButton label="Ajustar à tela" disabled={!pageShown} onClick={() => dispatch({ type: "ajustar" })}>
            <IconFit />
          </ToolButton>
        </div>
        <div role="group" aria-label="Rotação" className="flex items-center gap-1">
          <ToolButton
            label="Girar à esquerda"
            disabled={!pageShown}
            onClick={() => dispatch({ type: "girar", sentido: "esquerda" })}
          >
            ↺
          </ToolButton>
          <ToolButton
            label="Girar à direita"
            disabled={!pageShown}
            onClick={() => dispatch({ type: "girar", sentido: "direita" })}
          >
            ↻
          </ToolButton>
        </div>
        <div role="group" aria-label="Páginas" className="flex items-center gap-1">
          <ToolButton
            label="Página anterior (PageUp)"
            disabled={!currentDoc || state.pagina <= 0}
            onClick={() => dispatch({ type: "anterior" })}
          >
            ‹
          </ToolButton>
          <span data-testid="pagina-indicador" aria-live="polite" className="text-sm tabular-nums text-slate-800">
            Página {state.pagina + 1} de {totalPaginas}
          </span>
          <ToolButton
            label="Próxima página (PageDown)"
            disabled={!currentDoc || state.pagina >= totalPaginas - 1}
            onClick={() => dispatch({ type: "proxima" })}
          >
            ›
          </ToolButton>
        </div>
        <div role="group" aria-label="Filtros de legibilidade" className="ml-auto flex items-center gap-1">
          <ToolButton
            label="Grafite"
            title="Alto contraste para grafite fraco"
            testId="filtro-grafite"
            pressed={filtros.grafite}
            onClick={() => onAlternarFiltro("grafite")}
          >
            Grafite
          </ToolButton>
          <ToolButton
            label="Negativo"
            title="Modo negativo (descanso visual)"
            testId="filtro-negativo"
            pressed={filtros.negativo}
            onClick={() => onAlternarFiltro("negativo")}
          >
            Negativo
          </ToolButton>
        </div>
      </div>
      <div
        ref={stageRef}
        data-testid="palco-visualizador"
        className="relative flex min-h-0 flex-1 overflow-hidden bg-slate-600"
        style={{ touchAction: "none", cursor: pageShown ? "grab" : "default" }}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
      >
        {content}
      </div>
      <MarcaDagua cpf={cpf} sessaoId={sessaoId} cpfOperador={cpfOperador} />
    </div>
  );
}
