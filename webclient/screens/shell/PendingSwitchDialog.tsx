// The question asked before a panel switch would discard unsaved input.
import { useEffect, useRef } from "react";

export function PendingSwitchDialog({ onDiscard, onStay }: { onDiscard: () => void; onStay: () => void }) {
  const stay = useRef<HTMLButtonElement>(null);
  useEffect(() => stay.current?.focus(), []);
  return (
    <div
      role="alertdialog"
      aria-modal="true"
      aria-label="Descartar edições antes de trocar de painel"
      aria-describedby="troca-painel-texto"
      className="animate-fade-in rounded-lg border-2 border-red-700 bg-brand-surface p-4 text-brand-text shadow-lg"
      onKeyDown={(event) => {
        if (event.key === "Escape") onStay();
      }}
    >
      <p id="troca-painel-texto" className="font-semibold">
        Há dados não gravados. A troca de painel descartará essas edições.
      </p>
      <div className="mt-3 flex flex-wrap gap-2">
        <button type="button" className="acao acao-perigo" onClick={onDiscard}>
          Descartar e trocar de painel
        </button>
        <button ref={stay} type="button" className="acao" onClick={onStay}>
          Continuar no painel
        </button>
      </div>
    </div>
  );
}
