// @vitest-environment jsdom
// The supervision alerts against the development central service through the
// real HTTP bridge, with fake timers for the poll schedule: the cursor
// handshake, grouping, one tone per poll, preference changes, revocations and
// link changes, slices of 100 ids and the paged occurrence list.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { advanceUntilRequest, realWait, until } from "./test/realTime";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// a few polls over the real network each; a loaded machine makes them slow
vi.setConfig({ testTimeout: 120_000 });
import { stationForFile } from "../../test/harnessBridgeSuite";
import { SimScope } from "../../../tools/central-simulator/control";
import {
  changeSupervisionAccess,
  raiseOccurrences,
  revokeOccurrences,
  signIn,
} from "../../../tools/central-simulator/painel-control";
import type {
  AlertConfig,
  PainelConnection,
  SupervisionNotice,
  SupervisionNoticeCentre,
} from "../../services/supervision";
import { SupervisionAlerts } from "./SupervisionAlerts";

stationForFile();

/** The notification centre as the shell keeps it: unique ids, the 8 most recent. */
class NoticeCentre implements SupervisionNoticeCentre {
  notices: SupervisionNotice[] = [];
  postNotice(n: SupervisionNotice) {
    if (this.notices.some((x) => x.id === n.id)) return;
    this.notices = [...this.notices, n].slice(-8);
  }
  dismissNotice(id: string) {
    this.notices = this.notices.filter((n) => n.id !== id);
  }
  clearNoticeScope(escopo: string) {
    this.notices = this.notices.filter((n) => n.escopo !== escopo);
  }
  supervisionNoticeIds(escopo: string) {
    return this.notices.filter((n) => n.escopo === escopo && n.id.startsWith("supervisao:")).map((n) => n.id.slice(11));
  }
  messages() {
    return this.notices.map((n) => n.mensagem);
  }
}

const ALL_ON: AlertConfig = {
  preferenciasAlertasSom: true,
  preferenciasAlertasVisuais: true,
  preferenciasAlertasZeroDois: true,
  preferenciasAlertasDiscrepancia: true,
  preferenciasAlertasZero: true,
  preferenciasAlertasMaxima: true,
};

let sim: SimScope;
let conexao: PainelConnection;
let centre: NoticeCentre;
const tone = vi.fn();
const opened = vi.fn();
const invalidated = vi.fn();

const occurrenceRequests = async () => (await sim.log()).filter((e) => e.route === "/painel/ocorrencias");
const pollCount = async () => (await occurrenceRequests()).length;
/** The next poll: an idle one comes 30 to 45 s after the last, a retry after a failure sooner. */
const nextPoll = (idle = true) => advanceUntilRequest(pollCount, 50_000, 500, idle ? 29_500 : 0);

async function firstPoll() {
  await vi.advanceTimersByTimeAsync(0);
  await until(async () => (await pollCount()) === 1);
  await realWait(300);
}

function mount(config: AlertConfig = ALL_ON) {
  const element = (c: AlertConfig) => (
    <SupervisionAlerts
      escopo="escopo-1"
      conexao={conexao}
      ativo
      config={c}
      aoAbrir={opened}
      aoInvalidar={invalidated}
      avisos={centre}
      tocarSom={tone}
    />
  );
  const view = render(element(config));
  return { rerender: (c: AlertConfig) => view.rerender(element(c)), unmount: view.unmount };
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  sim = new SimScope();
  const token = await signIn(sim, "12345678909", "supervisor123");
  conexao = { servidor: sim.baseUrl(), token, usuario: "usr-102" };
  centre = new NoticeCentre();
  tone.mockReset();
  opened.mockReset();
  invalidated.mockReset();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("SupervisionAlerts", () => {
  it("first poll only takes a cursor; five new give one notice and one tone, four give four", async () => {
    await raiseOccurrences(sim, { categoria: "zero", disciplinaId: 515, envelope: "34" });
    mount();
    await firstPoll();
    const [first] = await occurrenceRequests();
    expect(first.url).toBe(`/s/${sim.name}/api/painel/ocorrencias`);
    expect(centre.notices).toEqual([]);

    await raiseOccurrences(sim, { categoria: "discrepancia", disciplinaId: 518, quantidade: 5 });
    await nextPoll();
    await until(() => centre.notices.length === 1);
    expect(centre.notices[0]).toMatchObject({ tipo: "supervisao", escopo: "escopo-1" });
    expect(centre.notices[0].mensagem).toBe("5 novas ocorrências de supervisão. Abra para consultar os destinos.");
    expect(tone).toHaveBeenCalledTimes(1);

    await raiseOccurrences(sim, { categoria: "maxima", disciplinaId: 512, quantidade: 4 });
    await nextPoll();
    await until(() => centre.notices.length === 5);
    expect(tone).toHaveBeenCalledTimes(2);
    expect(centre.notices.slice(1).every((n) => n.mensagem.startsWith("Nota máxima"))).toBe(true);
  });

  it("switching a category off reposts the aggregated notice with what remains", async () => {
    const { rerender } = mount();
    await firstPoll();
    await raiseOccurrences(sim, { categoria: "discrepancia", disciplinaId: 518, quantidade: 3 });
    await raiseOccurrences(sim, { categoria: "zero", disciplinaId: 518, quantidade: 2 });
    await nextPoll();
    await until(() => centre.notices.length === 1);
    expect(centre.messages()).toEqual(["5 novas ocorrências de supervisão. Abra para consultar os destinos."]);
    rerender({ ...ALL_ON, preferenciasAlertasZero: false });
    expect(centre.messages()).toEqual(["3 novas ocorrências de supervisão. Abra para consultar os destinos."]);
    rerender({ ...ALL_ON, preferenciasAlertasZero: false, preferenciasAlertasDiscrepancia: false });
    expect(centre.notices).toEqual([]);
  });

  it("a change of links resets and goes on without a cursor; an expired session stops polling", async () => {
    mount();
    await firstPoll();
    await raiseOccurrences(sim, { categoria: "zero", disciplinaId: 518 });
    await nextPoll();
    await until(() => centre.notices.length === 1);

    await changeSupervisionAccess(sim, "usr-102", { gestao: true });
    await nextPoll();
    await until(() => invalidated.mock.calls.length === 1);
    expect(centre.notices).toEqual([]);
    await until(() => screen.queryByRole("status") !== null);
    expect(screen.getByRole("status").textContent).toBe(
      "Os vínculos de supervisão mudaram. Atualizando os avisos autorizados.",
    );
    await nextPoll(false);
    const afterReset = (await occurrenceRequests()).at(-1)!;
    expect(afterReset.url).not.toContain("cursor=");

    await realWait(300);
    await sim.addRules({ path: "/painel/ocorrencias", status: 401 });
    await nextPoll();
    await until(() => invalidated.mock.calls.length === 2);
    await realWait(300);
    const count = await pollCount();
    await vi.advanceTimersByTimeAsync(600_000);
    await realWait(300);
    expect(await pollCount()).toBe(count);
    await until(() => screen.queryByRole("status")?.textContent?.startsWith("Sessão") === true);
    expect(screen.getByRole("status").textContent).toBe(
      "Sessão expirada. Entre novamente para consultar o acompanhamento.",
    );
  });

  it("pages the list of an aggregated notice and re-verifies its ids in slices of 100", async () => {
    mount();
    await firstPoll();
    const ids = await raiseOccurrences(sim, { categoria: "discrepancia", disciplinaId: 518, quantidade: 170 });
    await nextPoll();
    await until(() => centre.notices.length === 1);
    expect(centre.notices[0].mensagem).toBe("170 novas ocorrências de supervisão. Abra para consultar os destinos.");

    act(() => centre.notices[0].acao());
    await until(() => screen.queryByText("Página 1 de 3") !== null);
    const list = () => screen.getByTestId("lista-ocorrencias");
    await until(() => list().querySelectorAll("li button").length === 80);
    expect((screen.getByRole("button", { name: "Ocorrências anteriores" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Próximas ocorrências" }));
    await until(
      () => screen.queryByText("Página 2 de 3") !== null && list().querySelectorAll("li button").length === 80,
    );
    fireEvent.click(screen.getByRole("button", { name: "Próximas ocorrências" }));
    await until(
      () => screen.queryByText("Página 3 de 3") !== null && list().querySelectorAll("li button").length === 10,
    );
    expect((screen.getByRole("button", { name: "Próximas ocorrências" }) as HTMLButtonElement).disabled).toBe(true);
    const verifications = (await sim.log()).filter((e) => e.route === "/painel/ocorrencias/verificar");
    expect(verifications.map((e) => new URL(e.url, "https://x").searchParams.getAll("ids[]").length)).toEqual([
      80, 80, 10,
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Fechar lista de ocorrências" }));
    expect(screen.queryByTestId("lista-ocorrencias")).toBeNull();

    await revokeOccurrences(sim, ids.slice(0, 20));
    await sim.clearLog();
    await nextPoll();
    await until(() => centre.notices[0]?.mensagem.startsWith("150 "));
    const log = await sim.log();
    const poll = log.find((e) => e.route === "/painel/ocorrencias")!;
    expect(new URL(poll.url, "https://x").searchParams.getAll("ativos[]")).toEqual(ids.slice(0, 100));
    const verify = log.find((e) => e.route === "/painel/ocorrencias/verificar")!;
    expect(new URL(verify.url, "https://x").searchParams.getAll("ids[]")).toEqual(ids.slice(100));

    act(() => centre.notices[0].acao());
    await until(() => screen.queryByText("Página 1 de 2") !== null);
    await until(() => list().querySelectorAll("li button").length === 80);
    fireEvent.click(list().querySelector("li button")!);
    await until(() => opened.mock.calls.length === 1);
    expect(opened.mock.calls[0][0]).toMatchObject({ relatorio: "discrepancias", disciplinaId: 518 });
    await until(() => screen.queryByTestId("lista-ocorrencias") === null);
  });

  it("opening a single notice hands its target over; a revoked one is refused and invalidates", async () => {
    mount();
    await firstPoll();
    const [a, b] = await raiseOccurrences(sim, {
      categoria: "discrepancia",
      disciplinaId: 518,
      envelope: "5",
      posicao: "1",
      avaliador: "3",
      quantidade: 2,
    });
    await nextPoll();
    await until(() => centre.notices.length === 2);
    act(() => centre.notices.find((n) => n.id === `supervisao:${a}`)!.acao());
    await until(() => opened.mock.calls.length === 1);
    expect(opened.mock.calls[0][0]).toEqual({
      relatorio: "discrepancias",
      avaliacaoId: 1,
      disciplinaId: 518,
      envelope: "5",
      posicao: "1",
      avaliador: "3",
    });
    expect(centre.notices.map((n) => n.id)).toEqual([`supervisao:${b}`]);

    await revokeOccurrences(sim, [b]);
    act(() => centre.notices[0].acao());
    await until(() => invalidated.mock.calls.length === 1);
    await until(() => screen.queryByRole("status") !== null);
    expect(screen.getByRole("status").textContent).toBe(
      "A central não reconheceu esta consulta (HTTP 404). Atualize o aplicativo ou avise o suporte.",
    );
    expect(centre.notices).toEqual([]);
  });

  it("nothing polls while the page is hidden or both channels are off; a tone player that throws is harmless", async () => {
    tone.mockImplementation(() => {
      throw new Error("sem saída de áudio");
    });
    const hidden = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    const { rerender } = mount();
    await vi.advanceTimersByTimeAsync(120_000);
    await realWait(300);
    expect(await pollCount()).toBe(0);
    hidden.mockReturnValue("visible");
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    await firstPoll();
    await realWait(300);
    await raiseOccurrences(sim, { categoria: "zero", disciplinaId: 518 });
    await nextPoll();
    await until(() => centre.notices.length === 1);
    expect(tone).toHaveBeenCalledTimes(1);

    rerender({ ...ALL_ON, preferenciasAlertasSom: false, preferenciasAlertasVisuais: false });
    expect(centre.notices).toEqual([]);
    const count = await pollCount();
    await vi.advanceTimersByTimeAsync(120_000);
    await realWait(300);
    expect(await pollCount()).toBe(count);
    hidden.mockRestore();
  });
});
