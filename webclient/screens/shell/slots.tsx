// The screens the shell mounts in its named places, with the inputs and
// callbacks the shell passes each of them.
// Registers how the grading view is resolved from the cached exams.
import "../../services/grading/OnlineQueue";
import { setEditPending, setGradingActive } from "../../services/update";
import { PainelPresencial } from "../grading/PainelPresencial";
import { PainelOnline } from "../online/PainelOnline";
import { PainelDesmembramento } from "../special-attention/PainelDesmembramento";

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
  return (
    <PainelPresencial
      {...props}
      desmembramento={(prova, onConcluido) => (
        <PainelDesmembramento
          prova={{
            provaEnvelopeId: prova.provaEnvelopeId ?? undefined,
            disciplinaId: prova.disciplinaId,
            numEnvelope: prova.numEnvelope,
            numPosicao: prova.numPosicao,
          }}
          onConcluido={onConcluido}
        />
      )}
    />
  );
}

const ONLINE_BLOCKER = "correcao-online";

/** The online grading screen; what it reports also holds back a downloaded update. */
export function CorrecaoOnline({ onEdicaoPendente, onCorrecaoAtiva, ...props }: GradingScreenProps) {
  return (
    <PainelOnline
      {...props}
      painelDesmembramento={(entry, onConcluido) => (
        <PainelDesmembramento prova={{ provaCacheId: entry.id }} onConcluido={onConcluido} />
      )}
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

export { FilaEspecial } from "../special-attention/FilaEspecial";
export { DistribuicaoCorretores } from "../special-attention/DistribuicaoCorretores";
export { PainelDesmembramento };

// Screens that exist: the shell mounts them through these names.
export { Acompanhamento } from "../supervision/Acompanhamento";
export { SupervisionAlerts } from "../supervision/SupervisionAlerts";
export { IndicadorSincronizacao } from "../sync/IndicadorSincronizacao";
export type { OccurrenceTarget as SupervisionTarget } from "../../services/supervision";

export { ExportacaoEmergencia } from "../emergency/ExportacaoEmergencia";
export { ModalSenhaDiagnostico } from "../emergency/ModalSenhaDiagnostico";
export { PurgeCard } from "../emergency/PurgeCard";
