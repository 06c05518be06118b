// The dialog "Auditoria de sincronização": the local send queue of the
// session, newest first, with receipts and the history of attempts. Texts that
// come from the central service are shown as text, never as markup.
import { useEffect, useRef } from "react";
import type { SyncQueueStatus } from "../../services/sync/SyncEngine";
import { isContingencyId } from "../../services/sync/SyncEngine";
import type { SyncView } from "./syncTexts";

export interface AttemptRecord {
  id: string;
  avaliacao_id: string;
  iniciado_em: string;
  resultado: string;
  detalhe: string | null;
}

export interface AuditoriaSincronizacaoProps {
  status: SyncQueueStatus | null;
  attempts: AttemptRecord[];
  view: SyncView;
  readError: string | null;
  runError: string | null;
  running: boolean;
  onRetry: () => void;
  onClose: () => void;
}

const REVIEW_SUFFIX = ". CONFLITO e QUARENTENA não são reenviados; confira o erro e o histórico abaixo.";
const RELOGIN_ADVICE =
  "Após a restauração da central, faça um novo login online para retomar os envios com os mesmos identificadores.";

function Badge({ status, failed }: { status: string; failed: boolean }) {
  if (failed) return <span className="rounded bg-red-600 px-2 py-0.5 text-xs font-bold text-white">FALHA</span>;
  const colour = status === "SINCRONIZADO" ? "bg-emerald-600" : "bg-amber-500";
  return <span className={`rounded px-2 py-0.5 text-xs font-bold text-white ${colour}`}>{status}</span>;
}

export function AuditoriaSincronizacao(props: AuditoriaSincronizacaoProps) {
  const { status, attempts, view, readError, runError, running, onRetry, onClose } = props;
  const closeRef = useRef<HTMLButtonElement | null>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    closeRef.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      onCloseRef.current();
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      previous?.focus?.();
    };
  }, []);

  const evaluations = status?.avaliacoes ?? [];
  const retryDisabled = running || view.aguardando || view.bloqueado;
  const byEvaluation = new Map<string, AttemptRecord[]>();
  for (const a of attempts) {
    const list = byEvaluation.get(a.avaliacao_id) ?? [];
    list.push(a);
    byEvaluation.set(a.avaliacao_id, list);
  }

  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-slate-900/60"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label="Auditoria de sincronização"
        className="flex max-h-[90vh] w-[960px] max-w-[95vw] flex-col rounded-lg bg-white text-slate-900 shadow-xl"
      >
        <div className="flex items-start justify-between border-b border-slate-200 px-6 py-4">
          <div>
            <h2 className="text-xl font-bold">Auditoria de sincronização</h2>
            <p className="text-sm text-slate-600">Fila local e histórico de transmissão com a retaguarda ORVANE</p>
          </div>
          <button
            ref={closeRef}
            type="button"
            data-testid="btn-fechar-sync-modal"
            onClick={onClose}
            className="rounded px-3 py-1 font-semibold text-slate-700 hover:bg-slate-100 focus:outline-none focus-visible:ring-4 focus-visible:ring-sky-400"
          >
            Fechar
          </button>
        </div>
        <div className="flex-1 space-y-3 overflow-y-auto px-6 py-4">
          {view.enviaveis > 0 ? (
            <div className="flex items-center gap-3">
              <button
                type="button"
                onClick={onRetry}
                disabled={retryDisabled}
                aria-describedby={view.textoAguardando ? "sync-aguardando" : undefined}
                className="rounded bg-sky-700 px-4 py-2 font-semibold text-white disabled:opacity-50 focus:outline-none focus-visible:ring-4 focus-visible:ring-sky-300"
              >
                {running ? (
                  <>
                    <span aria-hidden="true" className="mr-1 inline-block animate-spin">
                      ⟳
                    </span>
                    Enviando...
                  </>
                ) : (
                  "Tentar envio agora"
                )}
              </button>
              <span className="text-sm">{view.resumo}</span>
            </div>
          ) : null}
          {view.textoAguardando ? (
            <p id="sync-aguardando" className="text-sm text-amber-800">
              {view.textoAguardando}
            </p>
          ) : null}
          {view.textoRevisao ? (
            <p className="text-sm text-amber-800">
              {view.textoRevisao}
              {REVIEW_SUFFIX}
            </p>
          ) : null}
          {status?.bloqueio ? (
            <div role="alert" className="rounded border border-red-300 bg-red-50 p-3 text-sm text-red-800">
              {status.bloqueio}
              {status.bloqueio.includes("sem recibo") ? <p className="mt-1">{RELOGIN_ADVICE}</p> : null}
            </div>
          ) : null}
          {readError || runError ? (
            <div role="alert" className="rounded border border-red-300 bg-red-50 p-3 text-sm text-red-800">
              {readError ?? runError}
            </div>
          ) : null}
          {!status ? (
            <p className="text-sm text-slate-600">{view.resumo}</p>
          ) : evaluations.length === 0 ? (
            <p className="text-sm text-slate-600">Nenhuma avaliação registrada na fila local.</p>
          ) : (
            <ul className="space-y-2">
              {evaluations.map((row) => {
                const failed = row.status === "ERRO" || (row.status === "PENDENTE" && !!row.ultimo_erro);
                const contingency = isContingencyId(row.id_prova_envelope);
                const state = contingency
                  ? "Retida em contingência (aguardando confirmação da central)"
                  : (row.sincronizado_em ?? row.ultimo_erro ?? "Aguardando envio");
                return (
                  <li key={row.id} className="rounded border border-slate-200 p-3 text-sm">
                    <div className="flex flex-wrap items-center gap-2">
                      <span className="font-semibold">Prova {row.id_prova_envelope || "legada"} •</span>
                      <Badge status={row.status} failed={failed} />
                      <span className="font-mono text-xs text-slate-600">{row.id}</span>
                    </div>
                    <p className="mt-1 text-slate-700">
                      Criada em {row.criado_em} • {row.tentativas} tentativas •{" "}
                      <span className={failed ? "text-red-700" : undefined}>{state}</span>
                    </p>
                    {row.recibo_json ? (
                      <p className="mt-1 break-all font-mono text-xs text-emerald-800">Recibo: {row.recibo_json}</p>
                    ) : null}
                    {(byEvaluation.get(row.id) ?? []).map((a) => (
                      <p key={a.id} className="mt-1 text-xs text-slate-600">
                        {a.iniciado_em} • <strong>{a.resultado}</strong> {a.detalhe ?? ""}
                      </p>
                    ))}
                  </li>
                );
              })}
            </ul>
          )}
        </div>
        <div className="flex justify-end border-t border-slate-200 px-6 py-3">
          <button
            type="button"
            data-testid="btn-fechar-sync-modal-footer"
            onClick={onClose}
            className="rounded bg-slate-800 px-4 py-2 font-semibold text-white focus:outline-none focus-visible:ring-4 focus-visible:ring-sky-300"
          >
            Fechar
          </button>
        </div>
      </div>
    </div>
  );
}
