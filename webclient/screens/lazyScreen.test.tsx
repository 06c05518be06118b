// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LOAD_RETRY, lazyScreen } from "./lazyScreen";
import {
  Acompanhamento,
  AlertPreferencesPanel,
  CorrecaoOnline,
  CorrecaoPresencial,
  DistribuicaoCorretores,
  FilaEspecial,
  GradingArea,
  SeletorRepresentacao,
  screensOfProfile,
} from "./shell/slots";

afterEach(() => cleanup());

/** An importer that fails `failures` times, then gives the screen. */
function flakyImporter(failures: number) {
  const importer = vi.fn(async () => {
    if (importer.mock.calls.length <= failures) throw new Error("Importing a module script failed.");
    return ({ nome }: { nome: string; isOpen?: boolean; onClose?: () => void }) => (
      <p data-testid="tela-carregada">Olá, {nome}</p>
    );
  });
  return importer;
}

const settle = () => act(async () => {});

describe("screens loaded on first use", () => {
  it("shows the load failure with its detail and loads again on Tentar novamente", async () => {
    const importer = flakyImporter(1);
    const Tela = lazyScreen("teste-bloco", importer, { label: "a tela de teste" });
    render(<Tela nome="Ana" />);
    expect(screen.getByRole("status").textContent).toBe("Carregando a tela de teste...");
    await settle();
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("Não foi possível carregar a tela de teste.");
    expect(alert.textContent).toContain("Detalhe: Importing a module script failed.");
    const retry = screen.getByRole("button", { name: LOAD_RETRY });
    expect(document.activeElement).toBe(retry);
    fireEvent.click(retry);
    await settle();
    expect(screen.getByTestId("tela-carregada").textContent).toBe("Olá, Ana");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(importer).toHaveBeenCalledTimes(2);
    // loaded once for the page: a second place shows it at once, with no new load
    render(<Tela nome="Bia" />);
    expect(screen.getAllByTestId("tela-carregada").map((p) => p.textContent)).toEqual(["Olá, Ana", "Olá, Bia"]);
    expect(importer).toHaveBeenCalledTimes(2);
  });

  it("a dialog loads only when first opened; its failure offers Fechar as well", async () => {
    const importer = flakyImporter(1);
    const Dialogo = lazyScreen("teste-dialogo", importer, { label: "o diálogo de teste", placement: "dialog" });
    const onClose = vi.fn();
    const { rerender } = render(<Dialogo nome="Ana" isOpen={false} onClose={onClose} />);
    await settle();
    expect(importer).not.toHaveBeenCalled();
    expect(document.body.textContent).toBe("");
    rerender(<Dialogo nome="Ana" isOpen onClose={onClose} />);
    await settle();
    expect(screen.getByRole("alert").textContent).toContain("Não foi possível carregar o diálogo de teste.");
    fireEvent.click(screen.getByRole("button", { name: "Fechar" }));
    expect(onClose).toHaveBeenCalledTimes(1);
    rerender(<Dialogo nome="Ana" isOpen={false} onClose={onClose} />);
    expect(screen.queryByRole("alert")).toBeNull();
    rerender(<Dialogo nome="Ana" isOpen onClose={onClose} />);
    fireEvent.click(screen.getByRole("button", { name: LOAD_RETRY }));
    await settle();
    expect(screen.getByTestId("tela-carregada")).toBeTruthy();
  });

  it("a place in the header shows nothing while loading and a compact failure that keeps the focus where it is", async () => {
    const Indicador = lazyScreen("teste-linha", flakyImporter(1), { label: "o indicador", placement: "inline" });
    render(
      <>
        <input aria-label="campo" autoFocus />
        <Indicador nome="Ana" />
      </>,
    );
    expect(screen.queryByRole("status")).toBeNull();
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(`Não foi possível carregar o indicador.${LOAD_RETRY}`);
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "campo" }));
    fireEvent.click(screen.getByRole("button", { name: LOAD_RETRY }));
    await settle();
    expect(screen.getByTestId("tela-carregada")).toBeTruthy();
  });

  it.each([
    [
      "Corretor",
      [GradingArea, CorrecaoPresencial, CorrecaoOnline],
      [FilaEspecial, Acompanhamento, SeletorRepresentacao],
    ],
    ["Pedagogo", [GradingArea, FilaEspecial, CorrecaoPresencial], [DistribuicaoCorretores, Acompanhamento]],
    [
      "Supervisor",
      [CorrecaoPresencial, FilaEspecial, DistribuicaoCorretores, AlertPreferencesPanel, Acompanhamento],
      [],
    ],
    ["Administrador", [CorrecaoOnline, DistribuicaoCorretores, Acompanhamento, SeletorRepresentacao], [FilaEspecial]],
  ])("loads ahead what the profile %s can reach", (perfil, reached, notReached) => {
    const screens = screensOfProfile(perfil);
    for (const s of reached) expect(screens).toContain(s);
    for (const s of notReached) expect(screens).not.toContain(s);
  });
});
