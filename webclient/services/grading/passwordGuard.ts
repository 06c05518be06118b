// Keeps barcode bursts out of password fields: digits typed into the field
// are held back briefly; up to seven arrive as typed, eight or more arriving
// less than 50 ms apart are a reader's burst and are thrown away, together
// with the Enter or Tab that ends it. Nothing of a burst ever reaches the
// field's value. A dialog may guard every digit typed anywhere in it: short
// runs then go into the field only when they began while the field could take
// them.
import { DEFAULT_INTERVAL_MS } from "./barcodeScanner";

const MIN_BURST = 8;

export interface PasswordGuardKey {
  key: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  metaKey?: boolean;
  repeat?: boolean;
  preventDefault(): void;
  stopPropagation(): void;
}

export interface PasswordGuardOptions {
  /** Puts released digits into the field at the caret, as if typed. */
  inserir: (texto: string) => void;
  /** A burst was thrown away. */
  onLeituraDescartada?: () => void;
  agora?: () => number;
  /**
   * Asked when a run of digits begins: whether the run may go into the field
   * (focus in the enabled field). Without it every short run goes in.
   */
  aceitaDigitos?: () => boolean;
}

export interface PasswordScannerGuard {
  /** Handles a key pressed in the field; true when the key was taken (held or swallowed). */
  handleKeyDown(e: PasswordGuardKey): boolean;
  /** True once right after a thrown-away burst: the next press of the validating button is ignored. */
  consumeIgnoredPress(): boolean;
  /** Releases what is held now (before the field is read). */
  flush(): void;
  /** Throws away what is held, without inserting it. */
  discard(): void;
  dispose(): void;
}

/** Inserts text into an input at its caret so that the page's handlers see it as typing. */
export function insertAsTyped(input: HTMLInputElement | HTMLTextAreaElement, text: string): void {
  const start = input.selectionStart ?? input.value.length;
  const end = input.selectionEnd ?? start;
  setValueAsTyped(input, input.value.slice(0, start) + text + input.value.slice(end));
  const caret = start + text.length;
  try {
    input.setSelectionRange(caret, caret);
  } catch {
    // inputs without a caret (none here) keep theirs
  }
}

/** Sets a field's value through the element's own setter and announces it as input. */
export function setValueAsTyped(input: HTMLInputElement | HTMLTextAreaElement, value: string): void {
  const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  const setter = Object.getOwnPropertyDescriptor(proto, "value")?.set;
  if (setter) setter.call(input, value);
  else input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

export function createPasswordScannerGuard(options: PasswordGuardOptions): PasswordScannerGuard {
  const now = options.agora ?? (() => performance.now());
  let held = "";
  let lastDigit = Number.NEGATIVE_INFINITY;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let burstThrown = false;
  let ignorePress = false;
  let accepted = true;

  const stopTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  const release = () => {
    stopTimer();
    const text = held;
    held = "";
    if (text === "") return;
    if (text.length >= MIN_BURST) {
      burstThrown = true;
      ignorePress = true;
      options.onLeituraDescartada?.();
    } else if (accepted) {
      options.inserir(text);
    }
  };
  const swallow = (e: PasswordGuardKey) => {
    e.preventDefault();
    e.stopPropagation();
  };

  return {
    handleKeyDown(e) {
      const t = now();
      const plain = !e.ctrlKey && !e.altKey && !e.metaKey;
      if (plain && !e.repeat && /^[0-9]$/.test(e.key)) {
        if (held !== "" && t - lastDigit > DEFAULT_INTERVAL_MS) release();
        if (held === "") {
          burstThrown = false;
          ignorePress = false;
          accepted = options.aceitaDigitos ? options.aceitaDigitos() : true;
        }
        e.preventDefault();
        held += e.key;
        lastDigit = t;
        stopTimer();
        timer = setTimeout(release, DEFAULT_INTERVAL_MS + 1);
        return true;
      }
      const isEnd = e.key === "Enter" || e.key === "Tab";
      if (isEnd && held.length >= MIN_BURST && t - lastDigit <= DEFAULT_INTERVAL_MS) {
        release();
        burstThrown = false;
        swallow(e);
        return true;
      }
      if (held !== "") release();
      if (isEnd && burstThrown) {
        burstThrown = false;
        swallow(e);
        return true;
      }
      return false;
    },
    consumeIgnoredPress() {
      const was = ignorePress;
      ignorePress = false;
      return was;
    },
    flush: release,
    discard() {
      stopTimer();
      held = "";
    },
    dispose() {
      stopTimer();
      held = "";
    },
  };
}
