import { describe, expect, it } from "vitest";
import {
  buildGradeScale,
  checkGradeCompleteness,
  decimalPlaces,
  digitOfKey,
  formatGrade,
  gradeClass,
  gradeError,
  gradeTotal,
  progressColour,
  valueForDigit,
} from "./GradingScale";

const q = (numero: number, max: unknown, step: unknown) => ({
  numero_questao: numero,
  nota_maxima: max,
  fracao_minima: step,
});

describe("grade scale", () => {
  it("builds exact values by integer scaling", () => {
    const ten = buildGradeScale(10, 0.25);
    expect(ten.ok && ten.valores.length).toBe(41);
    expect(ten.ok && ten.valores[ten.valores.length - 1]).toBe(10);
    expect(buildGradeScale(2, 0.5)).toEqual({ ok: true, valores: [0, 0.5, 1, 1.5, 2] });
    expect(buildGradeScale(0.1 + 0.2, 0.25)).toMatchObject({
      ok: false,
      erro: expect.stringContaining("excedem 6 casas"),
    });
    const odd = buildGradeScale(2.75, 0.25);
    expect(odd.ok && odd.valores.slice(-2)).toEqual([2.5, 2.75]);
  });

  it.each([
    [
      Number.NaN,
      1,
      "Configuração de escala inválida: nota máxima (NaN) e fração mínima (1) devem ser números finitos.",
    ],
    [10, null, "Configuração de escala inválida: nota máxima (10) e fração mínima (null) devem ser números finitos."],
    [10, 0, "Configuração de escala inválida: a fração mínima (0) deve ser maior que zero."],
    [10, -0.5, "Configuração de escala inválida: a fração mínima (-0.5) deve ser maior que zero."],
    [10, 0.2, "Configuração de escala inválida: a fração mínima (0.2) não é permitida; use 0,25, 0,5 ou 1."],
    [0, 0.5, "Configuração de escala inválida: a nota máxima (0) deve ser maior que zero."],
    [
      1.0000001,
      1,
      "Configuração de escala inválida: nota máxima (1.0000001) e fração mínima (1) excedem 6 casas decimais.",
    ],
    [
      1e-7,
      0.25,
      "Configuração de escala inválida: nota máxima (0.0000001) e fração mínima (0.25) excedem 6 casas decimais.",
    ],
    [2.5, 1, "Configuração de escala inválida: a nota máxima (2.5) não é múltiplo da fração mínima (1)."],
  ])("refuses maximum %s with step %s", (max, step, text) => {
    expect(buildGradeScale(max, step)).toEqual({ ok: false, erro: text });
  });

  it("counts decimals of exponent forms; a positive exponent lowers them, never below 0", () => {
    expect(decimalPlaces(1e-7)).toBe(7);
    expect(decimalPlaces(1.5e-7)).toBe(8);
    expect(decimalPlaces(1e21)).toBe(0);
    expect(decimalPlaces(2.5)).toBe(1);
  });

  it.each([
    [0.3, 0.25, 10, "nota 0.3 não é múltiplo da fração mínima (0.25)."],
    [-1, 0.25, 10, "nota -1 é negativa."],
    [0.75, 0.5, 10, "nota 0.75 não é múltiplo da fração mínima (0.5)."],
    [10.5, 0.5, 10, "nota 10.5 excede a nota máxima (10)."],
    [0.1, 0.25, 10, "nota 0.1 não é múltiplo da fração mínima (0.25)."],
    [0.1, 1, 10, "nota 0.1 não é múltiplo da fração mínima (1)."],
    [1, 1, 10.1, "nota 1 excede a nota máxima (10.1)."],
    [Number.NaN, 1, 10, "nota NaN não é múltiplo da fração mínima (1)."],
    [2, 0.5, 10, null],
    [0, 1, 10, null],
  ])("grade %s on step %s, maximum %s", (nota, step, max, text) => {
    expect(gradeError(nota, { nota_maxima: max, fracao_minima: step })).toBe(text);
  });

  it("reports pending and refused questions and sums valid grades in quarters", () => {
    const questoes = [q(1, 2, 0.5), q(2, 2.5, 1), q(3, 10, 0.25), q(4, 1, 0.25)];
    const result = checkGradeCompleteness(questoes, { 1: 1.5, 2: 1, 3: 0.3 });
    expect(result.completo).toBe(false);
    expect(result.pendentes).toEqual([3, 4]);
    expect(result.invalidas).toEqual([
      {
        numero: 2,
        motivo: "Configuração de escala inválida: a nota máxima (2.5) não é múltiplo da fração mínima (1).",
      },
      { numero: 3, motivo: "nota 0.3 não é múltiplo da fração mínima (0.25)." },
    ]);
    expect(gradeTotal(questoes, { 1: 1.5, 2: 1, 3: 0.3, 4: 0.75 })).toBe(2.25);
    expect(checkGradeCompleteness([], {}).completo).toBe(false);
    expect(checkGradeCompleteness([q(1, 2, 0.5)], { 1: 0 }).completo).toBe(true);
    const tenths = Array.from({ length: 10 }, (_, i) => q(i + 1, 1, 0.25));
    expect(gradeTotal(tenths, Object.fromEntries(tenths.map((t) => [t.numero_questao, 0.75])))).toBe(7.5);
  });

  it("colours values by scale length", () => {
    const expected: Record<number, string[]> = {
      1: ["vermelho"],
      2: ["vermelho", "verde"],
      3: ["vermelho", "amarelo", "verde"],
      4: ["vermelho", "laranja", "amarelo", "verde"],
      5: ["vermelho", "laranja", "amarelo", "verde-limao", "verde"],
      6: ["vermelho", "laranja", "amarelo", "amarelo", "verde-limao", "verde"],
      7: ["vermelho", "laranja", "laranja", "amarelo", "amarelo", "verde-limao", "verde"],
    };
    for (const [count, names] of Object.entries(expected)) {
      expect(names.map((_, i) => progressColour(i, Number(count)))).toEqual(names);
    }
    expect(progressColour(-1, 5)).toBe("pendente");
    expect(progressColour(0, 0)).toBe("pendente");
  });

  it("classes a row by its grade", () => {
    const values = [0, 0.5, 1];
    expect(gradeClass(undefined, values)).toBe("pendente");
    expect(gradeClass(0, values)).toBe("zero");
    expect(gradeClass(1, values)).toBe("maxima");
    expect(gradeClass(0.5, values)).toBe("parcial");
  });

  it("reads digits from keys: top row, keypad only while it types digits, never with Ctrl, Alt or Meta", () => {
    const values = [0, 0.5, 1, 1.5, 2];
    expect(digitOfKey({ key: "3", code: "Digit3" })).toBe(3);
    expect(digitOfKey({ key: "3", code: "Numpad3" })).toBe(3);
    expect(digitOfKey({ key: "PageDown", code: "Numpad3" })).toBeUndefined();
    expect(digitOfKey({ key: ",", code: "NumpadDecimal" })).toBeUndefined();
    expect(digitOfKey({ key: "3", code: "Digit3", ctrlKey: true })).toBeUndefined();
    expect(digitOfKey({ key: "#", code: "Digit3" })).toBeUndefined();
    expect(valueForDigit({ key: "0" }, values)).toBe(0);
    expect(valueForDigit({ key: "3" }, values)).toBe(1.5);
    expect(valueForDigit({ key: "5" }, [0, 1, 2, 3])).toBeUndefined();
    expect(valueForDigit({ key: "a" }, values)).toBeUndefined();
  });

  it.each([
    [2.5, "2,5"],
    [3, "3,0"],
    [0.25, "0,25"],
    [1234.5, "1234,5"],
    [0.1234567, "0,123457"],
    [0, "0,0"],
  ])("formats %s as %s", (value, text) => {
    expect(formatGrade(value)).toBe(text);
  });
});
