// @vitest-environment jsdom
import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { LOAD_FAILURE_MESSAGE, buildConfigResult, setCurrentConfig } from "./ExternalConfig";
import { startStation, type TestStation } from "./testStation";
import { useExternalConfig } from "./useExternalConfig";

let station: TestStation | null = null;
afterEach(async () => {
  cleanup();
  await station?.stop();
  station = null;
});

it("loads on first use, reports a failed load, reloads, and follows replacements", async () => {
  station = await startStation({ portable: true });
  station.write("midia/dados/mirtande.conf", "tema=revista\nexibirBarraCota=talvez\n");

  const { result } = renderHook(() => useExternalConfig());
  expect(result.current.loading).toBe(true);
  await waitFor(() => expect(result.current.loading).toBe(false));
  expect(result.current.error).toBe(LOAD_FAILURE_MESSAGE);
  expect(result.current.config.tema).toBe("orvane");

  station.write("midia/dados/mirtande.conf", "tema=revista\nexibirBarraCota=sim\n");
  await act(() => result.current.reload());
  expect(result.current.error).toBeNull();
  expect(result.current.config).toMatchObject({ tema: "revista", exibirBarraCota: true });
  expect(result.current.result.source).toBe("mirtande.conf (portátil)");

  // Another screen replacing the current result is followed at once.
  act(() => setCurrentConfig(buildConfigResult("tema=classico")));
  expect(result.current.config.tema).toBe("classico");

  const custom = buildConfigResult("tema=orvane\nexibirPainelLateral=1");
  act(() => result.current.setCustomResult(custom));
  expect(result.current.result).toBe(custom);
});
