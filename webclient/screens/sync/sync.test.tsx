// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { EvaluationRow, SyncQueueStatus } from "../../services/sync/SyncEngine";
import { syncView } from "./syncTexts";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.doUnmock("../../services/sync/SyncEngine");
  vi.resetModules();
});

function ev(status: string, extra: Partial<EvaluationRow> = {}): EvaluationRow {
  return {
    id: crypto.randomUUID(),
    status,
    id_prova_envelope: "700081",
    ultimo_erro: null,
    tentativas: 0,
    criado_em: "2026-12-13T10:00:00.000Z",
    ...extra,
  } as EvaluationRow;
}

function queue(avaliacoes: EvaluationRow[], extra: Partial<SyncQueueStatus> = {}): SyncQueueStatus {
  return {
    avaliacoes,
    pendentes: avaliacoes.filter((r) => r.status === "PENDENTE" || r.status === "ERRO").length,
    ...extra,
  };
}

const NOW = new Date(2026, 11, 13, 10, 0, 0).getTime();

describe("indicator texts", () => {
  it.each<[string, SyncQueueStatus | null, boolean, string]>([
    ["before the first read", null, false, "Sincronização: Consultando a fila local…"],
    ["after a failed read", null, true, "Sincronização: Não foi possível consultar a fila local."],
    ["nothing at all", queue([]), false, "Sincronização: Todas as avaliações enviadas"],
    ["one pending", queue([ev("PENDENTE")]), false, "Sincronização: 1 avaliação pendente de envio"],
    [
      "two pending and one held",
      queue([ev("PENDENTE"), ev("ERRO"), ev("PENDENTE", { id_prova_envelope: "CONTINGENCIA:d:1:2" })]),
      false,
      "Sincronização: 2 avaliações pendentes de envio · 1 avaliação retida em contingência",
    ],
    [
      "two held only",
      queue([
        ev("PENDENTE", { id_prova_envelope: "CONTINGENCIA:d:1:2" }),
        ev("PENDENTE", { id_prova_envelope: "CONTINGENCIA:d:1:3" }),
      ]),
      false,
      "Sincronização: 2 avaliações retidas em contingência",
    ],
    [
      "in review",
      queue([ev("CONFLITO"), ev("SINCRONIZADO")]),
      false,
      "Sincronização: 1 avaliação requer revisão manual",
    ],
    [
      "waiting",
      queue([ev("PENDENTE")], { proximaTentativaEm: NOW + 65_000 }),
      false,
      "Sincronização: 1 avaliação pendente de envio Suas notas estão salvas nesta estação. Nova tentativa a partir de 13/12/2026, 10:01:05.",
    ],
    [
      "blocked and waiting",
      queue([ev("PENDENTE")], { bloqueio: "Bloqueio X", proximaTentativaEm: NOW + 1_000 }),
      false,
      "Sincronização bloqueada: Bloqueio X 1 avaliação pendente de envio Suas notas estão salvas nesta estação. Nova tentativa a partir de 13/12/2026, 10:00:01.",
    ],
    ["blocked", queue([ev("PENDENTE")], { bloqueio: "Bloqueio X" }), false, "Sincronização bloqueada: Bloqueio X"],
  ])("%s", (_label, status, failed, title) => {
    expect(syncView(status, failed, NOW).titulo).toBe(title);
  });
});

describe("the indicator", () => {
  async function mountWith(
    read: (n: number) => Promise<SyncQueueStatus>,
    run = vi.fn(async (..._args: unknown[]) => {}),
  ) {
    let reads = 0;
    vi.doMock("../../services/sync/SyncEngine", async (importOriginal) => ({
      ...(await importOriginal<typeof import("../../services/sync/SyncEngine")>()),
      readSyncQueue: () => read(++reads),
      runSync: run,
    }));
    const { IndicadorSincronizacao } = await import("./IndicadorSincronizacao");
    const db = { select: async () => [] } as never;
    const clock = { agora: () => Date.now(), aleatorio: () => 0 };
    render(<IndicadorSincronizacao db={db} baseUrlServidor="https://c/api" tempo={clock} />);
    return { run, reads: () => reads };
  }

  it("keeps only the newest read, re-reads on a saved evaluation and shows the states", async () => {
    let resolveFirst!: (q: SyncQueueStatus) => void;
    const { reads } = await mountWith((n) =>
      n === 1 ? new Promise((r) => (resolveFirst = r)) : Promise.resolve(queue([ev("PENDENTE"), ev("PENDENTE")])),
    );
    const button = screen.getByTestId("sync-status-indicator");
    expect(button.className).toContain("amber");
    await act(async () => void window.dispatchEvent(new Event("mirtandex:avaliacao-local-gravada")));
    expect(reads()).toBe(2);
    expect(button.textContent).toContain("2");
    await act(async () => resolveFirst(queue([])));
    // the overtaken first read is dropped
    expect(button.getAttribute("title")).toBe("Sincronização: 2 avaliações pendentes de envio");
    fireEvent.click(button);
    expect(screen.getByRole("dialog", { name: "Auditoria de sincronização" })).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("runs on its timer, and re-arms the timer when the next attempt changes", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const next = Date.now() + 60_000;
    const { run } = await mountWith(async () => queue([ev("PENDENTE")], { proximaTentativaEm: next }));
    // the first read lands, and the timer follows its next attempt
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(30_000);
    });
    expect(run).not.toHaveBeenCalled();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(31_000);
    });
    expect(run).toHaveBeenCalledTimes(1);
    expect(run.mock.calls[0][2]).toBe(false);
  });
});
