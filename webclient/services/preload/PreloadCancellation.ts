// One batch pre-load at a time, cancelled as a whole at every change of
// session. Guarantees: a cancelled pre-load's handle fails its next check, its
// signal is aborted with `PreloadCancelledError`, and every check captured
// before the cancellation fails from then on.

export const PRELOAD_CANCELLED_MESSAGE = "Pré-carga cancelada pela mudança de sessão.";
export const PRELOAD_RUNNING_MESSAGE = "Já há uma pré-carga em andamento.";

export class PreloadCancelledError extends Error {
  constructor() {
    super(PRELOAD_CANCELLED_MESSAGE);
    this.name = "PreloadCancelledError";
  }
}

export interface PreloadHandle {
  /** Throws `PreloadCancelledError` once this pre-load is no longer the running one. */
  conferir(): void;
  /** Stops being the running pre-load (only if it still is). */
  liberar(): void;
  cancelada(): boolean;
  readonly signal: AbortSignal;
  aoCancelar(callback: () => void): void;
}

interface Running {
  controller: AbortController;
  callbacks: Set<() => void>;
}

let running: Running | null = null;
let generation = 0;

export function beginPreload(): PreloadHandle {
  if (running) throw new Error(PRELOAD_RUNNING_MESSAGE);
  const mine: Running = { controller: new AbortController(), callbacks: new Set() };
  running = mine;
  return {
    conferir() {
      if (running !== mine) throw new PreloadCancelledError();
    },
    liberar() {
      if (running === mine) running = null;
    },
    cancelada: () => running !== mine,
    signal: mine.controller.signal,
    aoCancelar(callback) {
      mine.callbacks.add(callback);
    },
  };
}

export function cancelAllPreloads(): void {
  generation += 1;
  const current = running;
  if (!current) return;
  running = null;
  current.controller.abort(new PreloadCancelledError());
  for (const callback of current.callbacks) {
    try {
      callback();
    } catch {
      // a callback's failure does not stop the others
    }
  }
}

/** A check that throws `PreloadCancelledError` once the generation moved on. */
export function preloadGenerationCheck(): () => void {
  const captured = generation;
  return () => {
    if (generation !== captured) throw new PreloadCancelledError();
  };
}
