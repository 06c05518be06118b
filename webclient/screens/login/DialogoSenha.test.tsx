// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PasswordChangeConfirmedError } from "../../services/central/errors";

const auth = vi.hoisted(() => ({ alterarSenha: vi.fn(), esqueciSenha: vi.fn() }));
vi.mock("../../services/auth", () => ({ authService: auth }));

import { CONFIRMATION_MISMATCH, DialogoAlteracaoSenha, firstChangeProblem } from "./DialogoAlteracaoSenha";
import { DialogoRecuperacaoSenha } from "./DialogoRecuperacaoSenha";
import { DEFAULT_CONNECTION_TEXT, DialogoSenha } from "./DialogoSenha";

const CPF = "529.982.247-25";

beforeEach(() => {
  auth.alterarSenha.mockReset();
  auth.esqueciSenha.mockReset();
});
afterEach(() => cleanup());

function Frame({
  onEnviar,
  alcancavel = true,
  enviando = false,
}: {
  onEnviar: () => void;
  alcancavel?: boolean;
  enviando?: boolean;
}) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>abrir</button>
      {open && (
        <DialogoSenha
          titulo="T"
          descricao="D"
          alcancavel={alcancavel}
          enviando={enviando}
          rotuloEnviar="Enviar [Enter]"
          onEnviar={onEnviar}
          onFechar={() => setOpen(false)}
        >
          <input aria-label="primeiro" />
          <input aria-label="ultimo" />
        </DialogoSenha>
      )}
    </>
  );
}

describe("DialogoSenha", () => {
  it("takes the focus, keeps it inside, locks the page scroll and gives the focus back on Escape", () => {
    render(<Frame onEnviar={vi.fn()} />);
    const opener = screen.getByRole("button", { name: "abrir" });
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement).toBe(screen.getByLabelText("primeiro"));
    expect(document.body.style.overflow).toBe("hidden");
    const submit = screen.getByRole("button", { name: "Enviar [Enter]" });
    submit.focus();
    fireEvent.keyDown(submit, { key: "Tab" });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Fechar diálogo" }));
    fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(submit);
    // focus that wanders outside is brought back
    act(() => opener.focus());
    expect(screen.getByRole("dialog").contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(screen.getByLabelText("primeiro"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.body.style.overflow).toBe("");
    expect(document.activeElement).toBe(opener);
  });

  it("submits on Enter only in the last field, never while composing or sending", () => {
    const onEnviar = vi.fn();
    const { rerender } = render(<Frame onEnviar={onEnviar} />);
    fireEvent.click(screen.getByRole("button", { name: "abrir" }));
    fireEvent.keyDown(screen.getByLabelText("primeiro"), { key: "Enter" });
    expect(onEnviar).not.toHaveBeenCalled();
    fireEvent.keyDown(screen.getByLabelText("ultimo"), { key: "Enter", isComposing: true });
    fireEvent.keyDown(screen.getByLabelText("ultimo"), { key: "Enter", keyCode: 229 });
    expect(onEnviar).not.toHaveBeenCalled();
    fireEvent.keyDown(screen.getByLabelText("ultimo"), { key: "Enter" });
    expect(onEnviar).toHaveBeenCalledTimes(1);
    rerender(<Frame onEnviar={onEnviar} enviando />);
    fireEvent.keyDown(screen.getByLabelText("ultimo"), { key: "Enter" });
    expect(onEnviar).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Enviando…" })).toHaveProperty("disabled", true);
  });

  it("while the central service is unreachable shows the connection text and never submits", () => {
    const onEnviar = vi.fn();
    render(<Frame onEnviar={onEnviar} alcancavel={false} />);
    fireEvent.click(screen.getByRole("button", { name: "abrir" }));
    expect(screen.getByRole("alert").textContent).toBe(DEFAULT_CONNECTION_TEXT);
    expect(screen.getByRole("button", { name: "Enviar [Enter]" })).toHaveProperty("disabled", true);
    fireEvent.keyDown(screen.getByLabelText("ultimo"), { key: "Enter" });
    fireEvent.submit(screen.getByRole("button", { name: "Enviar [Enter]" }).closest("form")!);
    expect(onEnviar).not.toHaveBeenCalled();
  });
});

describe("password change checks", () => {
  const ok = { cpf: CPF, email: "a@b.com", atual: "velha1", nova: "novaSenha1", confirmacao: "novaSenha1" };
  it.each([
    ["cpf", { ...ok, cpf: "111.111.111-11", email: "x" }, "Informe um CPF válido, incluindo os dígitos verificadores."],
    ["email", { ...ok, email: "sem-arroba", atual: "" }, "Informe um e-mail válido."],
    ["atual", { ...ok, atual: "", nova: "1" }, "Informe a senha atual."],
    ["nova", { ...ok, nova: "123", confirmacao: "x" }, undefined],
    ["confirmacao", { ...ok, confirmacao: "outra" }, CONFIRMATION_MISMATCH],
  ])("the first failing check is %s", (campo, values, mensagem) => {
    const problem = firstChangeProblem(values);
    expect(problem?.campo).toBe(campo);
    if (mensagem) expect(problem?.mensagem).toBe(mensagem);
  });

  it("a confirmed change that failed afterwards empties every password but keeps CPF and e-mail", async () => {
    auth.alterarSenha.mockRejectedValue(new PasswordChangeConfirmedError("Senha alterada, mas a sessão falhou."));
    const onPasswordChanged = vi.fn();
    render(
      <DialogoAlteracaoSenha
        cpf={CPF}
        serverHealth="online"
        onClose={vi.fn()}
        onSuccess={vi.fn()}
        onPasswordChanged={onPasswordChanged}
      />,
    );
    const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
    fireEvent.change(field("E-mail cadastrado"), { target: { value: "a@b.com" } });
    fireEvent.change(field("Senha atual"), { target: { value: "velha1" } });
    fireEvent.change(field("Nova senha"), { target: { value: "novaSenha1" } });
    fireEvent.change(field("Confirmar nova senha"), { target: { value: "novaSenh" } });
    expect(screen.getByText(CONFIRMATION_MISMATCH)).toBeTruthy();
    fireEvent.change(field("Confirmar nova senha"), { target: { value: "novaSenha1" } });
    // Enter in the CPF field does not submit
    fireEvent.keyDown(field("Confirmação do CPF"), { key: "Enter" });
    expect(auth.alterarSenha).not.toHaveBeenCalled();
    await act(async () => {
      fireEvent.keyDown(field("Confirmar nova senha"), { key: "Enter" });
    });
    expect(auth.alterarSenha).toHaveBeenCalledWith({
      cpf: CPF,
      email: "a@b.com",
      senhaAtual: "velha1",
      novaSenha: "novaSenha1",
    });
    expect(await screen.findByText("Senha alterada, mas a sessão falhou.")).toBeTruthy();
    expect(onPasswordChanged).toHaveBeenCalledTimes(1);
    expect([field("Senha atual"), field("Nova senha"), field("Confirmar nova senha")].map((f) => f.value)).toEqual([
      "",
      "",
      "",
    ]);
    expect(field("Confirmação do CPF").value).toBe(CPF);
    expect(field("E-mail cadastrado").value).toBe("a@b.com");
  });

  it("a recovery answer that arrives after the dialog closed changes nothing", async () => {
    let finish: () => void = () => undefined;
    auth.esqueciSenha.mockReturnValue(new Promise<void>((r) => (finish = r)));
    const onSuccess = vi.fn();
    const onClose = vi.fn();
    const { unmount } = render(
      <DialogoRecuperacaoSenha cpf={CPF} serverHealth="checking" onClose={onClose} onSuccess={onSuccess} />,
    );
    fireEvent.keyDown(screen.getByLabelText("Confirmação do CPF"), { key: "Enter" });
    expect(auth.esqueciSenha).toHaveBeenCalledWith(CPF);
    unmount();
    await act(async () => finish());
    expect(onSuccess).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });
});
