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
  return isCredentialRejected(error) || error instanceof AuthBlockedError || mentions(error, BLOCKING_WORDS);
}

export function authFailureSummary(error: unknown): string {
  if (isCredentialRejected(error)) return "Credenciais rejeitadas pelo servidor central";
  if (mentions(error, SCOPE_WORDS)) return "Requisição bloqueada pelo escopo HTTP";
  if (mentions(error, ["relógio", "manipula"])) return "Relógio retrocedeu; acesso offline bloqueado";
  return "Falha na autenticação";
}
