// The modal frame of the emergency dialogs. It guarantees: the focus moves
// inside when it opens, stays inside while it is open (Tab wraps) and goes
// back where it was when it closes; Escape closes it; the dialog is labelled
// by its title.
import { useId, useRef, type ReactNode } from "react";
import { useDialogFocus } from "../shell/dialogFocus";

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

  const onKeyDown = useDialogFocus(dialog, () => closeRef.current());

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
