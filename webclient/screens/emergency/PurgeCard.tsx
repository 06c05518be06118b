// The station purge card of the diagnostics drawer. It guarantees: one purge
// at a time for the page (the button is disabled while one runs, also after
// the drawer is hidden and shown again); the last report stays for the life
// of the page; a purge that did not complete is never shown as a success.
import { useSyncExternalStore } from "react";
import type { DatabaseHandle } from "../../database";
import { purgeLocalData, type PurgeOperator, type PurgeReport } from "../../services/emergency/StationTools";

interface PurgeState {
  running: boolean;
  report: PurgeReport | null;
}

let state: PurgeState = { running: false, report: null };
const listeners = new Set<() => void>();

function setState(next: PurgeState) {
  state = next;
  for (const listener of listeners) listener();
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

async function startPurge(db: DatabaseHandle | null, operator: PurgeOperator | null): Promise<void> {
  if (state.running) return;
  setState({ ...state, running: true });
  const report = await purgeLocalData(db, operator);
  setState({ running: false, report });
}

export interface PurgeCardProps {
  db: DatabaseHandle | null;
  tecnico: PurgeOperator | null;
}

export function PurgeCard({ db, tecnico }: PurgeCardProps) {
  const { running, report } = useSyncExternalStore(subscribe, () => state);
  return (
    <section
      data-testid="cartao-purge"
      className="rounded-lg border border-red-300 bg-brand-surface p-4 text-brand-text shadow-sm md:col-span-2"
    >
      <div className="flex flex-wrap items-center gap-2">
        <span className="font-mono text-xs font-bold tracking-wide text-red-800">PURGE LOCAL DATA</span>
        <span className="rounded-full bg-red-100 px-2 py-0.5 text-xs font-semibold text-red-900">Desmobilização</span>
      </div>
      <h3 className="mt-1 font-bold">Sanitização Forense e Desmobilização de Estação</h3>
      <p className="text-sm text-brand-muted">
        Destrói permanentemente na máquina hospedeira todas as tabelas SQLite locais, credenciais salvas, chaves de
        cofre da memória e cache de documentos decodificados. Utilize após a conclusão das bancas para devolução das
        máquinas alugadas com 0 dados confidenciais do Pelk.
      </p>
      <button
        type="button"
        data-testid="btn-purge-local-data"
        className="acao acao-perigo mt-3 px-4"
        disabled={running}
        onClick={() => void startPurge(db, tecnico ? { nome: tecnico.nome, cpf: tecnico.cpf } : null)}
      >
        {running ? "Sanitizando estação..." : "Executar Purge Local Data"}
      </button>
      {report && (
        <div
          data-testid="relatorio-purge"
          className="mt-3 space-y-1 rounded border border-brand-border bg-brand-surface-subtle p-3 text-sm"
        >
          {report.sucesso ? (
            <p className="font-semibold text-green-800">
              ✓ Sanitização concluída com sucesso ({report.desmobilizadaEm})
            </p>
          ) : (
            <p role="alert" className="rounded border border-red-600 bg-red-50 p-2 font-semibold text-red-800">
              {report.mensagem}
            </p>
          )}
          {report.operadorAutorizador !== undefined && <p>Usuário: {report.operadorAutorizador}</p>}
          <p>
            Status da estação:{" "}
            {report.estacaoSanitizada ? "0 dados confidenciais remanescentes (Sanitizada)" : "Parcial"}
          </p>
          <p className="break-words">Itens limpos: {report.itensPurgados.join(", ")}</p>
        </div>
      )}
    </section>
  );
}
