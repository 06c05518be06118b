// @vitest-environment jsdom
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { BarraCota } from "./BarraCota";

afterEach(cleanup);

describe("daily quota bar", () => {
  it.each([
    [{ corrigidas: null, meta: null, erro: null }, "Cota do dia: —", "0%"],
    [{ corrigidas: 3, meta: 10, erro: "falhou" }, "Cota do dia: —", "0%"],
    [{ corrigidas: 1, meta: 0, erro: null }, "Sem provas distribuídas para hoje · 1 corrigida", "0%"],
    [{ corrigidas: 2, meta: 0, erro: null }, "Sem provas distribuídas para hoje · 2 corrigidas", "0%"],
    [{ corrigidas: 199, meta: 200, erro: null }, "Cota do dia: 199 / 200", "99%"],
    [{ corrigidas: 200, meta: 200, erro: null }, "Cota do dia: 200 / 200", "100%"],
  ])("%j reads %s", (state, text, width) => {
    render(<BarraCota {...state} />);
    expect(screen.getByTestId("barra-cota-texto").textContent).toBe(text);
    expect(screen.getByTestId("barra-cota-preenchimento").style.width).toBe(width);
    const bar = screen.getByRole("progressbar", { name: "Cota do dia" });
    expect(bar.getAttribute("aria-valuetext")).toBe(text);
  });

  it("bounds the bar's value by the target", () => {
    render(<BarraCota corrigidas={250} meta={200} erro={null} />);
    const bar = screen.getByRole("progressbar");
    expect([
      bar.getAttribute("aria-valuemin"),
      bar.getAttribute("aria-valuemax"),
      bar.getAttribute("aria-valuenow"),
    ]).toEqual(["0", "200", "200"]);
  });
});
