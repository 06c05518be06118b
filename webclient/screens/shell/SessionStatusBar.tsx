// The session bar under the work area: the session's time-out, whether it
// runs offline or against the central service, and who represents the user.
import type { PublicUser } from "../../services/central/ids";
import { sessionTimeoutText } from "../../services/shell/session";

export function SessionStatusBar({
  timeoutMinutes,
  isOffline,
  impersonatedBy,
  isAdministrator,
  onRepresent,
}: {
  timeoutMinutes: number;
  isOffline: boolean;
  impersonatedBy: PublicUser | null;
  isAdministrator: boolean;
  onRepresent: () => void;
}) {
  return (
    <div
      data-testid="barra-status-sessao"
      className="flex flex-wrap items-center justify-between gap-3 rounded-lg border border-brand-border bg-brand-surface px-4 py-2 text-sm text-brand-text"
    >
      <p>
        {`Sessão: ${sessionTimeoutText(timeoutMinutes)} • ${isOffline ? "Offline Local" : "Online (API Central)"}`}
        {impersonatedBy && ` • Representado por ${impersonatedBy.nome}`}
      </p>
      {isAdministrator && (
        <button type="button" className="acao" title="Representar usuário avaliador" onClick={onRepresent}>
          Representar
        </button>
      )}
    </div>
  );
}
