// The failures of the supervision client. Callers branch on the class; the
// message is the Portuguese text shown to the user; `status` is the HTTP status
// of the central reply that caused the failure, when there was one.

export class PainelError extends Error {
  readonly status?: number;

  constructor(message: string, status?: number) {
    super(message);
    this.name = "PainelError";
    if (status !== undefined) this.status = status;
  }
}

/** A transient problem or a pause; `aguardarAte` is the epoch ms before which asking again is pointless (0: none known). */
export class PainelPauseError extends PainelError {
  readonly aguardarAte: number;

  constructor(message: string, aguardarAte = 0, status?: number) {
    super(message, status);
    this.name = "PainelPauseError";
    this.aguardarAte = aguardarAte;
  }
}

export class PainelServerError extends PainelError {
  constructor(status = 500) {
    super("A central não conseguiu concluir a consulta (HTTP 500). Avise o suporte.", status);
    this.name = "PainelServerError";
  }
}

export class PainelSessionExpiredError extends PainelError {
  constructor(status = 401) {
    super("Sessão expirada. Entre novamente para consultar o acompanhamento.", status);
    this.name = "PainelSessionExpiredError";
  }
}

export class PainelLinksChangedError extends PainelError {
  constructor(status = 409) {
    super("Os vínculos de supervisão mudaram. Atualizando os avisos autorizados.", status);
    this.name = "PainelLinksChangedError";
  }
}

export class PainelAccessDeniedError extends PainelError {
  constructor(status?: number) {
    super("Acesso ao acompanhamento recusado. Verifique os vínculos da sessão na central.", status);
    this.name = "PainelAccessDeniedError";
  }
}

export const INCOMPATIBLE_REPORT_MESSAGE = "A central retornou um relatório em formato incompatível.";
export const ALERTS_UNAVAILABLE_MESSAGE =
  "Avisos de supervisão indisponíveis: atualize a API da central para o contrato de ocorrências. Os relatórios continuam disponíveis.";
export const DATES_INCOMPATIBLE_MESSAGE =
  "A central não oferece os modos Dia e Histórico em formato compatível. Atualize a API da central.";
export const CUT_NOT_CONFIRMED_MESSAGE =
  "A central não confirmou o recorte Dia/Histórico solicitado. Atualize a API da central.";
export const TIMEOUT_MESSAGE = "A central excedeu o tempo de resposta. Tente atualizar a consulta.";
export const UNREACHABLE_MESSAGE = "Central indisponível. Confira a conexão e tente novamente.";
export const UNAVAILABLE_MESSAGE = "Central indisponível. Tente atualizar a consulta.";
export const PARAMETERS_REFUSED_MESSAGE =
  "A central recusou os parâmetros desta consulta. Revise os filtros e a página.";

export function incompatibleReportError(): PainelError {
  return new PainelError(INCOMPATIBLE_REPORT_MESSAGE);
}

export function alertsUnavailableError(status?: number): PainelError {
  return new PainelError(ALERTS_UNAVAILABLE_MESSAGE, status);
}

/** A refusal ends the user's access to the panel: denied access or an expired session. */
export function isPainelRefusal(error: unknown): error is PainelAccessDeniedError | PainelSessionExpiredError {
  return error instanceof PainelAccessDeniedError || error instanceof PainelSessionExpiredError;
}
