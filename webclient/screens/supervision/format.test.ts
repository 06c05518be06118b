// Cell formatting, cut labels and the reasons of a productivity row.
import { describe, expect, it } from "vitest";
import type { CellMark, CellValue, ColumnType } from "../../services/supervision";
import { cutLabel, formatCell, rowReasons } from "./format";

describe("formatCell", () => {
  const cases: [CellValue, ColumnType | undefined, CellMark | null, string | undefined, string][] = [
    [null, "inteiro", "oculto", undefined, "Oculto pelo sigilo da correção"],
    [null, "texto", "invalido", undefined, "Valor inválido na central"],
    [null, undefined, null, undefined, "Sem registro"],
    [true, "texto", null, undefined, "Sim"],
    [false, undefined, null, undefined, "Não"],
    [1234567, "inteiro", null, undefined, "1.234.567"],
    [" -12 ", "inteiro", null, undefined, "-12"],
    ["doze", "inteiro", null, undefined, "doze"],
    [2.123456789, "decimal", null, undefined, "2,12345679"],
    ["1.5", "decimal", null, undefined, "1,5"],
    ["12.5", "percentual", null, undefined, "12,5%"],
    ["12,5", "percentual", null, undefined, "12,5"],
    [33.3333, "percentual", null, undefined, "33,33%"],
    ["2026-12-13", "data", null, undefined, "13/12/2026"],
    ["2026-12-13 08:30", "data", null, undefined, "13/12/2026"],
    ["amanhã", "data", null, undefined, "amanhã"],
    ["2026-12-13 08:30:05", "datahora", null, undefined, "13/12/2026, 08:30:05"],
    ["depois", "datahora", null, undefined, "depois"],
    ["2026-13-45 99:99", "datahora", null, undefined, "2026-13-45 99:99"],
    [90, "duracao", null, undefined, "90"],
    ["08:30", "hora", null, undefined, "08:30"],
    [2.5, undefined, null, undefined, "2,5"],
    [3, undefined, null, undefined, "3"],
    [3, "inteiro", null, "avaliador", "3ª correção (discrepância)"],
    ["4", "inteiro", null, "avaliador", "4ª avaliação (revisão)"],
    [2, "inteiro", null, "avaliador", "2"],
  ];
  it.each(cases)("%j as %s (%s) → %s", (value, tipo, marca, coluna, expected) => {
    expect(formatCell(value, tipo, marca, coluna).replace(/\u202f|\u00a0/g, " ")).toBe(expected);
  });
});

describe("cutLabel", () => {
  it.each([
    ["dia", undefined, "Dia"],
    ["dia", "2026-12-01", "Dia"],
    ["historico", undefined, "Histórico · Todas"],
    ["historico", "2026-12-01", "Histórico · 01/12/2026"],
  ] as const)("%s %s → %s", (modo, data, expected) => {
    expect(cutLabel(modo, data)).toBe(expected);
  });
});

describe("rowReasons", () => {
  it("reads the earlier format from situacao, each part with its own text", () => {
    const row = { situacao: "Sem correções no período · Média acima de 120% · Outro" };
    expect(rowReasons(null, row, null)).toEqual([
      { codigo: "sem-producao", texto: "Sem correções no período" },
      { codigo: "media-alta", texto: "Média acima de 120%" },
    ]);
    expect(rowReasons(null, { situacao: null }, { situacao: "oculto" })).toEqual([]);
    expect(rowReasons(["media-baixa"], row, null)).toEqual([
      { codigo: "media-baixa", texto: "Média abaixo de 50% da referência da fase/data" },
    ]);
  });
});
