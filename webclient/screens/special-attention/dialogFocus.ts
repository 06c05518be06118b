// Keyboard focus of the special-attention dialogs: while a dialog is shown the
// focus is inside it (its first enabled field, else the element it names, else
// its first control), Tab wraps within it, Escape takes its safe way out, and
// on closing the focus returns where it was when the dialog opened.
import { useEffect, useRef, type KeyboardEvent, type RefObject } from "react";

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getAttribute("tabindex") !== "-1" && !el.hidden,
  );
}

export function useDialogFocus(
  dialog: RefObject<HTMLElement | null>,
  onEscape: () => void,
  initial?: RefObject<HTMLElement | null>,
) {
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const root = dialog.current;
    if (!root) return;
    const field = root.querySelector<HTMLElement>("input:not([disabled])");
    (field ?? initial?.current ?? focusables(root)[0] ?? root).focus();
    const keepFocus = (event: FocusEvent) => {
      const current = dialog.current;
      if (current && event.target instanceof Node && !current.contains(event.target)) {
        (focusables(current)[0] ?? current).focus();
      }
    };
    document.addEventListener("focusin", keepFocus);
    return () => {
      document.removeEventListener("focusin", keepFocus);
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
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    if (event.shiftKey && (active === first || active === root)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && active === last) {
      event.preventDefault();
      first.focus();
    }
  };
}
