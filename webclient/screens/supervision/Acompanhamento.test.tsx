// @vitest-environment jsdom
// The supervision panel against the development central service through the
// real HTTP bridge: starting choices, the occurrence target, the links between
// reports, the last page, the automatic refresh with its stop and the
// permission timing.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.setConfig({ testTimeout: 90_000 });
import { stationForFile } from "../../test/harnessBridgeSuite";
import { SimScope } from "../../../tools/central-simulator/control";
import { USERS, connectAs } from "./test/panelUsers";
import { SupervisionGrantCheck, forgetGrant } from "../../services/supervision";
import { Acompanhamento } from "./Acompanhamento";
import { advanceUntilRequest, until } from "./test/realTime";
import { RelatorioAcompanhamento } from "./RelatorioAcompanhamento";

stationForFile();

let sim: SimScope;
const connect = (who: keyof typeof USERS) => connectAs(sim, who);

const painelLog = async (route: string) => (await sim.log()).filter((e) => e.route === route);
const query = (url: string) => Object.fromEntries(new URL(url, "https://x").searchParams);

beforeEach(() => {
  sim = new SimScope();
  forgetGrant();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("Acompanhamento", () => {
  it("a supervisor starts on the first subject's summary and follows the links, focus on the heading", async () => {
    const conexao = await connect("supervisor");
    render(<Acompanhamento conexao={conexao} />);
    expect(document.activeElement?.textContent).toBe("Acompanhamento da correção");
    await until(
      () =>
        screen.queryByText(
          "Correções e envelopes da programação selecionada; situação atual. Discrepâncias pela data de abertura na AV2; resoluções refletem a situação atual da mesma coorte.",
        ) !== null,
    );
    expect(screen.getByRole("heading", { level: 3, name: "Andamento da banca" })).toBeTruthy();
    expect(screen.getByText("Supervisor · Equipe supervisionada de Matemática")).toBeTruthy();
    const [datas] = await painelLog("/painel/datas");
    const [resumo] = await painelLog("/painel/relatorios/resumo");
    expect(datas.seq).toBeLessThan(resumo.seq);
    expect(query(resumo.url)).toEqual({ avaliacaoId: "1", pagina: "1", modo: "dia", disciplinaId: "515" });
    expect(screen.getByRole("figure", { name: "Correções feitas e faltantes" })).toBeTruthy();
    expect(screen.getByRole("region", { name: "Pendências anteriores e sem data" }).textContent).toContain(
      "Regulares: 4 anteriores · 2 sem data",
    );

    fireEvent.click(
      within(screen.getByRole("region", { name: "Consultas relacionadas" })).getByRole("button", {
        name: "Estatísticas",
      }),
    );
    await until(() => screen.queryByText("Escala linear: 0 a 10 no recorte selecionado.") !== null);
    expect(document.activeElement?.textContent).toBe("Estatísticas");
    const chart = screen.getByTestId("grafico-indicadores");
    expect(chart.querySelectorAll("rect")).toHaveLength(5);
    expect(within(chart).getByRole("region", { name: "Gráfico Dia · área rolável" }).tabIndex).toBe(0);

    fireEvent.click(screen.getByRole("button", { name: "Voltar ao andamento da banca" }));
    fireEvent.click(await screen.findByRole("button", { name: "Notas por envelope" }));
    await until(() => screen.queryByText("Informe o envelope para consultar as notas.") !== null);
    expect(document.activeElement).toBe(screen.getByLabelText("Envelope"));
    expect(await painelLog("/painel/relatorios/notas")).toHaveLength(0);
    fireEvent.change(screen.getByLabelText("Envelope"), { target: { value: "34" } });
    fireEvent.click(screen.getByRole("button", { name: "Buscar" }));
    await until(async () => (await painelLog("/painel/relatorios/notas")).length === 1);
    await until(() => screen.queryAllByText("Oculto pelo sigilo da correção").length > 0);
    fireEvent.click(screen.getByRole("button", { name: "Buscar" }));
    await until(async () => (await painelLog("/painel/relatorios/notas")).length === 2);
  });

  it("an occurrence target opens its report in history mode, filtered to its exam", async () => {
    const conexao = await connect("supervisor");
    render(
      <Acompanhamento
        conexao={conexao}
        alvo={{
          relatorio: "discrepancias",
          avaliacaoId: 1,
          disciplinaId: 518,
          envelope: "5",
          posicao: "1",
          avaliador: "3",
        }}
      />,
    );
    await until(() => screen.queryByText("Ocorrência: envelope 5, posição 1.", { exact: false }) !== null);
    await until(async () => (await painelLog("/painel/relatorios/discrepancias")).length === 1);
    const [request] = await painelLog("/painel/relatorios/discrepancias");
    expect(query(request.url)).toEqual({
      avaliacaoId: "1",
      pagina: "1",
      modo: "historico",
      disciplinaId: "518",
      envelope: "5",
      posicao: "1",
      avaliador: "3",
    });
    await until(() => screen.queryByText("3ª correção (discrepância)", { selector: "td" }) !== null);
    expect(screen.getByText("Recorte: Histórico · Todas.", { exact: false })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Consultar toda a banca" }));
    await until(async () => (await painelLog("/painel/relatorios/discrepancias")).length === 2);
  });

  it("an administrator starts on the overview of the first evaluation; a target outside the contexts is ignored", async () => {
    const conexao = await connect("admin");
    render(
      <Acompanhamento
        conexao={conexao}
        alvo={{ relatorio: "notas", avaliacaoId: 9, disciplinaId: 999, envelope: "1", posicao: "1", avaliador: "" }}
      />,
    );
    await until(() => screen.queryByRole("region", { name: "Cartões de acompanhamento das bancas" }) !== null);
    expect(screen.getByRole("button", { name: "Abrir Física" })).toBeTruthy();
    const [geral] = await painelLog("/painel/relatorios/geral");
    expect(query(geral.url)).toEqual({ avaliacaoId: "1", pagina: "1", modo: "dia" });
    fireEvent.change(screen.getByLabelText("Avaliação"), { target: { value: "2" } });
    await until(async () => (await painelLog("/painel/relatorios/geral")).length === 2);
    expect((screen.getByLabelText("Banca") as HTMLSelectElement).value).toBe("");
  });

  it("a refusal of the contexts shows its message with the retry button", async () => {
    const conexao = await connect("coordinator");
    render(<Acompanhamento conexao={conexao} />);
    await until(() => screen.queryByRole("alert") !== null);
    expect(screen.getByRole("alert").textContent).toBe(
      "Acesso ao acompanhamento recusado. Verifique os vínculos da sessão na central.",
    );
    expect(screen.getByRole("button", { name: "Consultar vínculos novamente" })).toBeTruthy();
  });
});

describe("RelatorioAcompanhamento", () => {
  const callbacks = () => ({
    aoRecusar: vi.fn(),
    aoPaginar: vi.fn(),
    aoAbrir: vi.fn(),
    aoHistorico: vi.fn(),
    aoRenovarDatas: vi.fn(),
    aoReceberHoje: vi.fn(),
  });

  it("asks for the last page instead of one past the end", async () => {
    const conexao = await connect("supervisor");
    const cb = callbacks();
    render(
      <RelatorioAcompanhamento
        conexao={conexao}
        relatorio="envelopes"
        consulta={{ avaliacaoId: 1, disciplinaId: 515, modo: "historico", pagina: 5 }}
        {...cb}
      />,
    );
    await until(() => cb.aoPaginar.mock.calls.length === 1);
    expect(cb.aoPaginar).toHaveBeenCalledWith(3);
  });

  it("refreshes resumo every 30 to 45 s, keeps data after a transient failure and stops after a 422", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const conexao = await connect("supervisor");
    const cb = callbacks();
    render(
      <RelatorioAcompanhamento
        conexao={conexao}
        relatorio="resumo"
        consulta={{ avaliacaoId: 1, disciplinaId: 515, modo: "dia", pagina: 1 }}
        {...cb}
      />,
    );
    const count = async () => (await painelLog("/painel/relatorios/resumo")).length;
    await until(
      () =>
        screen.queryByText("Atualização automática entre 30 e 45 segundos enquanto o painel estiver visível.") !== null,
    );
    await vi.advanceTimersByTimeAsync(29_000);
    expect(await count()).toBe(1);
    await sim.addRules({ path: "/painel/relatorios/resumo", status: 503, times: 1 });
    await advanceUntilRequest(count, 16_500);
    await until(() => screen.queryByText("Dados desatualizados desde", { exact: false }) !== null);
    expect(screen.getByRole("alert").textContent).toBe("Dia · Central indisponível. Tente atualizar a consulta.");
    expect(screen.getByText("Próxima tentativa automática a partir de", { exact: false })).toBeTruthy();
    expect(screen.getByText("Correções e envelopes", { exact: false })).toBeTruthy();

    await sim.addRules({ path: "/painel/relatorios/resumo", status: 422, times: 1 });
    await advanceUntilRequest(count, 10_000);
    await until(() => screen.queryByRole("button", { name: "Retomar atualização automática" }) !== null);
    const stopped = await count();
    expect(stopped).toBe(3);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(await count()).toBe(stopped);

    fireEvent.click(screen.getByRole("button", { name: "Retomar atualização automática" }));
    await until(async () => (await count()) === stopped + 1);
    expect(cb.aoRenovarDatas).toHaveBeenCalledTimes(1);
    await until(
      () =>
        screen.queryByText("Atualização automática entre 30 e 45 segundos enquanto o painel estiver visível.") !== null,
    );
  });

  it("a hidden page makes no request until it is visible again", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const conexao = await connect("supervisor");
    const cb = callbacks();
    render(
      <RelatorioAcompanhamento
        conexao={conexao}
        relatorio="resumo"
        consulta={{ avaliacaoId: 1, disciplinaId: 515, modo: "dia", pagina: 1 }}
        {...cb}
      />,
    );
    const count = async () => (await painelLog("/painel/relatorios/resumo")).length;
    await until(async () => (await count()) === 1);
    await until(() => screen.queryByText("Atualização automática", { exact: false }) !== null);
    const hidden = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    await vi.advanceTimersByTimeAsync(600_000);
    expect(await count()).toBe(1);
    hidden.mockRestore();
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    await advanceUntilRequest(count, 45_500);
  });
});

describe("permission timing", () => {
  async function firstCheck(who: keyof typeof USERS, perfil: string) {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const conexao = await connect(who);
    const answers: boolean[] = [];
    const check = new SupervisionGrantCheck({
      escopo: `e-${who}`,
      conexao,
      perfil,
      aoResponder: (v) => answers.push(v),
      random: () => 0.999,
    });
    check.start();
    return { check, answers };
  }
  const acesso = async () => (await painelLog("/painel/acesso")).length;

  it("the managing roles are asked within 600 ms, others between 2 and 30 s; a yes is remembered", async () => {
    const { check, answers } = await firstCheck("supervisor", "Supervisor");
    await vi.advanceTimersByTimeAsync(590);
    expect(await acesso()).toBe(0);
    await advanceUntilRequest(acesso, 100, 20);
    await until(() => answers.length === 1);
    expect(answers).toEqual([true]);
    check.stop();
    const again = new SupervisionGrantCheck({
      escopo: "e-supervisor",
      conexao: check["o"].conexao,
      perfil: "Supervisor",
      aoResponder: (v) => answers.push(v),
    });
    again.start();
    expect(answers).toEqual([true, true]);
    expect(await acesso()).toBe(1);

    const other = await firstCheck("coordinator", "Coordenador");
    await vi.advanceTimersByTimeAsync(29_900);
    expect(await acesso()).toBe(1);
    await advanceUntilRequest(acesso, 500, 100);
    await until(() => other.answers.length === 1);
    other.check.stop();
  });

  it("a no is asked again only on focus, not before a minute, once; a refusal is final", async () => {
    const { check, answers } = await firstCheck("grader", "Corretor");
    await advanceUntilRequest(acesso, 30_500);
    await until(() => answers.length === 1);
    expect(answers).toEqual([false]);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(await acesso()).toBe(1);
    act(() => window.dispatchEvent(new Event("focus")));
    await advanceUntilRequest(acesso, 30_500);
    check.stop();

    await sim.addRules({ path: "/painel/acesso", status: 403 });
    const refused = await firstCheck("supervisor", "Supervisor");
    await advanceUntilRequest(acesso, 1_000, 100);
    await until(() => refused.answers.length === 1);
    expect(refused.answers).toEqual([false]);
    act(() => window.dispatchEvent(new Event("focus")));
    await vi.advanceTimersByTimeAsync(600_000);
    expect(await acesso()).toBe(3);
    refused.check.stop();
  });
});
