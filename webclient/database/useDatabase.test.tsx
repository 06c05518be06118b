// @vitest-environment jsdom
import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { run, startStation, type Station } from "./test/station";

let station: Station | undefined;
afterEach(async () => {
  await station?.stop();
  station = undefined;
});

it("connects, counts and reloads", async () => {
  station = await startStation();
  const { result } = renderHook(() => station!.layer.useDatabase());
  expect(result.current).toMatchObject({
    status: "connecting",
    db: null,
    isReady: false,
    storageType: "Em Memória (Web/Dev)",
  });
  await waitFor(() => expect(result.current.status).toBe("connected"));
  expect(result.current.isReady).toBe(true);
  expect(result.current.storageType).not.toBe("Em Memória (Web/Dev)");
  expect(result.current.stats).toMatchObject({ configuracoesLocais: 0, logRepresentacoes: 0, totalRegistros: 0 });

  await run(
    result.current.db!,
    "INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES ('k', 'v', 'x')",
  );
  await act(() => result.current.reload());
  expect(result.current.stats).toMatchObject({ configuracoesLocais: 1, totalRegistros: 1 });
});

it("shows the opening's failure", async () => {
  station = await startStation();
  station.hook = (cmd, _args, forward) =>
    cmd === "open_native_database" ? Promise.reject("Banco indisponível.") : forward();
  const { result } = renderHook(() => station!.layer.useDatabase());
  await waitFor(() => expect(result.current.status).toBe("error"));
  expect(result.current).toMatchObject({ error: "Banco indisponível.", db: null, isReady: false });
});
