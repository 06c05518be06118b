// @vitest-environment jsdom
// The session context with a scripted session service and fake timers:
// overtaken answers, the periodic and busy-change checks, deferral while an
// edit is pending, and the texts the context shows.
import { act, render, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CredentialRejectedError } from "../central/errors";
import { resetUpdateManagerForTests, setEditPending, setGradingActive } from "../update/UpdateManager";
import { SESSION_GRACE_MS, type AuthService } from "./AuthService";
import { AuthProvider, checkSessionAhead, useAuth } from "./AuthProvider";
import { MSG, ttlWarning } from "./messages";
import type { AuthState } from "./types";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function state(id = "usr-101", ttlExpired = false): AuthState {
  const usuario = {
    id,
    cpf: "52998224725",
    nome: "Ana",
    email: "a@x.br",
    perfil: "Corretor",
    ativo: 1,
    autorizacao_offline_ate: null,
  };
  return {
    usuario,
    sessao: {
      id: `s-${id}`,
      usuario_id: id,
      token: "t",
      perfil: "Corretor",
      data_login: new Date().toISOString(),
      ttl_expiracao: Date.now() + 3_600_000,
      offline_valido: 0,
      impersonated_by_usuario_id: null,
      servidor_url: "https://127.0.0.1:47443/api",
      versao: 1,
      autorizacao_offline_ate: null,
      representacao_id: null,
    },
    isOffline: false,
    isImpersonated: false,
    impersonatedBy: null,
    ttlExpired,
  };
}

function scriptedService() {
  return {
    validateSession: vi.fn<(o?: { adiarTTLDeSessao?: string | null }) => Promise<AuthState | null>>(),
    login: vi.fn<(c: { cpf: string; senha: string }) => Promise<AuthState>>(),
    logout: vi.fn<() => Promise<void>>(),
    startImpersonation: vi.fn<(id: string, motivo: string) => Promise<AuthState>>(),
    stopImpersonation: vi.fn<() => Promise<AuthState>>(),
  };
}

type Scripted = ReturnType<typeof scriptedService>;

function mount(svc: Scripted, props: { initialSession?: AuthState; autoCheckSession?: boolean } = {}) {
  const wrapper = ({ children }: { children: ReactNode }) => (
    <AuthProvider service={svc as unknown as AuthService} {...props}>
      {children}
    </AuthProvider>
  );
  return renderHook(() => useAuth(), { wrapper });
}

beforeEach(() => {
  vi.useFakeTimers();
  resetUpdateManagerForTests();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("AuthProvider", () => {
  it("drops a sign-in overtaken by a sign-out and starts no check while an action runs", async () => {
    const svc = scriptedService();
    svc.validateSession.mockResolvedValue(null);
    const { result } = mount(svc);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(result.current.loading).toBe(false);

    const pendingLogin = deferred<AuthState>();
    svc.login.mockReturnValue(pendingLogin.promise);
    svc.logout.mockResolvedValue();
    let loginResult: Promise<{ success: boolean; error?: string }>;
    act(() => {
      loginResult = result.current.login("52998224725", "x");
    });
    expect(result.current.loading).toBe(true);
    await act(() => result.current.logout());
    await act(() => vi.advanceTimersByTimeAsync(120_000));
    pendingLogin.resolve(state());
    await act(async () => {
      expect(await loginResult).toEqual({ success: false, error: MSG.actionSuperseded });
    });
    expect(result.current.usuario).toBeNull();
    expect(svc.validateSession).toHaveBeenCalledTimes(1);
  });

  it("takes over the first check started ahead: its answer from the first render, or awaited while it runs", async () => {
    const svc = scriptedService();
    const service = svc as unknown as AuthService;
    // answered before the provider mounts: no check under way, no second check
    svc.validateSession.mockResolvedValueOnce(state("usr-7", true));
    checkSessionAhead(service);
    await act(() => vi.advanceTimersByTimeAsync(0));
    const answered = mount(svc);
    expect(answered.result.current).toMatchObject({ loading: false, usuario: { id: "usr-7" }, error: null });
    expect(answered.result.current.avisoTTL).toBe(ttlWarning(SESSION_GRACE_MS / 60_000));
    answered.unmount();
    expect(svc.validateSession).toHaveBeenCalledTimes(1);

    // still running: the provider waits for that answer; a failure shows its text
    const running = deferred<AuthState | null>();
    svc.validateSession.mockReturnValueOnce(running.promise);
    checkSessionAhead(service);
    const waiting = mount(svc);
    expect(waiting.result.current.loading).toBe(true);
    running.reject(new Error("banco indisponível"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(waiting.result.current).toMatchObject({ loading: false, usuario: null, error: "banco indisponível" });
    waiting.unmount();
    expect(svc.validateSession).toHaveBeenCalledTimes(2);

    // one started for another service is not taken, and none is taken twice
    const other = scriptedService();
    other.validateSession.mockResolvedValue(null);
    checkSessionAhead(other as unknown as AuthService);
    svc.validateSession.mockResolvedValue(null);
    const own = mount(svc);
    expect(own.result.current.loading).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(own.result.current.loading).toBe(false);
    expect(svc.validateSession).toHaveBeenCalledTimes(3);
  });

  it("checks every minute while signed in and reports a session gone", async () => {
    const svc = scriptedService();
    svc.validateSession.mockResolvedValue(state());
    const { result } = mount(svc, { initialSession: state() });
    expect(result.current.loading).toBe(false);
    expect(svc.validateSession).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(svc.validateSession).toHaveBeenCalledTimes(1);
    svc.validateSession.mockResolvedValue(null);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(result.current.usuario).toBeNull();
    expect(result.current.error).toBe(MSG.sessionExpired);
    await act(() => vi.advanceTimersByTimeAsync(180_000));
    expect(svc.validateSession).toHaveBeenCalledTimes(2);
  });

  it("defers the expiry only while an edit is pending and checks at once when the edit is saved", async () => {
    const svc = scriptedService();
    svc.validateSession.mockResolvedValue(state("usr-101", true));
    setGradingActive(true);
    const { result } = mount(svc, { initialSession: state() });
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(svc.validateSession).toHaveBeenLastCalledWith(undefined);

    act(() => setEditPending(true));
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(svc.validateSession).toHaveBeenLastCalledWith({ adiarTTLDeSessao: "s-usr-101" });
    expect(result.current.avisoTTL).toBe(ttlWarning(15));
    expect(result.current.avisoTTL).toBe(
      "Sessão expirada. Grave a prova atual em até 15 minutos ou saia da correção para efetuar login novamente.",
    );

    const calls = svc.validateSession.mock.calls.length;
    svc.validateSession.mockResolvedValue(null);
    await act(async () => {
      setEditPending(false);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(svc.validateSession.mock.calls.length).toBe(calls + 1);
    expect(svc.validateSession).toHaveBeenLastCalledWith(undefined);
    expect(result.current.usuario).toBeNull();
  });

  it("concluirProvaAtual answers whether the user must leave grading", async () => {
    const svc = scriptedService();
    svc.validateSession.mockResolvedValue(state());
    const { result } = mount(svc, { initialSession: state() });
    await act(async () => expect(await result.current.concluirProvaAtual()).toBe(false));
    svc.validateSession.mockResolvedValue(state("usr-101", true));
    await act(async () => expect(await result.current.concluirProvaAtual()).toBe(true));
    svc.validateSession.mockResolvedValue(null);
    await act(async () => expect(await result.current.concluirProvaAtual()).toBe(true));
  });

  it("a rejected credential clears the state; failures show their messages", async () => {
    const svc = scriptedService();
    const { result } = mount(svc, { initialSession: state() });
    svc.login.mockRejectedValue(new CredentialRejectedError());
    await act(async () => {
      expect(await result.current.login("52998224725", "x")).toEqual({ success: false, error: MSG.wrongCredentials });
    });
    expect(result.current.usuario).toBeNull();
    expect(result.current.error).toBe(MSG.wrongCredentials);
    expect(console.error).toHaveBeenCalledWith(MSG.signInFailedConsole);

    svc.startImpersonation.mockRejectedValue(new Error(""));
    await act(async () => {
      expect(await result.current.startImpersonation("usr-111", "x")).toEqual({
        success: false,
        error: MSG.representationFailed,
      });
    });
    act(() => result.current.clearError());
    expect(result.current.error).toBeNull();

    svc.validateSession.mockRejectedValue("texto nativo");
    svc.login.mockResolvedValue(state());
    await act(async () => {
      await result.current.login("52998224725", "x");
      await result.current.concluirProvaAtual();
    });
    expect(result.current.error).toBe("texto nativo");
    expect(result.current.usuario).toBeNull();
  });

  it("useAuth outside the provider fails with its text", () => {
    function Probe() {
      useAuth();
      return null;
    }
    expect(() => render(<Probe />)).toThrow(MSG.useAuthOutside);
  });
});
