// Keeps a barcode reader's burst out of the grades: a grader who scans a
// booklet while a grade grid is open sends a dozen digits and Enter faster
// than any hand types, and the grid would read them as grades and a submit.
// The reader is listened to in the capture phase, ignoring keypad digits
// (which are grades). At the first digit of every possible burst the host's
// grades, the focused element and, when focus is in a text field, that field's
// value are remembered; a complete read, a bad read or an expired burst puts
// them back (the field's value as if typed, so that its own handlers see it),
// the burst's Enter never reaches the page, and the host is told.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { setValueAsTyped } from "./passwordGuard";
import { useBarcodeScanner } from "./useBarcodeScanner";

export interface GradeBurstGuardOptions<T> {
  /** Listens while true (default). */
  ativo?: boolean;
  /** The element inside which typing into text fields still counts as the reader's. */
  escopo: Element | null;
  /** The host's grades as they are now. */
  ler: () => T;
  /** Puts the remembered grades back. */
  restaurar: (estado: T) => void;
  /** A burst was thrown away. */
  onLeituraDescartada?: () => void;
}

type TextField = HTMLInputElement | HTMLTextAreaElement;

const isTextField = (el: Element | null): el is TextField =>
  el instanceof HTMLTextAreaElement ||
  (el instanceof HTMLInputElement && el.type !== "radio" && el.type !== "checkbox");

interface Snapshot<T> {
  estado: T;
  focus: HTMLElement | null;
  field: TextField | null;
  value: string;
}

export function useGradeBurstGuard<T>(options: GradeBurstGuardOptions<T>): void {
  const latest = useRef(options);
  useLayoutEffect(() => {
    latest.current = options;
  });
  const snapshot = useRef<Snapshot<T> | null>(null);

  const take = () => {
    const active = document.activeElement as HTMLElement | null;
    const field = isTextField(active) ? active : null;
    snapshot.current = { estado: latest.current.ler(), focus: active, field, value: field?.value ?? "" };
  };
  // The snapshot stays until the next burst begins: a burst that a busy page
  // heard late may be ended by the expiry timer and then go on (the reader
  // typed it in time), and its rest is put back to the same state.
  const putBack = () => {
    const s = snapshot.current;
    if (s) {
      latest.current.restaurar(s.estado);
      if (s.field?.isConnected && s.field.value !== s.value) setValueAsTyped(s.field, s.value);
      if (s.focus?.isConnected) s.focus.focus();
    }
    latest.current.onLeituraDescartada?.();
  };

  useBarcodeScanner({
    ativo: options.ativo ?? true,
    faseCaptura: true,
    ignorarNumpad: true,
    escopoEditavel: options.escopo,
    onInicioSequencia: take,
    onLeitura: putBack,
    onLeituraInvalida: putBack,
    onRajadaExpirada: putBack,
  });
}

/**
 * Whether the host's "scan ignored" notice shows. It stays until the grader's
 * next key or click, so that it is read, and never goes by a timer: the grid
 * below it moves up only when a key (aimed at the focus) or a click (aimed
 * when the button was pressed and released) has already found its target,
 * never under a pointer on its way to a grade.
 */
export function useDiscardedScanNotice(): { visivel: boolean; mostrar: () => void } {
  const [visivel, setVisivel] = useState(false);
  useEffect(() => {
    if (!visivel) return;
    const hide = () => setVisivel(false);
    window.addEventListener("keydown", hide, true);
    window.addEventListener("click", hide, true);
    return () => {
      window.removeEventListener("keydown", hide, true);
      window.removeEventListener("click", hide, true);
    };
  }, [visivel]);
  const mostrar = useCallback(() => setVisivel(true), []);
  return { visivel, mostrar };
}
