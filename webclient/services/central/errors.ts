// Named failures of the session service, and the test that decides whether a
// failed online sign-in may fall back to the offline sign-in.

export class CredentialRejectedError extends Error {
  constructor(message = "CPF ou senha inválidos") {
    super(message);
    this.name = "CredentialRejectedError";
  }
}

/** The sign-in must stop without the offline fallback. */
export class AuthBlockedError extends Error {
  constructor(message?: string) {
    super(message);
    this.name = "AuthBlockedError";
  }
}

/** A reply or result discarded because the server or the authentication epoch changed. */
export class StaleAuthResultError extends AuthBlockedError {
  constructor(message?: string) {
    super(message);
    this.name = "StaleAuthResultError";
  }
}

/** The clock reference or the watermark refused the time. */
export class ClockGuardError extends AuthBlockedError {
  constructor(message?: string) {
    super(message);
    this.name = "ClockGuardError";
  }
}

export class PasswordRequestRejectedError extends Error {
  constructor(message?: string) {
    super(message);
    this.name = "PasswordRequestRejectedError";
  }
}

export class PasswordChangeConfirmedError extends Error {
  constructor(message?: string) {
    super(message);
    this.name = "PasswordChangeConfirmedError";
  }
}

/**
 * A central request that got no reply: a network, TLS or time-out failure of
 * the transport. It never blocks the offline sign-in, whatever words the
 * address inside its text holds.
 */
export class CentralTransportError extends Error {
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = "CentralTransportError";
  }

  /** The failure as a transport failure when it is one, else as it was. */
  static from(error: unknown): unknown {
    return isTransportFailure(error) ? new CentralTransportError(errorMessage(error), { cause: error }) : error;
  }
}

/** The HTTP bridge's text for a request that could not be completed (network or TLS). */
export const BRIDGE_NETWORK_FAILURE_PREFIX = "Falha na requisição HTTP para ";

/** Network, TLS or time-out failure of a request, told by its kind rather than by the words of its text. */
export function isTransportFailure(error: unknown): boolean {
  if (error instanceof CentralTransportError) return true;
  const name =
    error instanceof Error || (typeof DOMException !== "undefined" && error instanceof DOMException)
      ? (error as { name: string }).name
      : "";
  if (name === "TimeoutError") return true;
  // the web view's own fetch reports network failures as TypeError
  if (error instanceof TypeError) return true;
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  return text.startsWith(BRIDGE_NETWORK_FAILURE_PREFIX);
}

/** The message of a failure: an error's message, a plain text itself, else empty. */
export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof DOMException !== "undefined" && error instanceof DOMException) return error.message;
  if (typeof error === "string") return error;
  return "";
}

const SCOPE_WORDS = ["scope", "capability", "forbidden", "not allowed"];
const BLOCKING_WORDS = [...SCOPE_WORDS, "proibida", "autorizad", "ambiente", "descartad", "cancelad"];

function mentions(error: unknown, words: string[]): boolean {
  const text = errorMessage(error).toLowerCase();
  return words.some((w) => text.includes(w));
}

function isCredentialRejected(error: unknown): boolean {
  return (
    error instanceof CredentialRejectedError || (error instanceof Error && error.name === "CredentialRejectedError")
  );
}

export function isBlockingAuthError(error: unknown): boolean {
  if (error instanceof CentralTransportError) return false;
  return isCredentialRejected(error) || error instanceof AuthBlockedError || mentions(error, BLOCKING_WORDS);
}

export function authFailureSummary(error: unknown): string {
  if (isCredentialRejected(error)) return "Credenciais rejeitadas pelo servidor central";
  if (mentions(error, SCOPE_WORDS)) return "Requisição bloqueada pelo escopo HTTP";
  if (mentions(error, ["relógio", "manipula"])) return "Relógio retrocedeu; acesso offline bloqueado";
  return "Falha na autenticação";
}
