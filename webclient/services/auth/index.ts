// The session service and context: sign-in online and offline, the session
// row and its validation, sign-out, representation and password operations.
export { AuthService, authService, isWellFormedBcrypt, SESSION_GRACE_MS, SESSION_CAP_MINUTES } from "./AuthService";
export type { ClockReference } from "./AuthService";
export { AuthProvider, checkSessionAhead, useAuth, SESSION_CHECK_INTERVAL_MS } from "./AuthProvider";
export type { AuthContextValue, AuthProviderProps, ActionResult } from "./AuthProvider";
export { AccessError, normalizeRepresentedUser, RepresentationReplyError, sameSession } from "./representation";
export { passwordEnvironment, passwordRequest } from "./passwordOperations";
export { isWebViewOnline, setOnlineProbe } from "./online";
export { parseDate } from "./dates";
export { MSG as AUTH_MESSAGES, PENDING_PREFIX, ttlWarning } from "./messages";
export * from "./roles";
export type * from "./types";
export {
  AuthBlockedError,
  ClockGuardError,
  CredentialRejectedError,
  PasswordChangeConfirmedError,
  PasswordRequestRejectedError,
  StaleAuthResultError,
} from "../central/errors";
