// The modal frame of the emergency dialogs. It guarantees: the focus moves
// inside when it opens, stays inside while it is open (Tab wraps) and goes
// back where it was when it closes; Escape closes it; the dialog is labelled
// by its title.
import { useEffect, useId, useRef, type KeyboardEvent, type ReactNode } from "react";

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getAttribute("tabindex") !== "-1" && !el.hidden,
  );
}

export interface ModalFrameProps {
  title: string;
  subtitle?: ReactNode;
  closeLabel: string;
  closeTitle?: string;
  closeTestId?: string;
  testId?: string;
  icon?: ReactNode;
  onClose: () => void;
  children: ReactNode;
  widthClass?: string;
}

export function ModalFrame(props: ModalFrameProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const closeRef = useRef(props.onClose);
  closeRef.current = props.onClose;

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const root = dialog.current!;
    const field = root.querySelector<HTMLElement>("input:not([disabled])");
    (field ?? focusables(root)[0] ?? root).focus();
    const keepFocus = (event: FocusEvent) => {
      if (dialog.current && event.target instanceof Node && !dialog.current.contains(event.target)) {
        (focusables(dialog.current)[0] ?? dialog.current).focus();
      }
    };
    document.addEventListener("focusin", keepFocus);
    return () => {
      document.removeEventListener("focusin", keepFocus);
      if (previous && previous.isConnected && typeof previous.focus === "function") previous.focus();
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      closeRef.current();
      return;
    }
    if (event.key !== "Tab") return;
    const items = focusables(dialog.current!);
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    if (event.shiftKey && (active === first || active === dialog.current)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && active === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4">
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-testid={props.testId}
        tabIndex={-1}
        onKeyDown={onKeyDown}
        className={`animate-fade-in flex max-h-[95vh] w-full ${props.widthClass ?? "max-w-lg"} flex-col overflow-hidden rounded-xl bg-brand-surface text-brand-text shadow-2xl`}
      >
        <div className="theme-header flex items-center gap-3 px-5 py-3">
          {props.icon}
          <div className="min-w-0 flex-1">
            <h2 id={titleId} className="text-lg font-bold">
              {props.title}
            </h2>
            {props.subtitle && <p className="text-xs opacity-90">{props.subtitle}</p>}
          </div>
          <button
            type="button"
            aria-label={props.closeLabel}
            title={props.closeTitle}
            data-testid={props.closeTestId}
            className="rounded px-2 text-xl leading-none hover:bg-white/10"
            onClick={() => closeRef.current()}
          >
            ×
          </button>
        </div>
        <div className="overflow-y-auto">{props.children}</div>
      </div>
    </div>
  );
}
