// The online grading screen as the shell mounts it; what it reports also
// holds back a downloaded update.
import { setEditPending, setGradingActive } from "../../services/update";
import type { GradingScreenProps } from "../grading/CorrecaoPresencial";
import { PainelDesmembramento } from "../special-attention/PainelDesmembramento";
import { PainelOnline } from "./PainelOnline";

const ONLINE_BLOCKER = "correcao-online";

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
