// The supervision alerts as the shell mounts them: one poller run per scope,
// connection, permission and channel state (a change of any starts a new run
// from nothing); a preference change acts at once on the run in progress. It
// shows only a status line and, for an aggregated notice, the paged list of
// its occurrences.
import { useEffect, useRef, useState } from "react";
import {
  SupervisionAlertsRun,
  channelsOn,
  type AlertConfig,
  type AlertsView,
  type OccurrenceTarget,
  type PainelConnection,
  type SupervisionNoticeCentre,
} from "../../services/supervision";
import {
  clearNoticeScope,
  dismissNotice,
  postNotice,
  supervisionNoticeIds,
  playSupervisionSound,
} from "../../services/notices";

/** The page's notification centre. */
export const NOTIFICATION_CENTRE: SupervisionNoticeCentre = {
  postNotice,
  dismissNotice,
  clearNoticeScope,
  supervisionNoticeIds,
};

export interface SupervisionAlertsProps {
  escopo: string;
  conexao: PainelConnection | null;
  ativo: boolean;
  config: AlertConfig;
  aoAbrir: (destino: OccurrenceTarget) => void;
  aoInvalidar: () => void;
  /** the notification centre (the page's own by default) */
  avisos?: SupervisionNoticeCentre;
  /** plays the supervision tone (the shared output by default); a failure (no audio output) is ignored */
  tocarSom?: () => void;
}

const EMPTY_VIEW: AlertsView = { status: "", lista: null };

export function SupervisionAlerts(props: SupervisionAlertsProps) {
  const { escopo, conexao, ativo, config } = props;
  const latest = useRef(props);
  latest.current = props;
  const run = useRef<SupervisionAlertsRun | null>(null);
  const [view, setView] = useState<AlertsView>(EMPTY_VIEW);
  const channels = channelsOn(config);
  const servidor = conexao?.servidor;
  const token = conexao?.token;
  const usuario = conexao?.usuario;

  useEffect(() => {
    setView(EMPTY_VIEW);
    if (!ativo || !servidor || !token || !channels) return;
    const current = new SupervisionAlertsRun({
      escopo,
      conexao: { servidor, token, usuario },
      config: () => latest.current.config,
      avisos: {
        postNotice: (n) => (latest.current.avisos ?? NOTIFICATION_CENTRE).postNotice(n),
        dismissNotice: (id) => (latest.current.avisos ?? NOTIFICATION_CENTRE).dismissNotice(id),
        clearNoticeScope: (s) => (latest.current.avisos ?? NOTIFICATION_CENTRE).clearNoticeScope(s),
        supervisionNoticeIds: (s) => (latest.current.avisos ?? NOTIFICATION_CENTRE).supervisionNoticeIds(s),
      },
      tocarSom: () => (latest.current.tocarSom ?? playSupervisionSound)(),
      aoAbrir: (destino) => latest.current.aoAbrir(destino),
      aoInvalidar: () => latest.current.aoInvalidar(),
      aoMudar: setView,
    });
    run.current = current;
    current.start();
    return () => {
      current.dispose();
      if (run.current === current) run.current = null;
    };
  }, [escopo, servidor, token, usuario, ativo, channels]);

  useEffect(() => {
    run.current?.refresh();
  }, [config]);

  const lista = view.lista;
  if (!view.status && !lista) return null;
  return (
    <div className="px-4 py-2 text-sm">
      {view.status && (
        <p role="status" data-testid="status-avisos-supervisao">
          {view.status}
        </p>
      )}
      {lista && (
        <section
          aria-label="Novas ocorrências de supervisão"
          data-testid="lista-ocorrencias"
          className="mt-2 space-y-2 rounded border border-brand-border bg-brand-surface p-3"
        >
          <div className="flex items-center justify-between gap-2">
            <h2 className="font-semibold">Novas ocorrências de supervisão</h2>
            <button type="button" className="acao" onClick={() => run.current?.closeList()}>
              Fechar lista de ocorrências
            </button>
          </div>
          {lista.total > 80 && (
            <nav aria-label="Páginas das ocorrências" className="flex items-center gap-2">
              <button
                type="button"
                className="acao"
                disabled={lista.pagina === 0}
                onClick={() => void run.current?.showListPage(lista.pagina - 1)}
              >
                Ocorrências anteriores
              </button>
              <span>
                Página {lista.pagina + 1} de {lista.paginas}
              </span>
              <button
                type="button"
                className="acao"
                disabled={lista.pagina >= lista.paginas - 1}
                onClick={() => void run.current?.showListPage(lista.pagina + 1)}
              >
                Próximas ocorrências
              </button>
            </nav>
          )}
          {lista.verificando ? (
            <p role="status">Conferindo autorização das ocorrências…</p>
          ) : lista.mostradas.length === 0 ? (
            <p>Nenhuma ocorrência autorizada nesta página.</p>
          ) : (
            <ul className="space-y-1">
              {lista.mostradas.map((o) => (
                <li key={o.id}>
                  <button type="button" className="acao w-full text-left" onClick={() => void run.current?.open(o.id)}>
                    {o.mensagem}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
      )}
    </div>
  );
}

export default SupervisionAlerts;
