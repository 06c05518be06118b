// Keyboard focus of the station's modal dialogs: while a dialog is shown the
// focus is inside it (its first enabled field, else the element it names, else
// its first control, else the dialog itself), Tab and Shift+Tab wrap within
// it, a focus that escapes is brought back, Escape takes the dialog's safe way
// out, and on closing the focus returns where it was when the dialog opened.
// A dialog may also hold the page still behind it while it is open.
import { useEffect, useRef, type KeyboardEvent, type RefObject } from "react";

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getAttribute("tabindex") !== "-1" && !el.hidden,
  );
}

export interface DialogFocusOptions {
  /** Focused on opening when the dialog has no enabled field. */
  initial?: RefObject<HTMLElement | null>;
  /** What counts as a field for the first focus (default: inputs). */
  fields?: string;
  /** Keeps the page behind the dialog from scrolling while it is open. */
  lockScroll?: boolean;
}

/** Places and keeps the focus in `dialog`; answers the dialog's key handler for Escape and Tab. */
export function useDialogFocus(
  dialog: RefObject<HTMLElement | null>,
  onEscape: () => void,
  options: DialogFocusOptions = {},
) {
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const root = dialog.current;
    if (!root) return;
    const field = Array.from(root.querySelectorAll<HTMLElement>(options.fields ?? "input")).find(
      (el) => !(el as HTMLInputElement).disabled,
    );
    (field ?? options.initial?.current ?? focusables(root)[0] ?? root).focus();
    const overflow = document.body.style.overflow;
    if (options.lockScroll) document.body.style.overflow = "hidden";
    const keepFocus = (event: FocusEvent) => {
      const current = dialog.current;
      if (current && event.target instanceof Node && !current.contains(event.target)) {
        (focusables(current)[0] ?? current).focus();
      }
    };
    document.addEventListener("focusin", keepFocus);
    return () => {
      document.removeEventListener("focusin", keepFocus);
      if (options.lockScroll) document.body.style.overflow = overflow;
      if (previous && previous.isConnected && typeof previous.focus === "function") previous.focus();
    };
    // focus is placed once, when the dialog opens
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (event: KeyboardEvent<HTMLElement>) => {
    const root = dialog.current;
    if (!root) return;
    if (event.key === "Escape") {
      event.preventDefault();
      escape.current();
      return;
    }
    if (event.key !== "Tab") return;
    const items = focusables(root);
    if (items.length === 0) {
      event.preventDefault();
      root.focus();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    const outside = !root.contains(active);
    if (event.shiftKey && (active === first || active === root || outside)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (active === last || outside)) {
      event.preventDefault();
      first.focus();
    }
  };
}
