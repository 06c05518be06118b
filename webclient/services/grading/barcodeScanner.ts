// Keyboard-wedge barcode reader: a burst of at least 8 characters typed at
// most `intervaloMaxMs` apart and ended by Enter or Tab is one label read.
// Slower typing never forms a burst; keys inside elements marked
// "data-barcode-protegido" never feed it. Everything runs synchronously in
// the key handler except the capture-mode expiry timer.
//
// A page busy rendering can hear a reader's keys late, before or after the
// expiry timer has run. Key events carry the time they were typed
// (`timeStamp`): a key typed within the interval of the burst's last key
// continues the burst (the one the timer ended, too), however late the page
// hears it.
import { parseExamLabel, type ExamLabel } from "./label";

export const PROTECTED_ATTRIBUTE = "data-barcode-protegido";
export const DEFAULT_INTERVAL_MS = 50;

export interface BarcodeScannerOptions {
  ativo: boolean;
  onLeitura?: (label: ExamLabel, texto: string) => void;
  onLeituraInvalida?: (motivo: "tamanho" | "caractere", texto: string) => void;
  onRajadaExpirada?: () => void;
  intervaloMaxMs?: number;
  escopoEditavel?: Element | null;
  onInicioSequencia?: () => void;
  onBufferChange?: (buffer: string) => void;
  faseCaptura?: boolean;
  ignorarNumpad?: boolean;
}

/** The part of a key event the detector reads and acts on. */
export interface ScannerKeyEvent {
  key: string;
  code?: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  metaKey?: boolean;
  repeat?: boolean;
  target?: EventTarget | null;
  /** when the key was typed, on the event source's own clock */
  timeStamp?: number;
  preventDefault(): void;
  stopPropagation(): void;
}

const MODIFIER_KEYS = new Set(["Shift", "Control", "Alt", "AltGraph", "Meta", "OS", "CapsLock"]);
const DIGITS = /^[0-9]+$/;

function asElement(target: EventTarget | null | undefined): Element | null {
  if (!target || typeof (target as Element).closest !== "function") return null;
  return target as Element;
}

export function isProtectedTarget(target: EventTarget | null | undefined): boolean {
  return asElement(target)?.closest(`[${PROTECTED_ATTRIBUTE}]`) != null;
}

/** Inputs, text areas, selects and content-editable elements. */
export function isEditableTarget(target: EventTarget | null | undefined): boolean {
  const el = asElement(target);
  if (!el) return false;
  const tag = el.tagName;
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return true;
  return (
    (el as HTMLElement).isContentEditable === true ||
    el.closest("[contenteditable=''],[contenteditable='true']") != null
  );
}

function isNumpadDigit(e: ScannerKeyEvent): boolean {
  return /^Numpad[0-9]$/.test(e.code ?? "") && /^[0-9]$/.test(e.key);
}

function isLongDigitBurst(text: string): boolean {
  return text.length >= 8 && DIGITS.test(text);
}

export interface BurstDetector {
  handleKey(e: ScannerKeyEvent): void;
  /** Stops the timer and forgets the burst (no callback). */
  dispose(): void;
}

/**
 * The burst state machine. `options()` is read at every key so callers may
 * change callbacks freely; `now` is a monotonic clock in ms.
 */
export function createBurstDetector(
  options: () => BarcodeScannerOptions,
  now: () => number = () => performance.now(),
): BurstDetector {
  let buffer = "";
  let lastAccepted = Number.NEGATIVE_INFINITY;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let expired = false;
  // the typing time of the last accepted key, and a burst the timer ended
  let lastTyped: number | undefined;
  let timedOut = "";

  const stopTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  const drop = () => {
    stopTimer();
    if (buffer !== "") {
      buffer = "";
      options().onBufferChange?.("");
    }
  };
  const expire = () => {
    const o = options();
    if (o.faseCaptura && isLongDigitBurst(buffer)) {
      expired = true;
      o.onRajadaExpirada?.();
    }
    drop();
  };
  const suppress = (e: ScannerKeyEvent, capture: boolean) => {
    e.preventDefault();
    if (capture) e.stopPropagation();
  };

  function handleKey(e: ScannerKeyEvent): void {
    const o = options();
    const capture = o.faseCaptura === true;
    const interval = o.intervaloMaxMs ?? DEFAULT_INTERVAL_MS;
    const t = now();
    const isEnd = e.key === "Enter" || e.key === "Tab";
    const typed = typeof e.timeStamp === "number" && Number.isFinite(e.timeStamp) ? e.timeStamp : undefined;

    const resumable = timedOut;
    timedOut = "";
    if (
      resumable !== "" &&
      buffer === "" &&
      typed !== undefined &&
      lastTyped !== undefined &&
      typed - lastTyped <= interval &&
      (isEnd || /^[0-9]$/.test(e.key)) &&
      !e.ctrlKey &&
      !e.altKey &&
      !e.metaKey &&
      !e.repeat &&
      !isProtectedTarget(e.target)
    ) {
      // typed in time, heard late: the burst goes on
      buffer = resumable;
      expired = false;
      lastAccepted = t;
      o.onBufferChange?.(buffer);
    }

    if (isProtectedTarget(e.target)) {
      expire();
      expired = false;
      return;
    }
    // the same when the page hears the key before the expiry timer has run
    const typedInTime = typed !== undefined && lastTyped !== undefined && typed - lastTyped <= interval;
    if (t - lastAccepted > interval && !(typedInTime && buffer !== "")) expire();
    if (isEnd && expired) {
      expire();
      expired = false;
      suppress(e, capture);
      return;
    }
    if (isEditableTarget(e.target)) {
      const scope = o.escopoEditavel;
      const inside = scope != null && e.target instanceof Node && scope.contains(e.target);
      if (!inside) {
        expire();
        return;
      }
    }
    if (o.ignorarNumpad && isNumpadDigit(e) && !e.ctrlKey && !e.altKey && !e.metaKey && !e.repeat) {
      expire();
      expired = false;
      return;
    }
    if (e.ctrlKey || e.altKey || e.metaKey || e.repeat || MODIFIER_KEYS.has(e.key)) {
      expire();
      return;
    }

    lastAccepted = t;
    lastTyped = typed;
    if (isEnd) {
      const text = buffer;
      drop();
      const longEnough = capture ? isLongDigitBurst(text) : text.length >= 8;
      if (!longEnough) return;
      suppress(e, capture);
      const parsed = parseExamLabel(text);
      if (parsed.ok) o.onLeitura?.(parsed.identificacao, text);
      else o.onLeituraInvalida?.(parsed.motivo, text);
      return;
    }
    if (e.key.length === 1) {
      if (capture && !/^[0-9]$/.test(e.key)) {
        expire();
        return;
      }
      if (buffer === "") {
        expired = false;
        o.onInicioSequencia?.();
      }
      buffer += e.key;
      o.onBufferChange?.(buffer);
      if (capture) {
        stopTimer();
        timer = setTimeout(() => {
          timer = undefined;
          timedOut = buffer;
          expire();
        }, interval + 1);
      }
      return;
    }
    expire();
  }

  return {
    handleKey,
    dispose() {
      stopTimer();
      buffer = "";
      timedOut = "";
      expired = false;
    },
  };
}
