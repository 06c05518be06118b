// The exam's observations: grading stays locked until the grader acknowledges
// them ("Estou Ciente [C]" or the key C); afterwards they can be read again.
import { useEffect, useRef, type KeyboardEvent } from "react";

export interface ModalObservacoesProvaProps {
  observacoes: string;
  isOpen: boolean;
  /** Acknowledged already: the modal only shows them again and may be closed. */
  reabertura?: boolean;
  onConfirmarCiencia: () => void;
  onFechar: () => void;
}

const FOCUSABLE = "button:not([disabled])";

export function ModalObservacoesProva({
  observacoes,
  isOpen,
  reabertura = false,
  onConfirmarCiencia,
  onFechar,
}: ModalObservacoesProvaProps) {
  const dialog = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!isOpen) return;
    const before = document.activeElement as HTMLElement | null;
    dialog.current?.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    return () => before?.focus?.();
  }, [isOpen]);
  if (!isOpen) return null;

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      if (reabertura) onFechar();
      return;
    }
    if (e.key === "Tab") {
      const items = [...(dialog.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? [])];
      if (items.length === 0) return;
      e.preventDefault();
      const at = items.indexOf(document.activeElement as HTMLElement);
      items[e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : (at + 1) % items.length].focus();
    }
  };

  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-slate-900/50 p-4">
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-labelledby="titulo-observacoes-prova"
        data-testid="modal-observacoes-prova"
        onKeyDown={onKey}
        className="flex w-full max-w-xl flex-col gap-3 rounded-lg border-4 border-red-600 bg-white p-6 shadow-xl"
      >
        <div className="flex items-start gap-2">
          <h2 id="titulo-observacoes-prova" className="flex-1 text-xl font-bold text-red-700">
            Atenção: Observações da Prova
          </h2>
          <button
            type="button"
            data-testid="btn-fechar-observacoes"
            aria-label="Fechar observações"
            onClick={() => reabertura && onFechar()}
            className="rounded px-2 text-xl leading-none text-slate-600 hover:bg-slate-100 focus-visible:outline focus-visible:outline-2 focus-visible:outline-blue-700"
          >
            ×
          </button>
        </div>
        <p className="text-sm font-semibold text-slate-700">
          Ciência pedagógica obrigatória antes de iniciar a correção
        </p>
        <div
          data-testid="banner-observacoes-prova"
          className="whitespace-pre-line rounded bg-red-700 px-3 py-2 text-sm font-bold text-white"
        >
          {observacoes}
        </div>
        <p className="text-sm text-slate-700">
          <strong>Trava pedagógica ativa:</strong> A atribuição de notas e as teclas do teclado numérico permanecem
          bloqueadas até que você confirme a leitura das observações.
        </p>
        <button
          type="button"
          data-testid="btn-estou-ciente"
          onClick={onConfirmarCiencia}
          className="self-end rounded bg-red-700 px-4 py-2 font-semibold text-white focus-visible:outline focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-blue-700"
        >
          Estou Ciente [C]
        </button>
      </div>
    </div>
  );
}
