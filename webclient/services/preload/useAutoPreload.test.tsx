// @vitest-environment jsdom
import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

afterEach(() => {
  vi.doUnmock("../auth");
  vi.doUnmock("./BatchPreloader");
  vi.doUnmock("../../database/client");
  vi.resetModules();
});

const SERVER = "https://central/api";

async function hookWith(cached: unknown[], failures: unknown[], activeAfter: unknown[]) {
  const preloadBatch = vi.fn(async (_db: unknown, _server: string, progress: (p: { mensagem: string }) => void) => {
    progress({ mensagem: "1 envelopes atribuídos." });
  });
  let listed = 0;
  vi.doMock("../auth", () => ({
    useAuth: () => ({
      usuario: { id: "usr-101" },
      sessao: {
        id: "s1",
        versao: 1,
        usuario_id: "usr-101",
        servidor_url: SERVER,
        offline_valido: 0,
        ttl_expiracao: Date.now() + 3_600_000,
      },
      avisoTTL: null,
    }),
  }));
  vi.doMock("../../database/client", () => ({ getDatabase: async () => ({}) }));
  vi.doMock("./BatchPreloader", () => ({
    preloadBatch,
    listSessionExams: async () => (listed++ === 0 ? cached : activeAfter),
    listPreloadFailures: async () => failures,
  }));
  const { useAutoPreload, AUTO_PRELOAD_TEXTS } = await import("./useAutoPreload");
  const view = renderHook(() => useAutoPreload({ baseUrlServidor: SERVER, online: true, emEscuta: true }));
  return { view, preloadBatch, texts: AUTO_PRELOAD_TEXTS };
}

describe("the automatic pre-load", () => {
  it("does not contact the central service when exams are cached, unless asked to try again", async () => {
    const { view, preloadBatch } = await hookWith([{ id: "x" }], [], [{ id: "x" }]);
    await waitFor(() => expect(view.result.current.carregando).toBe(false));
    expect(preloadBatch).not.toHaveBeenCalled();
    await act(async () => view.result.current.tentarNovamente());
    await waitFor(() => expect(preloadBatch).toHaveBeenCalledTimes(1));
    expect(view.result.current.erro).toBeNull();
  });

  it.each([
    [
      "nothing cached afterwards",
      [],
      [],
      "Nenhuma prova atribuída a este corretor. Confira a distribuição e tente novamente.",
    ],
    [
      "failures recorded",
      [{ mensagem: "HTTP 500" }],
      [{ id: "x" }],
      "Alguns envelopes não puderam ser carregados. Tente novamente.",
    ],
  ])("after a run with %s, shows its text", async (_label, failures, after, text) => {
    const { view, preloadBatch } = await hookWith([], failures, after);
    await waitFor(() => expect(view.result.current.erro).toBe(text));
    expect(preloadBatch).toHaveBeenCalledTimes(1);
    expect(view.result.current.carregando).toBe(false);
  });
});
