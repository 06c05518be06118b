// The in-person grading screen as the shell mounts it, with the split of an
// exam into its special-attention parts.
import { PainelDesmembramento } from "../special-attention/PainelDesmembramento";
import { PainelPresencial } from "./PainelPresencial";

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
