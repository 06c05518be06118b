// The rules of a question's grades: the allowed values of a scale (integer
// scaling, so no floating-point step ever drifts), grade validation, totals
// summed in integer quarter units, the colour of a chosen value and the
// value a digit key selects. No rounding error reaches a stored total.

/** The step of a scale is one of these three. */
export const ALLOWED_STEPS = [0.25, 0.5, 1] as const;
const MAX_DECIMALS = 6;

/** The fields of a question structure the scale reads. */
export interface ScaleQuestion {
  numero_questao: number;
  nota_maxima: unknown;
  fracao_minima: unknown;
}

export type GradeMap = Record<number | string, number | null | undefined>;

export type GradeScaleResult = { ok: true; valores: number[] } | { ok: false; erro: string };

/** A number's decimal places, from its shortest decimal text (exponent form included). */
export function decimalPlaces(value: number): number {
  const text = String(Math.abs(value));
  const [mantissa, exponentText] = text.split("e");
  const dot = mantissa.indexOf(".");
  const mantissaDecimals = dot < 0 ? 0 : mantissa.length - dot - 1;
  const exponent = exponentText === undefined ? 0 : Number(exponentText);
  return Math.max(0, mantissaDecimals - exponent);
}

/** A number in its shortest decimal form with a point (2.5, 0.25, 10, 0.0000001). */
export function plainNumber(value: unknown): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return String(value);
  const text = String(value);
  if (!text.includes("e")) return text;
  const places = decimalPlaces(value);
  return places <= 100 ? value.toFixed(places) : text;
}

const isFiniteNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** The allowed values 0, F, 2F, ... M of a question, or the refusal text. */
export function buildGradeScale(maximum: unknown, step: unknown): GradeScaleResult {
  const M = plainNumber(maximum);
  const F = plainNumber(step);
  const prefix = "Configuração de escala inválida: ";
  if (!isFiniteNumber(maximum) || !isFiniteNumber(step)) {
    return { ok: false, erro: `${prefix}nota máxima (${M}) e fração mínima (${F}) devem ser números finitos.` };
  }
  if (step <= 0) return { ok: false, erro: `${prefix}a fração mínima (${F}) deve ser maior que zero.` };
  if (!(ALLOWED_STEPS as readonly number[]).includes(step)) {
    return { ok: false, erro: `${prefix}a fração mínima (${F}) não é permitida; use 0,25, 0,5 ou 1.` };
  }
  if (maximum <= 0) return { ok: false, erro: `${prefix}a nota máxima (${M}) deve ser maior que zero.` };
  const places = Math.max(decimalPlaces(maximum), decimalPlaces(step));
  if (places > MAX_DECIMALS) {
    return { ok: false, erro: `${prefix}nota máxima (${M}) e fração mínima (${F}) excedem 6 casas decimais.` };
  }
  const power = 10 ** places;
  const scaledMax = Math.round(maximum * power);
  const scaledStep = Math.round(step * power);
  if (scaledStep <= 0 || scaledMax % scaledStep !== 0) {
    return { ok: false, erro: `${prefix}a nota máxima (${M}) não é múltiplo da fração mínima (${F}).` };
  }
  const valores: number[] = [];
  for (let k = 0; k <= scaledMax / scaledStep; k++) valores.push((k * scaledStep) / power);
  return { ok: true, valores };
}

/** The value in quarter units when it is an exact multiple of 0.25. */
function quarters(value: number): number | undefined {
  if (!Number.isFinite(value)) return undefined;
  const q = Math.round(value * 4);
  return q / 4 === value ? q : undefined;
}

/** None for a valid grade, else the first refusal text. */
export function gradeError(
  nota: unknown,
  questao: Pick<ScaleQuestion, "nota_maxima" | "fracao_minima">,
): string | null {
  const N = plainNumber(nota);
  const value = typeof nota === "number" ? nota : Number.NaN;
  const maximum = typeof questao.nota_maxima === "number" ? questao.nota_maxima : Number.NaN;
  const step = typeof questao.fracao_minima === "number" ? questao.fracao_minima : Number.NaN;
  if (Number.isFinite(value) && value < 0) return `nota ${N} é negativa.`;
  const gradeQ = quarters(value);
  const stepQ = quarters(step);
  if (gradeQ === undefined || stepQ === undefined || stepQ <= 0 || gradeQ % stepQ !== 0) {
    return `nota ${N} não é múltiplo da fração mínima (${plainNumber(questao.fracao_minima)}).`;
  }
  const maxQ = quarters(maximum);
  if (maxQ === undefined || gradeQ > maxQ)
    return `nota ${N} excede a nota máxima (${plainNumber(questao.nota_maxima)}).`;
  return null;
}

function gradeOf(notas: GradeMap, numero: number): unknown {
  const value = notas[numero];
  return value === null ? undefined : value;
}

export interface Completeness {
  completo: boolean;
  pendentes: number[];
  invalidas: { numero: number; motivo: string }[];
}

/** Which questions lack a valid grade and which are refused, in question order. */
export function checkGradeCompleteness(questoes: readonly ScaleQuestion[], notas: GradeMap): Completeness {
  const pendentes: number[] = [];
  const invalidas: { numero: number; motivo: string }[] = [];
  for (const q of questoes) {
    const scale = buildGradeScale(q.nota_maxima, q.fracao_minima);
    if (!scale.ok) {
      invalidas.push({ numero: q.numero_questao, motivo: scale.erro });
      continue;
    }
    const nota = gradeOf(notas, q.numero_questao);
    if (nota === undefined) {
      pendentes.push(q.numero_questao);
      continue;
    }
    const problem = gradeError(nota, q);
    if (problem) {
      pendentes.push(q.numero_questao);
      invalidas.push({ numero: q.numero_questao, motivo: problem });
    }
  }
  return { completo: questoes.length > 0 && pendentes.length === 0 && invalidas.length === 0, pendentes, invalidas };
}

/** The sum of the present, valid grades of questions with a valid scale, in quarter units. */
export function gradeTotal(questoes: readonly ScaleQuestion[], notas: GradeMap): number {
  let total = 0;
  for (const q of questoes) {
    if (!buildGradeScale(q.nota_maxima, q.fracao_minima).ok) continue;
    const nota = gradeOf(notas, q.numero_questao);
    if (nota === undefined || gradeError(nota, q) !== null) continue;
    total += quarters(nota as number) ?? 0;
  }
  return total / 4;
}

export type ColourName = "pendente" | "vermelho" | "laranja" | "amarelo" | "verde-limao" | "verde";

export interface ColourPalette {
  fundoLinha: string;
  bordaLinha: string;
  fundoBotao: string;
  bordaBotao: string;
  textoBotao: string;
}

export const PALETTES: Record<ColourName, ColourPalette> = {
  pendente: {
    fundoLinha: "#F1F5F9",
    bordaLinha: "#CBD5E1",
    fundoBotao: "#003366",
    bordaBotao: "#003366",
    textoBotao: "#FFFFFF",
  },
  vermelho: {
    fundoLinha: "#FEE2E2",
    bordaLinha: "#EF4444",
    fundoBotao: "#DC2626",
    bordaBotao: "#B91C1C",
    textoBotao: "#FFFFFF",
  },
  laranja: {
    fundoLinha: "#FFEDD5",
    bordaLinha: "#F97316",
    fundoBotao: "#EA580C",
    bordaBotao: "#C2410C",
    textoBotao: "#FFFFFF",
  },
  amarelo: {
    fundoLinha: "#FEF9C3",
    bordaLinha: "#EAB308",
    fundoBotao: "#CA8A04",
    bordaBotao: "#A16207",
    textoBotao: "#FFFFFF",
  },
  "verde-limao": {
    fundoLinha: "#ECFCCB",
    bordaLinha: "#84CC16",
    fundoBotao: "#65A30D",
    bordaBotao: "#4D7C0F",
    textoBotao: "#FFFFFF",
  },
  verde: {
    fundoLinha: "#DCFCE7",
    bordaLinha: "#22C55E",
    fundoBotao: "#16A34A",
    bordaBotao: "#15803D",
    textoBotao: "#FFFFFF",
  },
};

/** The colour of the value at `index` of a scale of `count` values. */
export function progressColour(index: number, count: number): ColourName {
  if (!Number.isInteger(index) || !Number.isInteger(count) || index < 0 || count <= 0 || index >= count) {
    return "pendente";
  }
  if (count === 1 || index === 0) return "vermelho";
  if (index === count - 1) return "verde";
  const inner = count - 2;
  const base = Math.floor(inner / 3);
  const extra = inner - base * 3;
  const laranja = base + (extra >= 2 ? 1 : 0);
  const amarelo = base + (extra >= 1 ? 1 : 0);
  const position = index - 1;
  if (position < laranja) return "laranja";
  if (position < laranja + amarelo) return "amarelo";
  return "verde-limao";
}

export type GradeClass = "pendente" | "zero" | "maxima" | "parcial";

/** The row's state for a chosen grade. */
export function gradeClass(nota: number | null | undefined, valores: readonly number[]): GradeClass {
  if (nota === null || nota === undefined) return "pendente";
  if (nota === 0) return "zero";
  if (valores.length > 0 && nota === valores[valores.length - 1]) return "maxima";
  return "parcial";
}

/** The part of a key event the digit reading looks at. */
export interface DigitKeyEvent {
  key: string;
  code?: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  metaKey?: boolean;
}

/** The digit a key gives: a keypad key only while it types a digit, else a one-digit character. */
export function digitOfKey(e: DigitKeyEvent): number | undefined {
  if (e.ctrlKey || e.altKey || e.metaKey) return undefined;
  const code = e.code ?? "";
  if (code.startsWith("Numpad")) {
    const m = /^Numpad([0-9])$/.exec(code);
    return m && /^[0-9]$/.test(e.key) ? Number(m[1]) : undefined;
  }
  return /^[0-9]$/.test(e.key) ? Number(e.key) : undefined;
}

/** The allowed value at the position the key's digit names. */
export function valueForDigit(e: DigitKeyEvent, valores: readonly number[]): number | undefined {
  const digit = digitOfKey(e);
  if (digit === undefined || digit >= valores.length) return undefined;
  return valores[digit];
}

/** A grade in Brazilian notation, at least one and at most six decimals, no grouping. */
export function formatGrade(value: number): string {
  if (!Number.isFinite(value)) return String(value);
  let text = Math.abs(value).toFixed(6).replace(/0+$/, "");
  if (text.endsWith(".")) text += "0";
  const sign = value < 0 && Number(text) !== 0 ? "-" : "";
  return sign + text.replace(".", ",");
}
