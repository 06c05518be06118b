// The review's bar: the homologated grades with their source and remark, and
// "Manter Notas [M]" with its inline confirmation. While the confirmation is
// open, Tab cycles between its buttons and Escape cancels, taken on the
// window before any other handler; focus goes back where it was on closing.
// The host decides when keeping applies and does the keeping.
import { useEffect, useLayoutEffect, useRef } from "react";
import type { ReviewContext } from "../../services/exams/ExamCache";
import { formatGrade } from "../../services/grading/GradingScale";

export interface BarraRevisaoProps {
  contexto: ReviewContext | null;
  onManter: () => void;
  gravando: boolean;
  confirmando: boolean;
  edicaoPendente: boolean;
  onConfirmarManter: () => void;
  onCancelarManter: () => void;
  erro: string | null;
}

export const REVIEW_UNAVAILABLE =
  "Dados da revisão indisponíveis: a central não enviou as notas homologadas. Retifique pela grade.";
export const KEEP_QUESTION =
  "Deseja homologar e manter as notas da central para esta revisão? Esta ação registrará as notas oficiais e concluirá a prova.";
export const KEEP_PENDING_EDIT = " Há edições pendentes. As notas e o parecer digitados serão descartados.";

export function sourceLabel(fonte: string | null | undefined): string {
  if (fonte === "AV3") return "3ª avaliação (arbitragem)";
  if (fonte === "MEDIA") return "média da 1ª e da 2ª correção";
  return "fonte não informada";
}

/** True while the element sits in a hidden, inert or covered part of the page. */
function isCovered(el: Element | null): boolean {
  return !el || el.closest("[hidden], [inert], [aria-hidden='true']") !== null;
}

export function BarraRevisao({
  contexto,
  onManter,
  gravando,
  confirmando,
  edicaoPendente,
  onConfirmarManter,
  onCancelarManter,
  erro,
}: BarraRevisaoProps) {
  const homologadas = contexto?.homologadas ?? null;
  const numeros = homologadas
    ? Object.keys(homologadas)
        .map(Number)
        .filter(Number.isFinite)
        .sort((a, b) => a - b)
    : [];
  const temHomologadas = numeros.length > 0;
  const dialog = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const state = useRef({ gravando, onCancelarManter });
  useLayoutEffect(() => {
    state.current = { gravando, onCancelarManter };
  });

  useEffect(() => {
    if (!confirmando) return;
    const before = document.activeElement as HTMLElement | null;
    cancel.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (isCovered(dialog.current)) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopImmediatePropagation();
        if (!state.current.gravando) state.current.onCancelarManter();
        return;
      }
      if (e.key !== "Tab") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      const buttons = [...(dialog.current?.querySelectorAll<HTMLButtonElement>("button:not([disabled])") ?? [])];
      if (buttons.length === 0) return;
      const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
      const next = at < 0 ? 0 : (at + (e.shiftKey ? buttons.length - 1 : 1)) % buttons.length;
      buttons[next].focus();
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      if (before && before.isConnected) before.focus();
    };
  }, [confirmando]);

  return (
    <section
      data-testid="barra-revisao"
      aria-label="Revisão (4ª avaliação)"
      className="flex flex-col gap-2 rounded-lg border border-sky-300 bg-white p-3"
    >
      <div className="flex flex-wrap items-center gap-3">
        <h3 className="font-semibold text-slate-800">Revisão (4ª avaliação)</h3>
        <button
          type="button"
          data-testid="botao-manter-notas"
          aria-keyshortcuts="M"
          title={temHomologadas ? "Manter as notas homologadas (atalho M)" : "Sem notas homologadas para manter"}
          disabled={!temHomologadas || gravando || confirmando}
          onClick={onManter}
          className="acao acao-primaria ml-auto"
        >
          Manter Notas [M]
        </button>
      </div>
      {!temHomologadas ? (
        <p role="status" data-testid="revisao-indisponivel" className="text-sm text-amber-900">
          {REVIEW_UNAVAILABLE}
        </p>
      ) : (
        <div data-testid="notas-homologadas" className="flex flex-col gap-1 text-sm text-slate-800">
          <p>
            Notas homologadas ({sourceLabel(contexto?.fonte)}) · total{" "}
            <span data-testid="soma-homologada" className="font-semibold">
              {formatGrade(contexto?.somaHomologada ?? 0)}
            </span>
          </p>
          <ul className="flex flex-wrap gap-2">
            {numeros.map((n) => (
              <li
                key={n}
                data-testid={`homologada-questao-${n}`}
                className="rounded-full bg-sky-50 px-2 py-0.5 text-sky-900 ring-1 ring-sky-200"
              >
                Q{n}: {formatGrade(Number(homologadas?.[n]))}
              </li>
            ))}
          </ul>
        </div>
      )}
      <p data-testid="observacao-revisao" className="text-sm text-slate-700">
        Observação da revisão: {contexto?.observacao ? contexto.observacao : "Sem observação"}
      </p>
      {confirmando && (
        <div
          ref={dialog}
          role="alertdialog"
          aria-modal="true"
          aria-label="Manter as notas homologadas"
          data-testid="confirmacao-manter-notas"
          className="flex flex-col gap-2 rounded border border-amber-400 bg-amber-50 p-3 text-sm text-amber-950"
        >
          <p>
            {KEEP_QUESTION}
            {edicaoPendente ? KEEP_PENDING_EDIT : ""}
          </p>
          <div className="flex gap-2">
            <button
              type="button"
              data-testid="confirmar-manter-notas"
              disabled={gravando}
              onClick={onConfirmarManter}
              className="acao acao-primaria"
            >
              Confirmar Homologação
            </button>
            <button
              ref={cancel}
              type="button"
              data-testid="cancelar-manter-notas"
              disabled={gravando}
              onClick={onCancelarManter}
              className="acao"
            >
              Cancelar (Esc)
            </button>
          </div>
        </div>
      )}
      {erro !== null && (
        <p role="alert" data-testid="erro-manter-notas" className="text-sm text-red-700">
          Falha ao manter as notas: {erro}
        </p>
      )}
    </section>
  );
}
