// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { PublicUser } from "../../services/central/ids";
import { DEFAULT_CONFIG, type ExternalConfig } from "../../services/theme/ThemeCatalog";
import { GradingArea, type GradingAreaProps } from "./GradingArea";
import { DistribuicaoCorretores, FilaEspecial } from "./slots";

// The panels' code is loaded ahead, as the page does when idle, so that they render at once.
beforeAll(async () => {
  await FilaEspecial.preload();
  await DistribuicaoCorretores.preload();
});

afterEach(() => cleanup());

// The shell's panel rules are tested here; the special-attention screens have tests of their own.
vi.mock("../special-attention/FilaEspecial", () => ({ FilaEspecial: () => <p data-testid="tela-fila-especial" /> }));
vi.mock("../special-attention/DistribuicaoCorretores", () => ({
  DistribuicaoCorretores: () => <p data-testid="tela-distribuicao-corretores" />,
}));

const user = (perfil: string): PublicUser => ({
  id: "u1",
  cpf: "52998224725",
  nome: "Ana",
  email: "a@b.com",
  perfil,
  ativo: 1,
  autorizacao_offline_ate: null,
});

function areaProps(perfil: string, props: Partial<GradingAreaProps> = {}): GradingAreaProps {
  return {
    hidden: false,
    usuario: user(perfil),
    sessao: { id: "s1", usuario_id: "u1", servidor_url: "https://c/api", versao: 1 },
    isOffline: false,
    impersonatedBy: null,
    config: DEFAULT_CONFIG as ExternalConfig,
    db: null,
    online: true,
    editPending: false,
    specialSaving: false,
    gradingOpen: false,
    onEdit: vi.fn(),
    onSpecialSaving: vi.fn(),
    onGradingOpen: vi.fn(),
    onOnlineScreen: vi.fn(),
    onRepresent: vi.fn(),
    onShowArea: vi.fn(),
    ...props,
  };
}

function area(perfil: string, props: Partial<GradingAreaProps> = {}) {
  return render(<GradingArea {...areaProps(perfil, props)} />);
}

const buttons = () => screen.queryAllByRole("button").map((b) => b.textContent);

describe("grading area", () => {
  it("asks before a panel switch would discard pending edits", () => {
    area("Pedagogo", { editPending: true });
    expect(screen.getByTestId("tela-fila-especial")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Abrir distribuição regular" }));
    const dialog = screen.getByRole("alertdialog", { name: "Descartar edições antes de trocar de painel" });
    expect(dialog.textContent).toContain("Há dados não gravados. A troca de painel descartará essas edições.");
    fireEvent.click(screen.getByRole("button", { name: "Continuar no painel" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(screen.getByTestId("tela-fila-especial")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Abrir distribuição regular" }));
    fireEvent.click(screen.getByRole("button", { name: "Descartar e trocar de painel" }));
    expect(screen.queryByTestId("tela-fila-especial")).toBeNull();
    expect(screen.getByTestId("resolvendo-visao").textContent).toBe("Preparando a correção...");
    expect(buttons()).toContain("Abrir correção especial");
  });

  it("switches at once without edits and not at all while a special save runs", () => {
    const { unmount } = area("Coordenador");
    fireEvent.click(screen.getByRole("button", { name: "Abrir distribuição dos corretores" }));
    expect(screen.getByTestId("tela-distribuicao-corretores")).toBeTruthy();
    expect(buttons()).toContain("Abrir correção regular");
    unmount();
    area("Coordenador", { specialSaving: true });
    for (const b of screen.getAllByRole("button")) expect(b).toHaveProperty("disabled", true);
    expect(screen.queryByTestId("barra-status-sessao")).toBeNull();
  });

  it.each([
    [false, null, "Sessão: 480 min (8h) • Online (API Central)"],
    [true, null, "Sessão: 480 min (8h) • Offline Local"],
    [false, "Gabriela", "Sessão: 480 min (8h) • Online (API Central) • Representado por Gabriela"],
  ])("session bar (offline %s, representing %s)", (isOffline, nome, text) => {
    area("Corretor", { isOffline, impersonatedBy: nome ? { ...user("Administrador"), nome } : null });
    expect(screen.getByTestId("barra-status-sessao").textContent).toBe(text);
    expect(buttons()).toEqual([]);
  });

  it("hides the session bar while a grading is open or an edit is pending; an administrator may represent from it", () => {
    const { unmount } = area("Corretor", { gradingOpen: true });
    expect(screen.queryByTestId("barra-status-sessao")).toBeNull();
    unmount();
    const onRepresent = vi.fn();
    area("Administrador", { onRepresent });
    fireEvent.click(screen.getByRole("button", { name: "Representar" }));
    expect(onRepresent).toHaveBeenCalled();
  });

  it("stays mounted but hidden and inert under the supervision panel; its panel buttons still open the distribution", () => {
    const onShowArea = vi.fn();
    const { rerender } = area("Supervisor", { hidden: true, onShowArea });
    const el = screen.getByTestId("area-correcao");
    expect(el.hidden).toBe(true);
    expect(el.hasAttribute("inert")).toBe(true);
    // the layout classes must not override the attribute's display: none
    expect(el.className).toBe("hidden");
    const open = screen.getByRole("button", { name: "Abrir distribuição dos corretores" });
    expect(open.closest("[inert]")).toBeNull();
    fireEvent.click(open);
    expect(onShowArea).toHaveBeenCalledTimes(1);
    expect(screen.getByTestId("tela-distribuicao-corretores")).toBeTruthy();
    rerender(<GradingArea {...areaProps("Supervisor", { onShowArea })} />);
    expect(screen.getByTestId("area-correcao").hidden).toBe(false);
  });
});
