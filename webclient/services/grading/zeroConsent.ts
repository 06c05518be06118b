// The zero-grade consent of the grading form: the context key that separates
// one exam's attempts from another's, and the check that runs a supervisor's
// password under that context's attempt state (three refusals block it for
// five minutes on the monotonic clock). A failure of the station itself
// (the database, say) is shown with its own text and never counted, so it
// neither reads as a wrong password nor locks supervisors out.
import type { DatabaseHandle } from "../../database/types";
import type { PublicUser } from "../central/ids";
import {
  countsConsentRefusal,
  LOCKOUT_TEXT,
  verifyZeroGradeConsent,
  withPasswordAttempts,
  zeroConsentState,
} from "./consent";

export const NO_CONSENT_SESSION = "Sessão indisponível para validar a anuência.";
export const ZERO_CONSENT_OPERATION = "NOTA_ZERO";

export interface ZeroConsentContext {
  sessaoId: string | null;
  servidorUrl: string | null;
  usuarioId: string | null;
  disciplinaId: string | null;
  provaCacheId: string | null;
  idProvaEnvelope: string | null;
  numEnvelope: number | null;
  numPosicao: number | null;
  numAvaliador: number | null;
}

/** The JSON text of the context's parts, in a fixed order, absent parts null. */
export function zeroConsentKey(c: Partial<ZeroConsentContext>): string {
  return JSON.stringify([
    c.sessaoId ?? null,
    c.servidorUrl ?? null,
    c.usuarioId ?? null,
    c.disciplinaId ?? null,
    c.provaCacheId ?? null,
    c.idProvaEnvelope ?? null,
    c.numEnvelope ?? null,
    c.numPosicao ?? null,
    c.numAvaliador ?? null,
  ]);
}

/**
 * Checks a supervisor's password for a zero total of this user and subject
 * under the context's attempt state; resolves to the consenting supervisor.
 */
export async function checkZeroConsent(
  db: DatabaseHandle | null | undefined,
  args: {
    usuarioId: string | null | undefined;
    disciplinaId: string | null | undefined;
    chave: string;
    aberto: boolean;
  },
  senha: string,
): Promise<PublicUser> {
  if (!db || !args.usuarioId || !args.disciplinaId || !args.aberto) throw new Error(NO_CONSENT_SESSION);
  const state = zeroConsentState(db, args.chave);
  const usuarioId = args.usuarioId;
  const disciplinaId = args.disciplinaId;
  return withPasswordAttempts(
    state,
    { operacao: ZERO_CONSENT_OPERATION, detalhe: args.chave },
    countsConsentRefusal,
    () => verifyZeroGradeConsent(db, { corretorId: usuarioId, disciplinaId, senha }),
    LOCKOUT_TEXT,
  );
}
