// The online queue's navigation: previous and next in queue order, the list
// of every exam with its envelope rank, phase and status, and the count of
// concluded exams. Alt+←/→ move as the buttons do while the grading area is
// the visible panel, unless the focus is in a field or a dialog is open.
import { useEffect, useRef } from "react";
import { isDialogOpen, isEditableTarget } from "../../services/documents";
import type { QueueEntry, QueueStatus } from "../../services/grading/OnlineQueue";

export function navigationText(e: QueueEntry): string {
  return `Envelope ${String(e.envelope_numero)} · ${e.posicaoNoEnvelope}/${e.totalNoEnvelope} · Prova ${String(
    e.id_prova_envelope,
  )} — ${e.fase} · ${e.status}`;
}

const STATUS_COLOUR: Record<QueueStatus, string> = {
  Pendente: "bg-slate-100 text-slate-800 border-slate-300",
  "Em correção": "bg-blue-100 text-blue-900 border-blue-300",
  Concluída: "bg-emerald-100 text-emerald-900 border-emerald-300",
  Rejeitada: "bg-amber-100 text-amber-900 border-amber-300",
};

export interface BarraNavegacaoProvasProps {
  fila: QueueEntry[];
  ativaId: string | null;
  onSelecionar: (id: string) => void;
  onAnterior: () => void;
  onProxima: () => void;
  /** whether the grading area is the visible panel (the keys work only then) */
  teclasAtivas?: boolean;
}

export function BarraNavegacaoProvas({
  fila,
  ativaId,
  onSelecionar,
  onAnterior,
  onProxima,
  teclasAtivas = true,
}: BarraNavegacaoProvasProps) {
  const index = ativaId === null ? -1 : fila.findIndex((e) => e.id === ativaId);
  const ativa = index >= 0 ? fila[index] : null;
  const concluidas = fila.filter((e) => e.status === "Concluída").length;
  const temAnterior = index > 0;
  const temProxima = index >= 0 && index < fila.length - 1;

  const actions = useRef({ onAnterior, onProxima, temAnterior, temProxima, teclasAtivas });
  actions.current = { onAnterior, onProxima, temAnterior, temProxima, teclasAtivas };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
      const a = actions.current;
      if (!a.teclasAtivas || isEditableTarget(e.target) || isDialogOpen()) return;
      e.preventDefault();
      e.stopPropagation();
      if (e.repeat) return;
      if (e.key === "ArrowLeft" && a.temAnterior) a.onAnterior();
      if (e.key === "ArrowRight" && a.temProxima) a.onProxima();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  return (
    <nav
      data-testid="barra-navegacao-provas"
      aria-label="Navegação entre provas"
      className="flex flex-wrap items-center gap-2 rounded-md border border-brand-border bg-brand-surface px-3 py-2"
    >
      <button
        type="button"
        className="acao"
        title="Prova anterior (Alt+←)"
        data-testid="prova-anterior"
        disabled={!temAnterior}
        onClick={onAnterior}
      >
        ← Prova anterior
      </button>
      {/* The list is as wide as its longest entry (the hidden copies below
          set the width); when the row has no room for that, it takes a row of
          its own instead of cutting the entry's end. */}
      <label className="flex max-w-full flex-1 items-center gap-2 text-sm">
        <span className="font-medium">Prova</span>
        <span className="grid flex-1">
          {fila.map((e) => (
            <span
              key={e.id}
              aria-hidden="true"
              className="invisible col-start-1 row-start-1 h-0 whitespace-nowrap border pl-2 pr-8"
            >
              {navigationText(e)}
            </span>
          ))}
          <select
            data-testid="seletor-prova"
            className="col-start-1 row-start-1 w-full min-w-0 rounded border border-brand-border bg-white px-2 py-1"
            value={ativa ? ativa.id : ""}
            onChange={(e) => {
              if (e.target.value) onSelecionar(e.target.value);
            }}
          >
            {(fila.length === 0 || !ativa) && (
              <option value="">
                {fila.length === 0 ? "Nenhuma prova online nesta sessão" : "Selecione uma prova"}
              </option>
            )}
            {fila.map((e) => (
              <option key={e.id} value={e.id}>
                {navigationText(e)}
              </option>
            ))}
          </select>
        </span>
      </label>
      {ativa && (
        <>
          <span data-testid="fase-prova-ativa" className="text-sm font-medium">
            {ativa.fase}
          </span>
          <span
            data-testid="status-prova-ativa"
            className={`rounded border px-2 py-0.5 text-xs font-semibold ${STATUS_COLOUR[ativa.status]}`}
          >
            {ativa.status}
          </span>
        </>
      )}
      <span data-testid="contagem-concluidas" className="text-sm text-brand-muted">
        {concluidas}/{fila.length} concluídas
      </span>
      <button
        type="button"
        className="acao ml-auto"
        title="Próxima prova (Alt+→)"
        data-testid="proxima-prova"
        disabled={!temProxima}
        onClick={onProxima}
      >
        Próxima prova →
      </button>
    </nav>
  );
}
