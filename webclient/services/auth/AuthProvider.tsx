// The session context around the whole application: every screen reads the
// signed-in user and session here and starts sign-in, sign-out and
// representation through it. It re-checks the session every minute and at
// every change of the update blockers, postpones the expiry only while an
// edit is pending, and drops answers that a newer check or action overtook.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { PublicUser } from "../central/ids";
import { CredentialRejectedError } from "../central/errors";
import { isEditPending, isGradingActive, onBusyChange } from "../update/UpdateManager";
import { authService as defaultService, SESSION_GRACE_MS, type AuthService } from "./AuthService";
import { MSG, ttlWarning } from "./messages";
import type { AuthState, SessionRow } from "./types";
import { aheadSlot } from "../shell/startAhead";

export const SESSION_CHECK_INTERVAL_MS = 60_000;

export interface ActionResult {
  success: boolean;
  error?: string;
}

export interface AuthContextValue {
  usuario: PublicUser | null;
  sessao: SessionRow | null;
  isOffline: boolean;
  isImpersonated: boolean;
  impersonatedBy: PublicUser | null;
  loading: boolean;
  error: string | null;
  avisoTTL: string | null;
  login(cpf: string, senha: string): Promise<ActionResult>;
  logout(): Promise<void>;
  startImpersonation(targetUserId: string, motivo: string): Promise<ActionResult>;
  stopImpersonation(): Promise<ActionResult>;
  clearError(): void;
  concluirProvaAtual(): Promise<boolean>;
}

interface SessionView {
  usuario: PublicUser | null;
  sessao: SessionRow | null;
  isOffline: boolean;
  isImpersonated: boolean;
  impersonatedBy: PublicUser | null;
  ttlExpired: boolean;
}

const EMPTY: SessionView = {
  usuario: null,
  sessao: null,
  isOffline: false,
  isImpersonated: false,
  impersonatedBy: null,
  ttlExpired: false,
};

function viewOf(state: AuthState): SessionView {
  return {
    usuario: state.usuario,
    sessao: state.sessao,
    isOffline: state.isOffline,
    isImpersonated: state.isImpersonated,
    impersonatedBy: state.impersonatedBy,
    ttlExpired: state.ttlExpired === true,
  };
}

/** The message of a failure: a bare text as it is, an error's message, another value as its JSON. */
function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? "";
  } catch {
    return String(error);
  }
}

const AuthContext = createContext<AuthContextValue | null>(null);

// The first session check, started at start-up while the screens are still loading.
const ahead = aheadSlot<AuthService, AuthState | null>();

/**
 * Starts the first session check ahead of the screens; the first provider of
 * the same service takes it over (and, when its answer has come, starts with
 * it instead of showing a check under way).
 */
export function checkSessionAhead(service: AuthService = defaultService): Promise<unknown> {
  return ahead.start(service, () => service.validateSession());
}

export interface AuthProviderProps {
  children?: ReactNode;
  initialSession?: AuthState;
  autoCheckSession?: boolean;
  /** the session service (tests pass their own) */
  service?: AuthService;
}

export function AuthProvider({ children, initialSession, autoCheckSession = true, service }: AuthProviderProps) {
  const svc = service ?? defaultService;
  const firstCheck = !initialSession && autoCheckSession;
  // a first check started ahead whose answer has come: the provider starts with it
  const [answered] = useState(() => (firstCheck ? ahead.peek(svc)?.outcome : undefined));
  const answeredState = answered && "value" in answered ? answered.value : null;
  const startState = initialSession ?? answeredState;
  const [view, setView] = useState<SessionView>(startState ? viewOf(startState) : EMPTY);
  const [loading, setLoading] = useState(firstCheck && !answered);
  const [error, setError] = useState<string | null>(
    answered && "failure" in answered ? failureText(answered.failure) || MSG.checkFailed : null,
  );
  const [avisoTTL, setAvisoTTL] = useState<string | null>(
    startState?.ttlExpired ? ttlWarning(SESSION_GRACE_MS / 60_000) : null,
  );

  const viewRef = useRef(view);
  const checks = useRef(0);
  const actions = useRef(0);
  const actionRunning = useRef(false);
  const sharedCheck = useRef<Promise<void> | null>(null);
  const mounted = useRef(true);

  const apply = useCallback((next: SessionView) => {
    viewRef.current = next;
    setView(next);
    setAvisoTTL(next.ttlExpired ? ttlWarning(SESSION_GRACE_MS / 60_000) : null);
  }, []);

  const runCheck = useCallback(
    async (allowDefer: boolean, startedAhead?: Promise<AuthState | null>): Promise<void> => {
      if (actionRunning.current) return;
      const id = ++checks.current;
      const action = actions.current;
      const current = viewRef.current;
      const defer = allowDefer && current.usuario !== null && current.sessao !== null && isEditPending();
      const stale = () => !mounted.current || checks.current !== id || actions.current !== action;
      try {
        const state = await (startedAhead ??
          svc.validateSession(defer ? { adiarTTLDeSessao: current.sessao!.id } : undefined));
        if (stale()) return;
        if (state) {
          apply(viewOf(state));
        } else {
          const wasSignedIn = viewRef.current.usuario !== null;
          apply(EMPTY);
          if (wasSignedIn) setError(MSG.sessionExpired);
        }
      } catch (failure) {
        if (stale()) return;
        apply(EMPTY);
        setError(failureText(failure) || MSG.checkFailed);
      } finally {
        if (!stale()) setLoading(false);
      }
    },
    [svc, apply],
  );

  /** A check; one without deferral that is still running is shared by every further request. */
  const check = useCallback(
    (allowDefer: boolean): Promise<void> => {
      if (allowDefer) return runCheck(true);
      if (sharedCheck.current) return sharedCheck.current;
      const running = runCheck(false).finally(() => {
        if (sharedCheck.current === running) sharedCheck.current = null;
      });
      sharedCheck.current = running;
      return running;
    },
    [runCheck],
  );

  useEffect(() => {
    mounted.current = true;
    const taken = ahead.take(svc);
    const started = firstCheck ? taken : null;
    if (firstCheck && !answered) void runCheck(true, started?.answer);
    return () => {
      mounted.current = false;
    };
    // the first check runs once, when the provider starts
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const signedIn = view.usuario !== null;

  useEffect(() => {
    if (!signedIn) return undefined;
    const timer = setInterval(() => {
      if (!actionRunning.current) void check(true);
    }, SESSION_CHECK_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [signedIn, check]);

  useEffect(
    () =>
      onBusyChange(() => {
        const current = viewRef.current;
        if (current.usuario === null) return;
        if (!isGradingActive() || (current.ttlExpired && !isEditPending())) void check(false);
      }),
    [check],
  );

  /** Runs an action: both counters rise, the flag is set; `current` says whether nothing overtook it. */
  const runAction = useCallback(async <T,>(body: (current: () => boolean) => Promise<T>): Promise<T> => {
    const check = ++checks.current;
    const action = ++actions.current;
    const current = () => mounted.current && checks.current === check && actions.current === action;
    actionRunning.current = true;
    setError(null);
    setLoading(true);
    try {
      return await body(current);
    } finally {
      if (actions.current === action) actionRunning.current = false;
      if (current()) setLoading(false);
    }
  }, []);

  const login = useCallback(
    (cpf: string, senha: string) =>
      runAction<ActionResult>(async (current) => {
        try {
          const state = await svc.login({ cpf, senha });
          if (!current()) return { success: false, error: MSG.actionSuperseded };
          apply(viewOf(state));
          return { success: true };
        } catch (failure) {
          console.error(MSG.signInFailedConsole);
          const message = failureText(failure);
          if (current()) {
            if (failure instanceof CredentialRejectedError) apply(EMPTY);
            setError(message);
          }
          return { success: false, error: message };
        }
      }),
    [svc, apply, runAction],
  );

  const logout = useCallback(
    () =>
      runAction<void>(async (current) => {
        try {
          await svc.logout();
          if (current()) apply(EMPTY);
        } catch (failure) {
          if (current()) {
            setError(failureText(failure) || MSG.logoutFailed);
            apply(EMPTY);
          }
          throw failure;
        }
      }),
    [svc, apply, runAction],
  );

  const representationAction = useCallback(
    (run: () => Promise<AuthState>, fallback: string) =>
      runAction<ActionResult>(async (current) => {
        try {
          const state = await run();
          if (!current()) return { success: false, error: MSG.representationSuperseded };
          apply(viewOf(state));
          return { success: true };
        } catch (failure) {
          const message = failureText(failure) || fallback;
          if (current()) setError(message);
          return { success: false, error: message };
        }
      }),
    [apply, runAction],
  );

  const startImpersonation = useCallback(
    (targetUserId: string, motivo: string) =>
      representationAction(() => svc.startImpersonation(targetUserId, motivo), MSG.representationFailed),
    [svc, representationAction],
  );

  const stopImpersonation = useCallback(
    () => representationAction(() => svc.stopImpersonation(), MSG.representationStopFailed),
    [svc, representationAction],
  );

  const clearError = useCallback(() => setError(null), []);

  const concluirProvaAtual = useCallback(async () => {
    await check(false);
    const current = viewRef.current;
    return current.usuario === null || current.ttlExpired;
  }, [check]);

  const value = useMemo<AuthContextValue>(
    () => ({
      usuario: view.usuario,
      sessao: view.sessao,
      isOffline: view.isOffline,
      isImpersonated: view.isImpersonated,
      impersonatedBy: view.impersonatedBy,
      loading,
      error,
      avisoTTL,
      login,
      logout,
      startImpersonation,
      stopImpersonation,
      clearError,
      concluirProvaAtual,
    }),
    [
      view,
      loading,
      error,
      avisoTTL,
      login,
      logout,
      startImpersonation,
      stopImpersonation,
      clearError,
      concluirProvaAtual,
    ],
  );

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error(MSG.useAuthOutside);
  return value;
}
