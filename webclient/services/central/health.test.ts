// @vitest-environment jsdom
import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { harnessForFile } from "./test/bridge";
import { SimScope } from "../../../tools/central-simulator/control";
import { checkHealthAhead, checkServerHealth, useServerHealth } from "./health";

harnessForFile();

describe("checkServerHealth", () => {
  it("reports online with the latency, or offline with the reason", async () => {
    const sim = new SimScope();
    const online = await checkServerHealth(`${sim.baseUrl()}//`);
    expect(online).toMatchObject({ status: "online" });
    expect(Number.isInteger(online.latencyMs)).toBe(true);
    expect((await sim.log()).map((e) => e.url)).toEqual([`/s/${sim.name}/api/health`]);

    await sim.addRules({ path: "/health", status: 503, body: { mensagem: "manutenção" } });
    expect(await checkServerHealth(sim.baseUrl())).toMatchObject({
      status: "offline",
      error: "Servidor retornou HTTP 503",
    });
    expect(await checkServerHealth("")).toMatchObject({ status: "offline", error: "URL do servidor não configurada" });
    expect(await checkServerHealth("http://127.0.0.1:47443/api")).toMatchObject({
      status: "offline",
      error: "url not allowed on the configured scope: http://127.0.0.1:47443/api/health",
    });
  });

  it("gives up after 5 s", async () => {
    const sim = new SimScope();
    await sim.addRules({ path: "/health", delayMs: 7000, status: 200, body: {} });
    const result = await checkServerHealth(sim.baseUrl());
    expect(result.status).toBe("offline");
    expect(result.error).toContain("5000 ms");
  }, 10_000);
});

describe("useServerHealth", () => {
  it("checks at once and on demand, and restarts on a new address", async () => {
    const sim = new SimScope();
    const { result, rerender, unmount } = renderHook(({ base }) => useServerHealth(base, 60_000), {
      initialProps: { base: sim.baseUrl() },
    });
    expect(result.current.status).toBe("checking");
    await waitFor(() => expect(result.current.status).toBe("online"));

    await sim.addRules({ path: "/health", status: 500, body: {} });
    act(() => result.current.recheck());
    await waitFor(() => expect(result.current.error).toBe("Servidor retornou HTTP 500"));

    rerender({ base: "" });
    await waitFor(() => expect(result.current.error).toBe("URL do servidor não configurada"));
    unmount();
    expect((await sim.log()).length).toBe(2);
  });

  it("takes over the check started ahead for its address, its answer shown from the first render", async () => {
    const sim = new SimScope();
    const other = new SimScope();
    checkHealthAhead(sim.baseUrl());
    await waitFor(() => expect(sim.log()).resolves.toHaveLength(1));
    await new Promise((r) => setTimeout(r, 200));
    const first = renderHook(({ base }) => useServerHealth(base, 60_000), { initialProps: { base: sim.baseUrl() } });
    expect(first.result.current.status).toBe("online");
    first.unmount();
    expect(await sim.log()).toHaveLength(1);

    // one for another address is not taken, nor is it taken twice
    checkHealthAhead(sim.baseUrl());
    const second = renderHook(({ base }) => useServerHealth(base, 60_000), { initialProps: { base: other.baseUrl() } });
    expect(second.result.current.status).toBe("checking");
    await waitFor(() => expect(second.result.current.status).toBe("online"));
    second.unmount();
    const third = renderHook(({ base }) => useServerHealth(base, 60_000), { initialProps: { base: sim.baseUrl() } });
    expect(third.result.current.status).toBe("checking");
    await waitFor(() => expect(third.result.current.status).toBe("online"));
    third.unmount();
    expect(await other.log()).toHaveLength(1);
  });

  it("drops an answer for the previous address that arrives after the switch", async () => {
    const slow = new SimScope();
    const fast = new SimScope();
    await slow.addRules({ path: "/health", delayMs: 1500, status: 503, body: {} });
    const { result, rerender, unmount } = renderHook(({ base }) => useServerHealth(base, 60_000), {
      initialProps: { base: slow.baseUrl() },
    });
    await waitFor(() => expect(slow.log()).resolves.toHaveLength(1));
    rerender({ base: fast.baseUrl() });
    await waitFor(() => expect(result.current.status).toBe("online"));
    await new Promise((r) => setTimeout(r, 2000));
    expect(result.current.status).toBe("online");
    unmount();
  });
});
