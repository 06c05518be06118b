// @vitest-environment jsdom
// The supervision panel's day change against the development central service
// through the real HTTP bridge, in a file of its own so that no earlier panel
// of the same page shares its state.
import { mkdirSync } from "node:fs";
import path from "node:path";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

vi.setConfig({ testTimeout: 90_000 });
import { installHarnessBridge, startHarness, type Harness } from "../../test/harness";
import { SimScope } from "../../../tools/central-simulator/control";
import { signIn } from "../../../tools/central-simulator/painel-control";
import { forgetGrant, type PainelConnection } from "../../services/supervision";
import { Acompanhamento } from "./Acompanhamento";
import { until } from "./test/realTime";

let harness: Harness;
let uninstall: () => void;

beforeAll(async () => {
  harness = await startHarness();
  mkdirSync(path.join(harness.configHome, "br.org.orvane.mirtande"), { recursive: true });
  uninstall = installHarnessBridge(harness);
});

afterAll(async () => {
  uninstall();
  await harness.stop();
});

const USERS = {
  supervisor: ["12345678909", "supervisor123", "usr-102"],
  admin: ["84629013598", "admin123", "usr-107"],
  grader: ["52998224725", "corretor123", "usr-101"],
  coordinator: ["39053344705", "coordenador123", "usr-104"],
} as const;

let sim: SimScope;

async function connect(who: keyof typeof USERS): Promise<PainelConnection> {
  const [cpf, senha, id] = USERS[who];
  return { servidor: sim.baseUrl(), token: await signIn(sim, cpf, senha), usuario: id };
}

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
