// The grading area of a signed-in user: the panel buttons, the question
// before discarding edits, the panel the profile and the choices call for,
// and the session bar. Mounted anew for every user and server.
// Registers how the grading view is resolved from the cached exams.
import "../../services/grading/OnlineQueue";
import { useEffect, useRef, useState } from "react";
import type { DatabaseHandle } from "../../database";
import type { PublicUser } from "../../services/central/ids";
import { ScannerActiveContext } from "../../services/shell/scanner";
import { screenOf, useGradingView } from "../../services/shell/gradingView";
import {
  applyPanelRequest,
  initialPanelState,
  panelButtons,
  shownPanel,
  type PanelRequest,
  type PanelState,
} from "../../services/shell/panels";
import type { SessionLike } from "../../services/shell/session";
import type { ExternalConfig } from "../../services/theme/ThemeCatalog";
import { DEFAULT_CONFIG } from "../../services/theme/ThemeCatalog";
import { PendingSwitchDialog } from "./PendingSwitchDialog";
import { SessionStatusBar } from "./SessionStatusBar";
import { CorrecaoOnline, CorrecaoPresencial, DistribuicaoCorretores, FilaEspecial } from "./slots";

export type EditSource = "presencial" | "online" | "fila";

export interface GradingAreaProps {
  hidden: boolean;
  usuario: PublicUser;
  sessao: SessionLike | null;
  isOffline: boolean;
  impersonatedBy: PublicUser | null;
  config: ExternalConfig;
  db: DatabaseHandle | null;
  online: boolean;
  editPending: boolean;
  specialSaving: boolean;
  gradingOpen: boolean;
  onEdit: (source: EditSource, pending: boolean) => void;
  onSpecialSaving: (saving: boolean) => void;
  onGradingOpen: (open: boolean) => void;
  onOnlineScreen: (shown: boolean) => void;
  onRepresent: () => void;
  /** A panel button was pressed: the grading area must be the one shown. */
  onShowArea: () => void;
}

export function GradingArea(props: GradingAreaProps) {
  const { usuario, sessao, config } = props;
  const perfil = usuario.perfil;
  const [panels, setPanels] = useState<PanelState>(() => initialPanelState(perfil));
  const [held, setHeld] = useState<PanelRequest | null>(null);
  const view = useGradingView(props.db, usuario.id, sessao?.id);
  const panel = shownPanel(perfil, panels);
  const screen = panel === "correcao" && view ? screenOf(view) : null;

  const { onOnlineScreen } = props;
  useEffect(() => {
    onOnlineScreen(!props.hidden && screen === "online");
  }, [onOnlineScreen, props.hidden, screen]);
  useEffect(() => () => onOnlineScreen(false), [onOnlineScreen]);

  // A panel button brings what it opens into view, also when it was pressed
  // while the supervision panel covered the grading area.
  const root = useRef<HTMLDivElement>(null);
  const revealPending = useRef(false);
  const [reveal, setReveal] = useState(0);
  useEffect(() => {
    if (!revealPending.current || props.hidden) return;
    revealPending.current = false;
    // (a page without layout, as in the headless runs, has nothing to scroll)
    root.current?.scrollIntoView?.({ block: "start" });
  }, [reveal, props.hidden, panels]);
  const revealArea = () => {
    revealPending.current = true;
    setReveal((n) => n + 1);
  };

  const ask = (request: PanelRequest) => {
    if (props.specialSaving) return;
    props.onShowArea();
    revealArea();
    if (props.editPending) {
      setHeld(request);
      return;
    }
    setPanels(applyPanelRequest(request));
  };

  const exigirAnuencia =
    config.exigirAnuenciaSupervisorNotaZero ?? DEFAULT_CONFIG.exigirAnuenciaSupervisorNotaZero ?? true;
  const grading = {
    beepHabilitado: config.habilitarBeepSonoro,
    baseUrlServidor: config.baseUrlServidor,
    online: props.online,
    exigirAnuenciaSupervisorNotaZero: exigirAnuencia,
    onCorrecaoAtiva: props.onGradingOpen,
  };
  const buttons = panelButtons(perfil, panels);
  const showBar = !props.gradingOpen && !props.editPending && !props.specialSaving;

  return (
    <ScannerActiveContext.Provider value={!props.hidden}>
      <div ref={root} className={`flex flex-col gap-4 ${screen === "online" && !props.hidden ? "min-h-0 flex-1" : ""}`}>
        {buttons.length > 0 && (
          <div className="flex flex-wrap gap-2" data-testid="botoes-painel">
            {buttons.map((b) => (
              <button
                key={b.label}
                type="button"
                className="acao"
                disabled={props.specialSaving}
                onClick={() => ask(b.request)}
              >
                {b.label}
              </button>
            ))}
          </div>
        )}
        <div
          data-testid="area-correcao"
          hidden={props.hidden}
          inert={props.hidden}
          className={props.hidden ? "hidden" : `flex flex-col gap-4 ${screen === "online" ? "min-h-0 flex-1" : ""}`}
        >
          {held && (
            <PendingSwitchDialog
              onDiscard={() => {
                const request = held;
                setHeld(null);
                setPanels(applyPanelRequest(request));
                revealArea();
              }}
              onStay={() => setHeld(null)}
            />
          )}
          {panel === "distribuicao" && <DistribuicaoCorretores />}
          {panel === "especial" && (
            <FilaEspecial onGravando={props.onSpecialSaving} onEdicaoPendente={(p) => props.onEdit("fila", p)} />
          )}
          {panel === "correcao" &&
            (screen === null ? (
              <p role="status" data-testid="resolvendo-visao" className="text-brand-muted">
                Preparando a correção...
              </p>
            ) : screen === "online" ? (
              <CorrecaoOnline {...grading} onEdicaoPendente={(p) => props.onEdit("online", p)} />
            ) : (
              <CorrecaoPresencial
                {...grading}
                exibirBarraCota={config.exibirBarraCota}
                exibirUltimasProvas={config.exibirUltimasProvas}
                exibirPainelLateral={config.exibirPainelLateral}
                onEdicaoPendente={(p) => props.onEdit("presencial", p)}
              />
            ))}
          {showBar && (
            <SessionStatusBar
              timeoutMinutes={config.timeoutSessaoMinutos}
              isOffline={props.isOffline}
              impersonatedBy={props.impersonatedBy}
              isAdministrator={perfil === "Administrador"}
              onRepresent={props.onRepresent}
            />
          )}
        </div>
      </div>
    </ScannerActiveContext.Provider>
  );
}
