// @vitest-environment jsdom
// Rendering of report pages: highlights, markers and reasons of the
// productivity table, earlier-format reasons, grouped tables, the chart's
// scale and the production ring.
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { validateReport, type ReportPage } from "../../services/supervision";
import { GraficoIndicadores, GraficoProducao, chartTop } from "./charts";
import { CorpoRelatorio } from "./renderers";

afterEach(cleanup);

const recorte = { modo: "dia", hoje: "2026-12-13", data: "2026-12-13" };

function page(colunas: unknown[], linhas: unknown[], extra: Record<string, unknown> = {}): ReportPage {
  return validateReport(
    "tempos",
    { avaliacaoId: 1, disciplinaId: 2, pagina: 1, modo: "dia" },
    { atualizadoEm: "2026-12-13T12:00:00Z", recorte, temMais: false, colunas, linhas, ...extra },
  );
}

const TEMPOS_COLUMNS = [
  { chave: "corretor", rotulo: "Corretor", tipo: "texto" },
  { chave: "avaliador", rotulo: "AV", tipo: "inteiro" },
  { chave: "correcoes", rotulo: "Correções", tipo: "inteiro" },
  { chave: "media", rotulo: "Média", tipo: "duracao" },
  { chave: "primeira", rotulo: "Primeira", tipo: "hora" },
  { chave: "limite", rotulo: "Limite", tipo: "hora" },
  { chave: "situacao", rotulo: "Situação", tipo: "texto" },
];

function cell(row: number, column: string): HTMLElement {
  const rows = screen.getByTestId("tabela-relatorio").querySelectorAll("tbody tr");
  return rows[row].querySelector(`td[data-coluna="${column}"]`) as HTMLElement;
}

describe("the productivity table", () => {
  it("highlights with the first coloured reason, lists every kept reason, and keeps markers apart", () => {
    const dados = page(TEMPOS_COLUMNS, [
      {
        corretor: "Ana",
        avaliador: 1,
        correcoes: 9,
        media: "00:09:40",
        primeira: "09:35",
        limite: null,
        situacao: "",
        _motivos: ["media-alta", "media-baixa", "primeira-tardia", "configuracao-invalida"],
      },
      {
        corretor: "Rui",
        avaliador: 2,
        correcoes: null,
        media: null,
        primeira: null,
        limite: "09:00",
        situacao: "",
        _motivos: ["sem-producao"],
        _marcas: { correcoes: "oculto" },
      },
      {
        corretor: "Téo",
        avaliador: 3,
        correcoes: 3,
        media: "00:15:00",
        primeira: "08:20",
        limite: "09:00",
        situacao: "Sem correções no período · Média acima de 120%",
      },
    ]);
    render(
      <CorpoRelatorio
        relatorio="tempos"
        dados={dados}
        titulo="Produtividade e tempos"
        modo="dia"
        recorte="Dia"
        aoAbrir={() => {}}
      />,
    );
    const media = cell(0, "media");
    expect(media.dataset.alerta).toBe("vermelho");
    expect(media.textContent).toBe(
      "00:09:40Média acima de 120% da referência da fase/dataMédia abaixo de 50% da referência da fase/data",
    );
    expect(cell(0, "primeira").textContent).toBe("09:35Primeira nota após o limite");
    expect(cell(0, "limite").textContent).toBe("Sem registroConfiguração do limite da primeira nota inválida");
    expect(cell(0, "limite").dataset.alerta).toBeUndefined();
    expect(cell(0, "avaliador").textContent).toBe("AV 1");

    const hidden = cell(1, "correcoes");
    expect(hidden.textContent).toBe("Oculto pelo sigilo da correção");
    expect(hidden.dataset.marca).toBe("oculto");
    expect(hidden.dataset.alerta).toBeUndefined();
    expect(hidden.className).toContain("italic");
    expect(cell(1, "corretor").dataset.alerta).toBe("vermelho");

    expect(cell(2, "correcoes").textContent).toBe("3Sem correções no período");
    expect(cell(2, "media").textContent).toBe("00:15:00Média acima de 120%");
    expect(cell(2, "avaliador").textContent).toBe("3ª correção (discrepância)");
    expect(screen.getByText("A central usa o formato anterior", { exact: false })).toBeTruthy();
    expect(
      within(screen.getByRole("region", { name: "Legenda dos alertas de produtividade" })).getByText(
        "Vermelho · atenção",
      ),
    ).toBeTruthy();
  });
});

describe("grouped tables", () => {
  it("groups by the formatted envelope in order of first appearance, all open, and folds them", () => {
    const dados = validateReport(
      "discrepancias",
      { avaliacaoId: 1, disciplinaId: 2, pagina: 1, modo: "dia" },
      {
        atualizadoEm: "2026-12-13T12:00:00Z",
        recorte,
        temMais: false,
        colunas: [
          { chave: "envelope", rotulo: "Envelope", tipo: "texto" },
          { chave: "dia", rotulo: "Dia", tipo: "data" },
        ],
        linhas: [
          { envelope: "7", dia: null },
          { envelope: "5", dia: "2026-12-12" },
          { envelope: "7", dia: "2026-12-13" },
        ],
      },
    );
    render(
      <CorpoRelatorio
        relatorio="discrepancias"
        dados={dados}
        titulo="3ª correção (discrepância)"
        modo="dia"
        recorte="Dia"
        aoAbrir={() => {}}
      />,
    );
    const toggles = screen.getAllByRole("button", { expanded: true });
    expect(toggles.map((b) => b.textContent)).toEqual([
      "▾ Envelope 7 (2 nesta página)",
      "▾ Envelope 5 (1 nesta página)",
    ]);
    expect(screen.getAllByTestId("tabela-relatorio")[0].querySelector("td[data-coluna=dia]")!.textContent).toBe(
      "Sem data",
    );
    fireEvent.click(screen.getByRole("button", { name: "Recolher todos" }));
    expect(screen.queryAllByTestId("tabela-relatorio")).toHaveLength(0);
    expect(screen.getAllByRole("button", { expanded: false })[0].textContent).toBe("▸ Envelope 7 (2 nesta página)");
  });
});

describe("charts", () => {
  it.each([
    [[0, 3, 7], 10],
    [[101], 110],
    [[10], 10],
    [[], 10],
  ])("quantities %j give a scale up to %i", (quantities, top) => {
    expect(chartTop(quantities)).toBe(top);
  });

  it("draws one bar per indicator with its value and name, leaving out empty quantities", () => {
    const dados = page(
      [
        { chave: "indicador", rotulo: "Indicador", tipo: "texto" },
        { chave: "quantidade", rotulo: "Quantidade", tipo: "inteiro" },
      ],
      [
        { indicador: "Zeros", quantidade: 101 },
        { indicador: "Máximas", quantidade: 3 },
        { indicador: "Vazio", quantidade: null },
      ],
    );
    render(<GraficoIndicadores dados={dados} recorte="Histórico · Todas" />);
    expect(screen.getByText("Escala linear: 0 a 110 no recorte selecionado.")).toBeTruthy();
    const chart = screen.getByTestId("grafico-indicadores");
    expect(chart.querySelectorAll("rect")).toHaveLength(2);
    expect([...chart.querySelectorAll("g[data-indicador]")].map((g) => g.getAttribute("data-indicador"))).toEqual([
      "Zeros",
      "Máximas",
    ]);
    expect(within(chart).getByRole("region", { name: "Gráfico Histórico · Todas · área rolável" })).toBeTruthy();
  });

  it("the ring shows the share, or no programme when there is nothing", () => {
    const { rerender } = render(<GraficoProducao feitas={1} faltantes={2} />);
    expect(screen.getByRole("img", { name: "33,33% concluídas" })).toBeTruthy();
    expect(screen.getByText("1 feitas · 2 faltantes")).toBeTruthy();
    rerender(<GraficoProducao feitas={0} faltantes={0} />);
    expect(screen.getByRole("img", { name: "0% concluídas" })).toBeTruthy();
    expect(screen.getByText("Sem programação neste recorte")).toBeTruthy();
  });
});
