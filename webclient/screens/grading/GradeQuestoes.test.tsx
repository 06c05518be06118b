// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { GradeMap } from "../../services/grading/GradingScale";
import { GradeQuestoes, type GridQuestion, type GradingSubmission } from "./GradeQuestoes";

const tones = vi.hoisted(() => ({ ok: 0, error: 0 }));
vi.mock("./tones", () => ({
  playConfirmationBeep: () => tones.ok++,
  playErrorBeep: () => tones.error++,
}));

const QUESTIONS: GridQuestion[] = [
  { numero_questao: 1, nota_maxima: 2, fracao_minima: 0.5 },
  {
    numero_questao: 2,
    nota_maxima: 1,
    fracao_minima: 0.25,
    id_tipo_alerta: "3",
    alerta_titulo: " Atenção ",
    alerta_msg: "",
  },
  { numero_questao: 3, nota_maxima: 2.5, fracao_minima: 1 },
  { numero_questao: 4, nota_maxima: 1, fracao_minima: 1 },
];

let submitted: GradingSubmission[] = [];

function Host({ questoes = QUESTIONS, disabled = false }: { questoes?: GridQuestion[]; disabled?: boolean }) {
  const [notas, setNotas] = useState<GradeMap>({});
  return (
    <GradeQuestoes
      questoes={questoes}
      notas={notas}
      onChange={(n, v) => setNotas((m) => ({ ...m, [n]: v }))}
      onSubmeter={(s) => submitted.push(s)}
      beepHabilitado
      desabilitada={disabled}
      onZerarTodas={() => setNotas(Object.fromEntries(questoes.map((q) => [q.numero_questao, 0])))}
    />
  );
}

const button = (n: number, label: string) => screen.getByRole("radio", { name: `Questão ${n}: nota ${label}` });
const row = (n: number) => screen.getByTestId(`linha-questao-${n}`);
const key = (el: Element, k: string, extra: Record<string, unknown> = {}) =>
  fireEvent.keyDown(el, { key: k, code: /^[0-9]$/.test(k) ? `Digit${k}` : k, ...extra });

beforeEach(() => {
  tones.ok = 0;
  tones.error = 0;
  submitted = [];
});
afterEach(cleanup);

describe("grade grid keyboard", () => {
  it("a digit chooses the value at its position and moves to the next row with a scale", () => {
    render(<Host />);
    const first = button(1, "0,0");
    first.focus();
    key(first, "3");
    expect(row(1).getAttribute("data-estado")).toBe("parcial");
    expect(button(1, "1,5").getAttribute("aria-checked")).toBe("true");
    expect(document.activeElement).toBe(button(2, "0,0"));
    expect(tones.ok).toBe(1);

    key(button(1, "1,5"), "4");
    expect(row(1).getAttribute("data-estado")).toBe("maxima");
    key(button(1, "2,0"), "0");
    expect(row(1).getAttribute("data-estado")).toBe("zero");

    key(button(1, "0,0"), "5");
    expect(row(1).getAttribute("data-estado")).toBe("zero");
    expect(tones.error).toBe(1);
    key(button(1, "0,0"), "5", { repeat: true });
    expect(tones.error).toBe(1);
  });

  it("keypad digits equal top-row digits; the keypad's other keys do nothing", () => {
    render(<Host />);
    const first = button(1, "0,0");
    key(first, "3", { code: "Numpad3" });
    expect(button(1, "1,5").getAttribute("aria-checked")).toBe("true");
    key(button(1, "1,5"), ",", { code: "NumpadDecimal" });
    key(button(1, "1,5"), "End", { code: "Numpad1" });
    expect(button(1, "1,5").getAttribute("aria-checked")).toBe("true");
  });

  it("skips rows without a scale and stays on the last row", () => {
    render(<Host />);
    expect(row(3).getAttribute("data-estado")).toBe("invalida");
    expect(row(3).textContent).toContain("a nota máxima (2.5) não é múltiplo da fração mínima (1).");
    key(button(2, "0,0"), "2");
    expect(document.activeElement).toBe(button(4, "0,0"));
    key(button(4, "0,0"), "1");
    expect(document.activeElement).toBe(button(4, "1,0"));
  });

  it("arrows clamp with the error tone and choose nothing on a pending row; Home chooses 0", () => {
    render(<Host />);
    const first = button(1, "0,0");
    key(first, "ArrowLeft");
    expect(row(1).getAttribute("data-estado")).toBe("pendente");
    expect(tones.error).toBe(1);
    key(first, "Home");
    expect(row(1).getAttribute("data-estado")).toBe("zero");
    key(first, "ArrowRight");
    expect(document.activeElement).toBe(button(1, "0,5"));
    key(button(1, "0,5"), "End");
    expect(button(1, "2,0").getAttribute("aria-checked")).toBe("true");
    key(button(1, "2,0"), "ArrowDown");
    expect(tones.error).toBe(2);
  });

  it("a held digit sets the value and moves focus once", () => {
    render(<Host />);
    key(button(1, "0,0"), "2");
    expect(document.activeElement).toBe(button(2, "0,0"));
    key(button(2, "0,0"), "2", { repeat: true });
    expect(row(2).getAttribute("data-estado")).toBe("pendente");
  });

  it("Enter marks pending rows and focuses the first; Enter with a modifier does nothing; a complete grid submits", () => {
    render(<Host questoes={QUESTIONS.filter((q) => q.numero_questao !== 3)} />);
    key(button(1, "0,0"), "4");
    key(button(2, "0,0"), "Enter", { shiftKey: true });
    expect(row(2).getAttribute("data-pendente")).toBeNull();
    key(button(2, "0,0"), "Enter");
    expect(row(2).getAttribute("data-pendente")).toBe("true");
    expect(row(4).getAttribute("aria-invalid")).toBe("true");
    expect(screen.getByTestId("alerta-pendente-4").textContent).toContain("Pendente");
    expect(document.activeElement).toBe(button(2, "0,0"));
    expect(screen.getByTestId("resumo-pendencias").textContent).toBe("2 questões pendentes");
    expect(submitted).toEqual([]);
    key(button(2, "0,0"), "3");
    expect(row(2).getAttribute("data-pendente")).toBeNull();
    key(button(4, "0,0"), "1");
    expect(screen.getByTestId("resumo-pendencias").textContent).toContain(
      "Todas as questões preenchidas. Pressione Enter ou use o botão para confirmar.",
    );
    expect(screen.getByTestId("soma-das-notas").textContent).toBe("3,75");
    key(button(4, "1,0"), "Enter", { code: "NumpadEnter" });
    expect(submitted).toEqual([{ notas: { 1: 2, 2: 0.75, 4: 1 }, somaDasNotas: 3.75 }]);
  });

  it("Nota Zero fills every question with 0 and a disabled grid sets nothing", () => {
    const { rerender } = render(<Host questoes={QUESTIONS.slice(0, 2)} />);
    fireEvent.click(screen.getByTestId("botao-nota-zero"));
    expect(screen.getByTestId("soma-das-notas").textContent).toBe("0,0");
    rerender(<Host questoes={QUESTIONS.slice(0, 2)} disabled />);
    expect((button(1, "1,0") as HTMLButtonElement).disabled).toBe(true);
  });

  it("shows the summary of refused configurations and the alert banner", () => {
    render(<Host questoes={[QUESTIONS[2], QUESTIONS[1]]} />);
    expect(screen.getByTestId("resumo-pendencias").textContent).toBe(
      "1 questão pendente · 1 questão com configuração inválida",
    );
    const alert = screen.getByTestId("alerta-questao-2");
    expect(alert.getAttribute("data-tipo-alerta")).toBe("3");
    expect(alert.getAttribute("aria-label")).toBe("Alerta da banca para questão 2");
    expect(alert.textContent).toBe("Atenção");
    expect(row(2).getAttribute("aria-describedby")).toBe(alert.id);
  });

  it("says when there are no questions", () => {
    render(<Host questoes={[]} />);
    expect(screen.getByTestId("grade-vazia").textContent).toBe("Nenhuma questão configurada");
    expect(screen.getByTestId("resumo-pendencias").textContent).toBe("Não há questões para confirmar.");
    expect(screen.queryByTestId("botao-nota-zero")).toBeNull();
  });
});
