// @vitest-environment jsdom
// The supervision panel's day change against the development central service
// through the real HTTP bridge, in a file of its own so that no earlier panel
// of the same page shares its state.
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.setConfig({ testTimeout: 90_000 });
import { stationForFile } from "../../test/harnessBridgeSuite";
import { SimScope } from "../../../tools/central-simulator/control";
import { USERS, connectAs } from "./test/panelUsers";
import { forgetGrant } from "../../services/supervision";
import { Acompanhamento } from "./Acompanhamento";
import { until } from "./test/realTime";

stationForFile();

let sim: SimScope;
const connect = (who: keyof typeof USERS) => connectAs(sim, who);

const painelLog = async (route: string) => (await sim.log()).filter((e) => e.route === route);

beforeEach(() => {
  sim = new SimScope();
  forgetGrant();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("a day change", () => {
  it("reloads the dates catalogue once when a reply carries another hoje", async () => {
    const conexao = await connect("supervisor");
    render(<Acompanhamento conexao={conexao} />);
    await until(async () => (await painelLog("/painel/relatorios/resumo")).length === 1);
    await sim.setClockOffset(86_400_000);
    // the new day must reach the page through a report before the catalogue's
    // own reload answers (were the catalogue first, there is nothing to reload)
    await sim.addRules({ path: "/painel/datas", delayMs: 3_000, times: 1 });
    fireEvent.click(await screen.findByRole("button", { name: "Atualizar" }));
    await until(async () => (await painelLog("/painel/datas")).length === 3);
    await until(async () => (await painelLog("/painel/relatorios/resumo")).length === 2);
    fireEvent.click(screen.getByRole("button", { name: "Atualizar" }));
    await until(async () => (await painelLog("/painel/relatorios/resumo")).length === 3);
    await new Promise((r) => setTimeout(r, 300));
    // one reload for "Atualizar" each time, and one only for the new day
    expect(await painelLog("/painel/datas")).toHaveLength(4);
  });
});
