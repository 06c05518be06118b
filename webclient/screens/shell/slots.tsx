// Places in the shell for screens that this version does not include yet.
// Each takes the inputs and callbacks the shell passes that screen and shows
// one line naming it; the screen replaces its place when it is added.
import type { ReactNode } from "react";
import type { DatabaseHandle } from "../../database";
import type { ConfigResult } from "../../services/config/ExternalConfig";
import type { PublicUser } from "../../services/central/ids";
// Registers how the grading view is resolved from the cached exams.
import "../../services/grading/OnlineQueue";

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
  void props;
  return <NotIncluded testid="tela-correcao-presencial" name="Correção presencial" />;
}

export function CorrecaoOnline(props: GradingScreenProps) {
  void props;
  return <NotIncluded testid="tela-correcao-online" name="Correção online" />;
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

export interface ExportacaoEmergenciaProps {
  isOpen: boolean;
  onClose: () => void;
  db: DatabaseHandle | null;
  usuario: PublicUser | null;
  configSource: ConfigResult["source"];
}

export function ExportacaoEmergencia(props: ExportacaoEmergenciaProps) {
  if (!props.isOpen) return null;
  return (
    <div
      role="dialog"
      aria-label="Exportação de emergência"
      className="fixed inset-x-0 top-24 z-40 flex justify-center"
    >
      <div className="flex items-center gap-3 rounded-lg border border-brand-border bg-brand-surface p-4 shadow-lg">
        <NotIncluded testid="tela-exportacao-emergencia" name="Exportação de emergência" />
        <button type="button" className="acao" onClick={props.onClose}>
          Fechar
        </button>
      </div>
    </div>
  );
}

export interface ModalSenhaDiagnosticoProps {
  isOpen: boolean;
  db: DatabaseHandle | null;
  usuarioAtual: PublicUser | null;
  onSuccess: (tecnico: { nome: string; cpf: string } | null) => void;
  onClose: () => void;
}

export function ModalSenhaDiagnostico(props: ModalSenhaDiagnosticoProps) {
  if (!props.isOpen) return null;
  return (
    <div role="dialog" aria-label="Acesso Restrito" className="fixed inset-x-0 top-24 z-40 flex justify-center">
      <div className="flex items-center gap-3 rounded-lg border border-brand-border bg-brand-surface p-4 shadow-lg">
        <NotIncluded testid="tela-acesso-diagnostico" name="Acesso ao diagnóstico técnico" />
        <button type="button" className="acao" onClick={props.onClose}>
          Fechar
        </button>
      </div>
    </div>
  );
}

export interface PurgeCardProps {
  db: DatabaseHandle | null;
  tecnico: { nome: string; cpf: string } | null;
}

export function PurgeCard(props: PurgeCardProps) {
  void props;
  return (
    <div className="rounded-lg border border-dashed border-brand-border p-4 md:col-span-2">
      <NotIncluded testid="cartao-purge" name="Sanitização da estação (PURGE LOCAL DATA)" />
    </div>
  );
}
