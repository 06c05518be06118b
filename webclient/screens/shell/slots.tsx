// Places in the shell for screens that this version does not include yet.
// Each takes the inputs and callbacks the shell passes that screen and shows
// one line naming it; the screen replaces its place when it is added.
import type { ReactNode } from "react";
// Registers how the grading view is resolved from the cached exams.
import "../../services/grading/OnlineQueue";
import { setEditPending, setGradingActive } from "../../services/update";
import { PainelPresencial } from "../grading/PainelPresencial";
import { PainelOnline } from "../online/PainelOnline";

function NotIncluded({ name, testid, children }: { name: string; testid: string; children?: ReactNode }) {
  return (
    <p data-testid={testid} className="text-sm italic text-brand-muted">
      {name}: tela ainda não incluída nesta versão.
      {children}
    </p>
  );
}

export interface GradingScreenProps {
  beepHabilitado: boolean;
  baseUrlServidor: string;
  online: boolean;
  exigirAnuenciaSupervisorNotaZero: boolean;
  onEdicaoPendente: (pendente: boolean) => void;
  onCorrecaoAtiva: (ativa: boolean) => void;
}

export interface InPersonScreenProps extends GradingScreenProps {
  exibirBarraCota: boolean;
  exibirUltimasProvas: boolean;
  exibirPainelLateral: boolean;
}

export function CorrecaoPresencial(props: InPersonScreenProps) {
  return <PainelPresencial {...props} />;
}

const ONLINE_BLOCKER = "correcao-online";

/** The online grading screen; what it reports also holds back a downloaded update. */
export function CorrecaoOnline({ onEdicaoPendente, onCorrecaoAtiva, ...props }: GradingScreenProps) {
  return (
    <PainelOnline
      {...props}
      onEdicaoPendente={(pendente) => {
        setEditPending(pendente, ONLINE_BLOCKER);
        onEdicaoPendente(pendente);
      }}
      onCorrecaoAtiva={(ativa) => {
        setGradingActive(ativa, ONLINE_BLOCKER);
        onCorrecaoAtiva(ativa);
      }}
    />
  );
}

export interface FilaEspecialProps {
  onGravando: (gravando: boolean) => void;
  onEdicaoPendente: (pendente: boolean) => void;
}

export function FilaEspecial(props: FilaEspecialProps) {
  void props;
  return <NotIncluded testid="tela-fila-especial" name="Fila de correção especial" />;
}

export function DistribuicaoCorretores() {
  return <NotIncluded testid="tela-distribuicao-corretores" name="Distribuição dos corretores" />;
}

// Screens that exist: the shell mounts them through these names.
export { Acompanhamento } from "../supervision/Acompanhamento";
export { SupervisionAlerts } from "../supervision/SupervisionAlerts";
export { IndicadorSincronizacao } from "../sync/IndicadorSincronizacao";
export type { OccurrenceTarget as SupervisionTarget } from "../../services/supervision";

export { ExportacaoEmergencia } from "../emergency/ExportacaoEmergencia";
export { ModalSenhaDiagnostico } from "../emergency/ModalSenhaDiagnostico";
export { PurgeCard } from "../emergency/PurgeCard";
