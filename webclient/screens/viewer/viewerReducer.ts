// The viewer's state: zoom within [0.1, 8] about an anchor (the anchored point
// stays still), pan, rotation in quarter turns and the current page. Zoom steps
// are multiplicative; a page change resets zoom and pan but keeps the rotation.

export interface Point {
  x: number;
  y: number;
}

export interface ViewerState {
  zoom: number;
  pan: Point;
  rotacao: 0 | 90 | 180 | 270;
  pagina: number;
  totalPaginas: number;
}

export type ViewerAction =
  | { type: "zoom"; valor: number; ancora?: Point }
  | { type: "ampliar"; ancora?: Point }
  | { type: "reduzir"; ancora?: Point }
  | { type: "ajustar" }
  | { type: "mover"; dx: number; dy: number }
  | { type: "girar"; sentido: "esquerda" | "direita" }
  | { type: "pagina"; numero: number }
  | { type: "proxima" }
  | { type: "anterior" }
  | { type: "reiniciar"; totalPaginas: number };

export const MIN_ZOOM = 0.1;
export const MAX_ZOOM = 8;
export const ZOOM_STEP = 1.1;

export function initialViewerState(totalPaginas = 1): ViewerState {
  return {
    zoom: 1,
    pan: { x: 0, y: 0 },
    rotacao: 0,
    pagina: 0,
    totalPaginas: Math.max(1, Math.trunc(totalPaginas) || 1),
  };
}

function zoomTo(state: ViewerState, value: number, anchor: Point = { x: 0, y: 0 }): ViewerState {
  const v = Number.isFinite(value) ? Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, value)) : 1;
  if (v === state.zoom) return state;
  const ratio = v / state.zoom;
  return {
    ...state,
    zoom: v,
    pan: { x: anchor.x - ratio * (anchor.x - state.pan.x), y: anchor.y - ratio * (anchor.y - state.pan.y) },
  };
}

function goToPage(state: ViewerState, n: number): ViewerState {
  const page = Math.min(state.totalPaginas - 1, Math.max(0, Math.trunc(Number.isFinite(n) ? n : 0)));
  if (page === state.pagina) return state;
  return { ...state, pagina: page, zoom: 1, pan: { x: 0, y: 0 } };
}

export function viewerReducer(state: ViewerState, action: ViewerAction): ViewerState {
  switch (action.type) {
    case "zoom":
      return zoomTo(state, action.valor, action.ancora);
    case "ampliar":
      return zoomTo(state, state.zoom * ZOOM_STEP, action.ancora);
    case "reduzir":
      return zoomTo(state, state.zoom / ZOOM_STEP, action.ancora);
    case "ajustar":
      if (state.zoom === 1 && state.pan.x === 0 && state.pan.y === 0) return state;
      return { ...state, zoom: 1, pan: { x: 0, y: 0 } };
    case "mover":
      if (action.dx === 0 && action.dy === 0) return state;
      return { ...state, pan: { x: state.pan.x + action.dx, y: state.pan.y + action.dy } };
    case "girar": {
      const delta = action.sentido === "direita" ? 90 : -90;
      const rotacao = ((((state.rotacao + delta) % 360) + 360) % 360) as ViewerState["rotacao"];
      return { ...state, rotacao, pan: { x: 0, y: 0 } };
    }
    case "pagina":
      return goToPage(state, action.numero);
    case "proxima":
      return goToPage(state, state.pagina + 1);
    case "anterior":
      return goToPage(state, state.pagina - 1);
    case "reiniciar":
      return initialViewerState(action.totalPaginas);
  }
}
