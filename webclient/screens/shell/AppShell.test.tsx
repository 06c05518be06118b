// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_CONFIG } from "../../services/theme/ThemeCatalog";

const h = vi.hoisted(() => ({
  auth: {} as Record<string, unknown>,
  updateConfig: vi.fn(async (_c: unknown) => undefined),
  config: {} as Record<string, unknown>,
  restartPending: false,
  release: vi.fn(async () => undefined),
  start: vi.fn(async () => undefined),
}));

vi.mock("../../services/auth", () => ({
  useAuth: () => h.auth,
  authService: { updateConfig: h.updateConfig, getLastDiagnostic: () => null },
}));
vi.mock("../../database", () => ({
  useDatabase: () => ({
    db: { select: () => Promise.resolve([]) },
    status: "connected",
    storageType: "SQLite Nativo (Desktop)",
    stats: { usuarios: 0, totalRegistros: 0 },
    error: null,
    isReady: true,
    reload: vi.fn(),
    refreshStats: vi.fn(async () => undefined),
  }),
}));
vi.mock("../../services/central/health", () => ({
  useServerHealth: () => ({ status: "online", latencyMs: 7, recheck: () => undefined }),
}));
vi.mock("../../services/config/useExternalConfig", () => ({
  useExternalConfig: () => ({
    config: h.config,
    result: { config: h.config, environment: "Desenvolvimento", source: "default", isOverridden: false },
    reload: vi.fn(),
  }),
}));
vi.mock("../../services/shell/documentHooks", async (original) => ({
  ...(await original<typeof import("../../services/shell/documentHooks")>()),
  releaseDocuments: h.release,
  startVaultSession: h.start,
}));
vi.mock("../../services/update", async (original) => ({
  ...(await original<typeof import("../../services/update")>()),
  isRestartPending: () => h.restartPending,
}));
vi.mock("./slots", async (original) => ({
  ...(await original<typeof import("./slots")>()),
  IndicadorSincronizacao: () => null,
  SupervisionAlerts: () => null,
}));

import { getNotices, postNotice, resetNoticesForTests } from "../../services/notices";
import { AppShell } from "./AppShell";
import * as slots from "./slots";

// The screens' code is loaded ahead, as the page does when idle, so that they render at once.
beforeAll(async () => {
  for (const slot of Object.values(slots)) {
    if (typeof slot === "function" && "preload" in slot) await slot.preload();
  }
});

const SERVER = "https://central.example/api";
const usuario = { id: "u1", cpf: "52998224725", nome: "Ana", email: "a@b", perfil: "Corretor", ativo: 1 };
const sessao = { id: "s1", usuario_id: "u1", token: "t", versao: 1, representacao_id: null, servidor_url: SERVER };

function signedIn(extra: Record<string, unknown> = {}) {
  h.auth = {
    usuario,
    sessao,
    isOffline: false,
    isImpersonated: false,
    impersonatedBy: null,
    loading: false,
    error: null,
    avisoTTL: null,
    logout: vi.fn(async () => undefined),
    clearError: vi.fn(),
    ...extra,
  };
}

beforeEach(() => {
  resetNoticesForTests();
  h.config = { ...DEFAULT_CONFIG, baseUrlServidor: SERVER };
  h.restartPending = false;
  h.updateConfig.mockClear();
  h.release.mockClear();
  h.start.mockClear();
  signedIn();
});
afterEach(() => cleanup());

describe("AppShell", () => {
  it("empties the notices when the identity changes (a renewed session version)", async () => {
    const { rerender } = render(<AppShell />);
    act(() => postNotice({ id: "x", mensagem: "de outra sessão" }));
    rerender(<AppShell />);
    expect(getNotices()).toHaveLength(1);
    signedIn({ sessao: { ...sessao, versao: 2 } });
    rerender(<AppShell />);
    expect(getNotices()).toEqual([]);
    // the vault session follows the session: released, then started for the same key only once
    await act(async () => {});
    expect(h.start).toHaveBeenCalledTimes(1);
  });

  it("releases the vault only after a start under way, and a start replaced by a newer session fails quietly", async () => {
    let failStart!: (error: Error) => void;
    h.start.mockImplementationOnce(() => new Promise<undefined>((_resolve, reject) => (failStart = reject)));
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const vaultFailures = () => errors.mock.calls.filter(([text]) => String(text).includes("cofre"));
    try {
      const { rerender } = render(<AppShell />);
      await act(async () => {});
      expect(h.start).toHaveBeenCalledTimes(1);
      signedIn({ sessao: { ...sessao, id: "s2" } });
      rerender(<AppShell />);
      await act(async () => {});
      expect(h.release).not.toHaveBeenCalled();
      await act(async () => failStart(new Error("A sessão do cofre de documentos foi encerrada.")));
      expect(h.release).toHaveBeenCalledTimes(1);
      expect(h.start).toHaveBeenCalledTimes(2);
      expect(h.start).toHaveBeenLastCalledWith(expect.objectContaining({ sessaoId: "s2" }));
      expect(vaultFailures()).toEqual([]);
      // a start that fails for the key still current is reported
      h.start.mockRejectedValueOnce(new Error("bloqueado"));
      signedIn({ sessao: { ...sessao, id: "s3" } });
      rerender(<AppShell />);
      await act(async () => {});
      expect(vaultFailures()).toEqual([["Falha ao preparar o cofre de documentos da sessão:", expect.any(Error)]]);
    } finally {
      errors.mockRestore();
    }
  });

  it("Ctrl+Shift+E and Meta+Shift+e toggle the export dialog, not while a restart is pending", () => {
    render(<AppShell />);
    const dialog = () => screen.queryByRole("dialog", { name: "Exportação de emergência" });
    fireEvent.keyDown(window, { key: "E", ctrlKey: true, shiftKey: true });
    expect(dialog()).not.toBeNull();
    fireEvent.keyDown(window, { key: "e", metaKey: true, shiftKey: true });
    expect(dialog()).toBeNull();
    fireEvent.keyDown(window, { key: "e", ctrlKey: true });
    expect(dialog()).toBeNull();
    h.restartPending = true;
    fireEvent.keyDown(window, { key: "E", ctrlKey: true, shiftKey: true });
    expect(dialog()).toBeNull();
  });

  it("a reload with another server signs out first; one with only a new time-out passes only that", async () => {
    const { rerender } = render(<AppShell />);
    h.config = { ...h.config, timeoutSessaoMinutos: 90 };
    await act(async () => rerender(<AppShell />));
    expect(h.updateConfig).toHaveBeenLastCalledWith({ timeoutSessaoMinutos: 90 });
    expect(h.auth.logout).not.toHaveBeenCalled();
    h.config = { ...h.config, baseUrlServidor: "https://outra.example/api" };
    await act(async () => rerender(<AppShell />));
    expect(h.auth.logout).toHaveBeenCalledTimes(1);
    expect(h.updateConfig).toHaveBeenLastCalledWith({
      baseUrlServidor: "https://outra.example/api",
      timeoutSessaoMinutos: 90,
    });
  });

  it("shows the header for the signed-in user with the health tooltip", () => {
    render(<AppShell />);
    expect(screen.getByTestId("pilula-usuario").textContent).toContain("AnaCorretor");
    expect(screen.getByTestId("status-servidor").getAttribute("title")).toBe(
      `Servidor Central ORVANE ativo (7ms) em ${SERVER}`,
    );
    expect(screen.getByTestId("barra-status-sessao").textContent).toBe("Sessão: 480 min (8h) • Online (API Central)");
    expect(screen.queryByRole("navigation", { name: "Área de trabalho" })).toBeNull();
  });
});
