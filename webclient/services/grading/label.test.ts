import { describe, expect, it } from "vitest";
import {
  caretAfterDigit,
  compareEventCodes,
  digitsBefore,
  formatExamLabel,
  formatPartialLabel,
  parseExamLabel,
  validateManualIdentification,
} from "./label";

describe("exam label", () => {
  it("reads the six groups of a 12-digit label and shows them dotted", () => {
    const parsed = parseExamLabel("123456789012");
    expect(parsed).toEqual({
      ok: true,
      identificacao: {
        codAvaliacao: 12,
        codDisciplina: 34,
        numEnvelope: 5678,
        numPosicao: 90,
        numAvaliador: 1,
        digitoControle: 2,
        origem: "leitor",
      },
    });
    if (parsed.ok) expect(formatExamLabel(parsed.identificacao)).toBe("12.34.5678.90.1.2");
  });

  it.each([
    ["12345678901", "tamanho"],
    ["1234567890123", "tamanho"],
    ["", "tamanho"],
    ["12345678901A", "caractere"],
    ["1234567890 1", "caractere"],
    ["١٢٣٤٥٦٧٨٩٠١٢", "caractere"],
  ])("refuses %j as %s", (text, motivo) => {
    expect(parseExamLabel(text)).toEqual({ ok: false, motivo });
  });

  it("never verifies the check digit", () => {
    expect(parseExamLabel("011500340119").ok).toBe(true);
    expect(parseExamLabel("011500340110").ok).toBe(true);
  });

  it("pads groups and shows absent groups as dashes", () => {
    const manual = validateManualIdentification({ avaliacao: "1", envelope: "071234", posicao: "05", avaliador: "2" });
    expect(manual.ok).toBe(true);
    if (!manual.ok) return;
    expect(manual.identificacao).toEqual({
      codAvaliacao: 1,
      codDisciplina: 7,
      numEnvelope: 1234,
      numPosicao: 5,
      numAvaliador: 2,
      digitoControle: null,
      origem: "manual",
    });
    expect(formatExamLabel(manual.identificacao)).toBe("01.07.1234.05.2.-");
    expect(formatExamLabel({ ...manual.identificacao, codAvaliacao: null })).toBe("--.07.1234.05.2.-");
  });

  it.each([
    ["", ""],
    ["1", "1"],
    ["12", "12"],
    ["123", "12.3"],
    ["1234567", "12.34.567"],
    ["12345678", "12.34.5678"],
    ["1234567890", "12.34.5678.90"],
    ["12345678901", "12.34.5678.90.1"],
    ["123456789012", "12.34.5678.90.1.2"],
    ["1234567890123", "12.34.5678.90.1.2"],
  ])("partial label %j reads %j", (typed, shown) => {
    expect(formatPartialLabel(typed)).toBe(shown);
  });

  it("maps carets and digit counts both ways", () => {
    const text = "12.34.567";
    expect(caretAfterDigit(text, 0)).toBe(0);
    expect(caretAfterDigit(text, -3)).toBe(0);
    expect(caretAfterDigit(text, 2)).toBe(2);
    expect(caretAfterDigit(text, 3)).toBe(4);
    expect(caretAfterDigit(text, 7)).toBe(9);
    expect(caretAfterDigit(text, 20)).toBe(9);
    expect(digitsBefore(text, 0)).toBe(0);
    expect(digitsBefore(text, 3)).toBe(2);
    expect(digitsBefore(text, 4)).toBe(3);
    expect(digitsBefore(text, 99)).toBe(7);
    for (let n = 0; n <= 7; n++) expect(digitsBefore(text, caretAfterDigit(text, n))).toBe(n);
  });

  it("gives a message per wrong field of a typed identification", () => {
    expect(validateManualIdentification({ avaliacao: "", envelope: "", posicao: "", avaliador: "" })).toEqual({
      ok: false,
      erros: {
        avaliacao: "Selecione a avaliação",
        envelope: "Campo obrigatório",
        posicao: "Campo obrigatório",
        avaliador: "Campo obrigatório",
      },
    });
    expect(validateManualIdentification({ avaliacao: "x", envelope: "07123", posicao: "5", avaliador: "12" })).toEqual({
      ok: false,
      erros: {
        avaliacao: "Selecione a avaliação",
        envelope: "Informe 6 dígitos",
        posicao: "Informe 2 dígitos",
        avaliador: "Informe 1 dígito",
      },
    });
    expect(
      validateManualIdentification({ avaliacao: "01", envelope: "07a234", posicao: "0x", avaliador: "a" }),
    ).toMatchObject({
      ok: false,
      erros: { envelope: "Informe 6 dígitos", posicao: "Informe 2 dígitos", avaliador: "Informe 1 dígito" },
    });
  });

  it("orders event codes numerically when both are numbers, else as text, none lowest", () => {
    expect(compareEventCodes("10", "9")).toBeGreaterThan(0);
    expect(compareEventCodes("2025B", "2025A")).toBeGreaterThan(0);
    expect(compareEventCodes(null, "1")).toBeLessThan(0);
    expect(compareEventCodes("07", "7")).toBeLessThan(0);
  });
});
