// @vitest-environment jsdom
// The export dialog, the access dialog and the purge card with their services
// replaced: what each keeps and clears across closes, late outcomes, the
// access dialog's reset and mask, and how a purge report reads.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DatabaseHandle } from "../../database";

const h = vi.hoisted(() => ({
  exportCalls: [] as unknown[],
  exportOutcome: null as null | { resolve: (v: unknown) => void; reject: (e: unknown) => void },
  access: vi.fn(),
  purge: vi.fn(),
}));

vi.mock("../../services/emergency/emergencyExport", async (original) => ({
  ...(await original<typeof import("../../services/emergency/emergencyExport")>()),
  runEmergencyExport: (request: unknown) => {
    h.exportCalls.push(request);
    return new Promise((resolve, reject) => (h.exportOutcome = { resolve, reject }));
  },
}));
vi.mock("../../services/emergency/StationTools", async (original) => ({
  ...(await original<typeof import("../../services/emergency/StationTools")>()),
  checkDiagnosticAccess: h.access,
  purgeLocalData: h.purge,
}));

import { ExportacaoEmergencia } from "./ExportacaoEmergencia";
import { ModalSenhaDiagnostico } from "./ModalSenhaDiagnostico";
import { PurgeCard } from "./PurgeCard";

const db = {} as DatabaseHandle;
const RESULT = {
  success: true,
  message: "Exportação concluída.",
  destinationPath: "/media/x/mirtande-emergencia-1.sqlite",
  foreignKeyCheck: "OK",
  sha256: "ab".repeat(32),
  supervisor: { id: "1", login: "1", nome: "Ana", perfil: "Administrador" },
  stats: { totalRegistros: 12 },
  avaliacoesLocais: 3,
};

beforeEach(() => {
  h.exportCalls = [];
  h.exportOutcome = null;
  h.access.mockReset();
  h.purge.mockReset();
});
afterEach(() => cleanup());

const field = (testid: string) => screen.getByTestId(testid) as HTMLInputElement;
const type = (testid: string, value: string) => fireEvent.change(field(testid), { target: { value } });

describe("ExportacaoEmergencia", () => {
  function Host({ open, handle = db }: { open: boolean; handle?: DatabaseHandle | null }) {
    return <ExportacaoEmergencia isOpen={open} onClose={() => undefined} db={handle} configSource="x (portátil)" />;
  }

  it("keeps the destination across closes, clears the rest, and drops an outcome that arrives after a close", async () => {
    const { rerender } = render(<Host open />);
    expect(field("input-destino-exportacao").value).toBe("/tmp/mirtande-emergencia.sqlite");
    expect(screen.getByTestId("status-midia").textContent).toContain("Ambiente Portátil LiveUSB Ativo");
    type("input-destino-exportacao", " /media/x/y.sqlite ");
    type("input-cpf-exportacao", "846.290.135-98");
    type("input-senha-exportacao", "  ");
    fireEvent.submit(field("input-senha-exportacao").form!);
    expect(h.exportCalls).toEqual([
      { destinationPath: " /media/x/y.sqlite ", supervisorCredentials: { login: "846.290.135-98", senha: "  " } },
    ]);
    expect(screen.getByTestId("btn-exportar-emergencia").textContent).toBe("Exportando e Verificando...");
    expect(field("input-senha-exportacao").value).toBe("  ");

    rerender(<Host open={false} />);
    await act(async () => h.exportOutcome!.resolve(RESULT));
    rerender(<Host open />);
    expect(screen.queryByTestId("resultado-exportacao")).toBeNull();
    expect(field("input-destino-exportacao").value).toBe(" /media/x/y.sqlite ");
    expect(field("input-cpf-exportacao").value).toBe("");
    expect(field("input-senha-exportacao").value).toBe("");

    type("input-cpf-exportacao", "1");
    type("input-senha-exportacao", "s");
    fireEvent.submit(field("input-senha-exportacao").form!);
    await act(async () => h.exportOutcome!.resolve(RESULT));
    const box = screen.getByTestId("resultado-exportacao").textContent;
    for (const line of [
      "Base SQLite Exportada com Sucesso!",
      "Destino: /media/x/mirtande-emergencia-1.sqlite",
      "Integridade: PRAGMA integrity_check: OK",
      "Chaves estrangeiras: PRAGMA foreign_key_check: OK",
      `SHA-256: ${"ab".repeat(32)}`,
      "Operador responsável: Ana (Administrador)",
      "Outros registros no destino: 12",
      "Avaliações Locais no Destino: 3",
    ]) {
      expect(box).toContain(line);
    }
    expect(field("input-senha-exportacao").value).toBe("");
    expect(field("input-cpf-exportacao").value).toBe("1");
  });

  it("starts the destination at the Windows folder under a Windows user agent", () => {
    const agent = vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    try {
      render(<Host open />);
      expect(field("input-destino-exportacao").value).toBe("C:\\contingencia\\mirtande-emergencia.sqlite");
    } finally {
      agent.mockRestore();
    }
  });

  it("shows a failure (an Error or a bare text) and refuses without a database handle", async () => {
    const { rerender } = render(<Host open />);
    type("input-cpf-exportacao", "1");
    type("input-senha-exportacao", "s");
    fireEvent.submit(field("input-senha-exportacao").form!);
    await act(async () => h.exportOutcome!.reject("Credenciais inválidas."));
    expect(screen.getByRole("alert").textContent).toBe("Falha na Operação de Emergência:Credenciais inválidas.");
    fireEvent.submit(field("input-senha-exportacao").form!);
    await act(async () => h.exportOutcome!.reject(new Error("Caminho de destino não informado.")));
    expect(screen.getByRole("alert").textContent).toContain("Caminho de destino não informado.");

    rerender(<Host open handle={null} />);
    fireEvent.submit(field("input-senha-exportacao").form!);
    expect(screen.getByRole("alert").textContent).toContain("Banco de dados local não está conectado.");
    expect(h.exportCalls).toHaveLength(2);
  });
});

describe("ModalSenhaDiagnostico", () => {
  const admin = {
    id: "a",
    cpf: "84629013598",
    nome: "Ana",
    email: "a@x",
    perfil: "Administrador",
    ativo: 1,
    autorizacao_offline_ate: null,
  };

  it("pre-fills a diagnostics profile's CPF, masks typed digits and reports an accepted user", async () => {
    const onSuccess = vi.fn();
    const onClose = vi.fn();
    // already in the first render, before any effect runs
    expect(
      renderToStaticMarkup(
        <ModalSenhaDiagnostico isOpen onSuccess={onSuccess} onClose={onClose} db={db} usuarioAtual={admin} />,
      ),
    ).toContain('value="846.290.135-98"');
    const { rerender } = render(
      <ModalSenhaDiagnostico isOpen onSuccess={onSuccess} onClose={onClose} db={db} usuarioAtual={admin} />,
    );
    expect(field("input-cpf-diagnostico").value).toBe("846.290.135-98");
    rerender(
      <ModalSenhaDiagnostico
        isOpen
        onSuccess={onSuccess}
        onClose={onClose}
        db={db}
        usuarioAtual={{ ...admin, perfil: "Corretor" }}
      />,
    );
    expect(field("input-cpf-diagnostico").value).toBe("");
    type("input-cpf-diagnostico", "1114447773");
    expect(field("input-cpf-diagnostico").value).toBe("111.444.777-3");
    type("input-cpf-diagnostico", "tecnico@x");
    expect(field("input-cpf-diagnostico").value).toBe("tecnico@x");
    expect((screen.getByTestId("btn-confirmar-diagnostico") as HTMLButtonElement).disabled).toBe(true);

    h.access.mockResolvedValueOnce({ sucesso: false, erro: "" });
    type("input-senha-diagnostico", "errada");
    await act(async () => fireEvent.click(screen.getByTestId("btn-confirmar-diagnostico")));
    expect(screen.getByTestId("erro-senha-diagnostico").textContent).toBe(
      "Credenciais inválidas ou acesso não permitido.",
    );
    type("input-senha-diagnostico", "certa");
    expect(screen.queryByTestId("erro-senha-diagnostico")).toBeNull();

    const row = { ...admin, id: "t", senha_hash: "h" };
    h.access.mockResolvedValueOnce({ sucesso: true, usuario: row });
    await act(async () => fireEvent.click(screen.getByTestId("btn-confirmar-diagnostico")));
    expect(h.access).toHaveBeenLastCalledWith(db, { cpf: "tecnico@x", senha: "certa" });
    expect(onSuccess).toHaveBeenCalledWith(row);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe("PurgeCard", () => {
  it("disables the button while running and shows a refusal as an alert, never as a success", async () => {
    let finish: (v: unknown) => void = () => undefined;
    h.purge.mockReturnValueOnce(new Promise((resolve) => (finish = resolve)));
    render(<PurgeCard db={db} tecnico={{ nome: "Téc", cpf: "1" }} />);
    fireEvent.click(screen.getByTestId("btn-purge-local-data"));
    const button = screen.getByTestId("btn-purge-local-data") as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe("Sanitizando estação...");
    expect(h.purge).toHaveBeenCalledWith(db, { nome: "Téc", cpf: "1" });
    const refusal =
      "Desmobilização recusada: 1 avaliação(ões) ainda não sincronizada(s) com a central. Nenhum dado foi apagado.";
    await act(async () =>
      finish({
        sucesso: false,
        itensPurgados: [],
        erros: [refusal],
        desmobilizadaEm: "2026-12-14T02:00:00.000Z",
        estacaoSanitizada: false,
        mensagem: refusal,
        operadorAutorizador: "Téc (1)",
      }),
    );
    const report = screen.getByTestId("relatorio-purge");
    expect(report.textContent).not.toContain("Sanitização concluída");
    expect(screen.getByRole("alert").textContent).toBe(refusal);
    expect(report.textContent).toContain("Usuário: Téc (1)");
    expect(report.textContent).toContain("Status da estação: Parcial");

    // the last report outlives the card (the drawer hidden and shown again)
    cleanup();
    h.purge.mockResolvedValueOnce({
      sucesso: true,
      itensPurgados: ["A", "B"],
      erros: [],
      desmobilizadaEm: "2026-12-14T02:01:00.000Z",
      estacaoSanitizada: true,
      mensagem: "ok",
    });
    render(<PurgeCard db={db} tecnico={null} />);
    expect(screen.getByTestId("relatorio-purge").textContent).toContain("Parcial");
    await act(async () => fireEvent.click(screen.getByTestId("btn-purge-local-data")));
    expect(h.purge).toHaveBeenLastCalledWith(db, null);
    const text = screen.getByTestId("relatorio-purge").textContent;
    expect(text).toContain("✓ Sanitização concluída com sucesso (2026-12-14T02:01:00.000Z)");
    expect(text).toContain("Status da estação: 0 dados confidenciais remanescentes (Sanitizada)");
    expect(text).toContain("Itens limpos: A, B");
    expect(text).not.toContain("Usuário:");
  });
});
