// @vitest-environment jsdom
// The pieces around the grading form: confrontation texts, the review bar's
// confirmation and its keys, manual entry, and the release modal's password
// field with its scanner guard on a fake clock.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { createRef, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ArbitrationContext, ReviewContext } from "../../services/exams/ExamCache";
import { AnuenciaSupervisorError, LOCKOUT_TEXT, setMonotonicClockForTests } from "../../services/grading/consent";
import { BarraRevisao } from "./BarraRevisao";
import { EntradaManual, type EntradaManualHandle } from "./EntradaManual";
import { ModalLiberacaoSupervisor } from "./ModalLiberacaoSupervisor";
import { PainelConfrontoArbitro } from "./PainelConfrontoArbitro";
import { sidePercentage } from "./PainelLateralMetricas";

afterEach(cleanup);

const text = (id: string) => screen.getByTestId(id).textContent;

describe("confrontation panel", () => {
  const ctx = (
    limiar: number | null,
    c1: Record<string, number> = { 1: 2, 2: 3, 3: 2.5 },
    c2: Record<string, number> = { 1: 0, 2: 3, 3: 2 },
  ): ArbitrationContext => ({
    tipo: "arbitragem",
    c1,
    c2,
    somaC1: 7.5,
    somaC2: 5,
    limiar,
  });

  it.each([
    [2, "Diferença de 2,5 entre os totais, acima do limiar de 2,0 da disciplina.", "rgb(185, 28, 28)"],
    [3, "Diferença de 2,5 entre os totais, dentro do limiar de 3,0 da disciplina.", ""],
    [null, "Diferença de 2,5 entre os totais; a disciplina não informou o limiar de discrepância.", ""],
  ])("threshold %s", (limiar, summary, colour) => {
    render(<PainelConfrontoArbitro contexto={ctx(limiar)} discrepancia={null} />);
    expect(text("resumo-discrepancia")).toBe(summary);
    const total = screen.getByTestId("confronto-totais").lastElementChild as HTMLElement;
    expect([total.textContent, total.style.color]).toEqual(["2,5", colour]);
  });

  it("lists opposite extremes, marks divergent rows and shows a one-sided question with dashes", () => {
    render(
      <PainelConfrontoArbitro
        contexto={ctx(2, { 1: 2, 2: 0, 3: 1, 4: 1.5 }, { 1: 0, 2: 2, 3: 1 })}
        discrepancia={{ nota_c1: 7.5, nota_c2: 5, diferenca: 2.5, limiar: 2, status: "RESOLVIDA" }}
      />,
    );
    expect(text("extremos-opostos")).toBe(
      "Notas extremas opostas (0 × 2,0) nas questões 1, 2: discrepância por questão.",
    );
    expect(text("status-discrepancia")).toBe("Discrepância resolvida");
    const rows = [1, 2, 3, 4].map((n) => {
      const row = screen.getByTestId(`confronto-questao-${n}`);
      return [[...row.children].map((c) => c.textContent).join("|"), row.getAttribute("data-divergente")];
    });
    expect(rows).toEqual([
      ["1|2,0|0,0|2,0", "true"],
      ["2|0,0|2,0|2,0", "true"],
      ["3|1,0|1,0|0,0", "false"],
      ["4|1,5|—|—", "true"],
    ]);
  });

  it("one extreme reads 'na questão'; hidden grades show only the hint; no context shows the notice", () => {
    const { rerender } = render(<PainelConfrontoArbitro contexto={ctx(null)} discrepancia={null} />);
    expect(text("extremos-opostos")).toBe("Notas extremas opostas (0 × 2,0) na questão 1: discrepância por questão.");
    const toggle = vi.fn();
    rerender(
      <PainelConfrontoArbitro contexto={ctx(null)} discrepancia={null} notasVisiveis={false} onAlternar={toggle} />,
    );
    expect(screen.queryByTestId("tabela-confronto")).toBeNull();
    expect(text("botao-alternar-confronto")).toBe("Ver notas da 1ª e da 2ª correção");
    expect(screen.getByTestId("confronto-oculto")).toBeTruthy();
    rerender(<PainelConfrontoArbitro contexto={null} discrepancia={null} />);
    expect(screen.getByRole("status").getAttribute("data-testid")).toBe("confronto-indisponivel");
  });
});

describe("review bar", () => {
  const review = (fonte: ReviewContext["fonte"], homologadas: ReviewContext["homologadas"]): ReviewContext => ({
    tipo: "revisao",
    homologadas,
    somaHomologada: 3.5,
    fonte,
    observacao: null,
  });
  const props = {
    onManter: () => {},
    gravando: false,
    confirmando: false,
    edicaoPendente: false,
    onConfirmarManter: () => {},
    onCancelarManter: () => {},
    erro: null,
  };

  it.each([
    ["AV3", "3ª avaliação (arbitragem)"],
    ["MEDIA", "média da 1ª e da 2ª correção"],
    [null, "fonte não informada"],
  ] as const)("source %s", (fonte, label) => {
    render(<BarraRevisao {...props} contexto={review(fonte, { 2: 1.5, 1: 2 })} />);
    expect(text("notas-homologadas")).toContain(`Notas homologadas (${label}) · total 3,5`);
    expect(screen.getAllByText(/^Q\d/).map((e) => e.textContent)).toEqual(["Q1: 2,0", "Q2: 1,5"]);
    expect(text("observacao-revisao")).toBe("Observação da revisão: Sem observação");
  });

  it("without homologated grades: the notice and a disabled button", () => {
    render(<BarraRevisao {...props} contexto={review("AV3", null)} />);
    expect(screen.getByTestId("revisao-indisponivel")).toBeTruthy();
    const button = screen.getByTestId("botao-manter-notas") as HTMLButtonElement;
    expect([button.disabled, button.title]).toEqual([true, "Sem notas homologadas para manter"]);
  });

  it("the confirmation takes focus, traps Tab, cancels on Escape before other handlers and gives focus back", () => {
    const other = vi.fn();
    function Host() {
      const [confirmando, setConfirmando] = useState(false);
      return (
        <>
          <button type="button" data-testid="antes">
            antes
          </button>
          <BarraRevisao
            {...props}
            contexto={review("MEDIA", { 1: 2 })}
            confirmando={confirmando}
            edicaoPendente
            onManter={() => setConfirmando(true)}
            onCancelarManter={() => setConfirmando(false)}
          />
        </>
      );
    }
    render(<Host />);
    window.addEventListener("keydown", other);
    try {
      const before = screen.getByTestId("antes");
      before.focus();
      fireEvent.click(screen.getByTestId("botao-manter-notas"));
      expect(text("confirmacao-manter-notas")).toContain("Há edições pendentes.");
      const confirm = screen.getByTestId("confirmar-manter-notas");
      const cancel = screen.getByTestId("cancelar-manter-notas");
      const focused: Element[] = [document.activeElement!];
      for (const shiftKey of [false, false, true]) {
        fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey });
        focused.push(document.activeElement!);
      }
      expect(focused).toEqual([cancel, confirm, cancel, confirm]);
      fireEvent.keyDown(document.activeElement!, { key: "Escape" });
      expect(screen.queryByTestId("confirmacao-manter-notas")).toBeNull();
      expect(document.activeElement).toBe(before);
      expect(other).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener("keydown", other);
    }
  });
});

describe("manual entry", () => {
  const LIST = [{ codAvaliacao: 1, nome: "Vestibular 2026" }];
  const type = (field: string, value: string) =>
    fireEvent.change(screen.getByTestId(`entrada-manual-${field}`), { target: { value } });

  it("keeps digits, checks widths and builds the identification", () => {
    const onIdentificar = vi.fn();
    render(
      <EntradaManual avaliacoes={LIST} avaliacaoInicial="1" onIdentificar={onIdentificar} onCancelar={() => {}} />,
    );
    type("envelope", "12a34");
    expect((screen.getByTestId("entrada-manual-envelope") as HTMLInputElement).value).toBe("1234");
    fireEvent.click(screen.getByTestId("entrada-manual-identificar"));
    expect(text("entrada-manual-envelope-erro")).toBe("Informe 6 dígitos");
    expect(text("entrada-manual-posicao-erro")).toBe("Campo obrigatório");
    expect(onIdentificar).not.toHaveBeenCalled();
    type("envelope", "031234");
    expect(screen.queryByTestId("entrada-manual-envelope-erro")).toBeNull();
    type("posicao", "07");
    type("avaliador", "2");
    fireEvent.keyDown(screen.getByTestId("entrada-manual-avaliador"), { key: "Enter" });
    fireEvent.submit(screen.getByTestId("entrada-manual"));
    expect(onIdentificar).toHaveBeenLastCalledWith({
      codAvaliacao: 1,
      codDisciplina: 3,
      numEnvelope: 1234,
      numPosicao: 7,
      numAvaliador: 2,
      digitoControle: null,
      origem: "manual",
    });
  });

  it("with no examination the list is disabled and its error reads the same", () => {
    render(<EntradaManual avaliacoes={[]} onIdentificar={() => {}} onCancelar={() => {}} />);
    const select = screen.getByTestId("entrada-manual-avaliacao") as HTMLSelectElement;
    expect([select.disabled, select.options[0].text]).toEqual([true, "Nenhuma avaliação disponível"]);
    fireEvent.submit(screen.getByTestId("entrada-manual"));
    expect(text("entrada-manual-avaliacao-erro")).toBe("Nenhuma avaliação disponível");
  });

  it("shows the envelope field's form next to it, from the discipline when it is known", () => {
    const two = [
      { codAvaliacao: 1, nome: "Vestibular 2026" },
      { codAvaliacao: 2, nome: "Vestibular 2027" },
    ];
    const disciplinas = [
      { codAvaliacao: 1, codDisciplina: 3, nome: "Física" },
      { codAvaliacao: 2, codDisciplina: 15, nome: "Matemática" },
      { codAvaliacao: 2, codDisciplina: 21, nome: "Química" },
    ];
    render(<EntradaManual avaliacoes={two} disciplinas={disciplinas} onIdentificar={() => {}} onCancelar={() => {}} />);
    const hint = () => text("entrada-manual-envelope-formato");
    const field = screen.getByTestId("entrada-manual-envelope");
    expect(field.getAttribute("aria-describedby")).toBe("entrada-manual-envelope-formato");
    const choose = (value: string) =>
      fireEvent.change(screen.getByTestId("entrada-manual-avaliacao"), { target: { value } });
    for (const [avaliacao, envelope, shown] of [
      ["", "", "disciplina + envelope: 150034"], // nothing chosen: the generic example
      ["1", "", "disciplina + envelope: 030034 (03 = Física)"], // the examination's only discipline
      ["2", "", "disciplina + envelope: 150034"], // two disciplines, none typed yet
      ["2", "2", "disciplina + envelope: 150034"],
      ["2", "21", "disciplina + envelope: 210034 (21 = Química)"], // the typed code names one
      ["2", "000034", "disciplina + envelope: 150034"], // the envelope as printed names none
    ]) {
      choose(avaliacao);
      type("envelope", envelope);
      expect([avaliacao, envelope, hint()]).toEqual([avaliacao, envelope, shown]);
    }
  });

  it("snapshot and restore undo what a burst typed; clear goes back to the initial choice; Escape cancels", () => {
    const handle = createRef<EntradaManualHandle>();
    const onCancelar = vi.fn();
    render(
      <EntradaManual
        ref={handle}
        avaliacoes={LIST}
        avaliacaoInicial=""
        onIdentificar={() => {}}
        onCancelar={onCancelar}
      />,
    );
    type("posicao", "07");
    act(() => handle.current!.snapshot());
    type("posicao", "0712");
    type("envelope", "0115");
    act(() => handle.current!.restore());
    const value = (f: string) => (screen.getByTestId(`entrada-manual-${f}`) as HTMLInputElement).value;
    expect([value("posicao"), value("envelope")]).toEqual(["07", ""]);
    act(() => handle.current!.focusFirst());
    expect(document.activeElement).toBe(screen.getByTestId("entrada-manual-avaliacao"));
    act(() => handle.current!.clear());
    expect(value("posicao")).toBe("");
    fireEvent.keyDown(screen.getByTestId("entrada-manual-envelope"), { key: "Escape" });
    expect(onCancelar).toHaveBeenCalledTimes(1);
  });
});

describe("release modal", () => {
  let clock = 0;
  let restoreClock: () => void;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    clock = 1000;
    restoreClock = setMonotonicClockForTests(() => clock);
  });
  afterEach(() => {
    restoreClock();
    vi.useRealTimers();
  });

  const base = {
    codigoProva: "01.15.0034.01.1.0",
    disciplinaNome: "Biologia",
    divergencias: [{ codigo: "POSICAO_AUSENTE", mensagem: "Posição ausente" }],
    avisoBloqueio: null,
    bloqueadoPorTentativas: false,
    validacaoPendente: false,
    onCancelar: () => {},
  };
  const field = () => screen.getByTestId("liberacao-senha") as HTMLInputElement;
  /** Types digits `gap` ms apart on the element, as keydowns the guard holds. */
  const digits = (target: Element, keys: string, gap: number) => {
    for (const key of keys) {
      fireEvent.keyDown(target, { key });
      clock += gap;
      act(() => vi.advanceTimersByTime(gap));
    }
  };

  it("a burst of 8 digits at 10 ms vanishes with its Enter; 4 digits at 120 ms land at the caret", () => {
    const confirm = vi.fn(async () => {});
    render(<ModalLiberacaoSupervisor {...base} onConfirmarSenha={confirm} />);
    expect(document.activeElement).toBe(field());
    digits(field(), "01150034", 10);
    fireEvent.keyDown(field(), { key: "Enter" });
    act(() => vi.advanceTimersByTime(100));
    expect(field().value).toBe("");
    expect(confirm).not.toHaveBeenCalled();
    fireEvent.change(field(), { target: { value: "ab" } });
    field().setSelectionRange(1, 1);
    digits(field(), "1234", 120);
    act(() => vi.advanceTimersByTime(100));
    expect(field().value).toBe("a1234b");
  });

  it("digits typed outside the password field are dropped", () => {
    render(<ModalLiberacaoSupervisor {...base} onConfirmarSenha={async () => {}} />);
    const cancel = screen.getByTestId("liberacao-cancelar");
    cancel.focus();
    digits(cancel, "12", 120);
    act(() => vi.advanceTimersByTime(100));
    expect(field().value).toBe("");
  });

  it("empty password, a refused one and a failure of the recording each read their own text", async () => {
    let outcome: Error = new AnuenciaSupervisorError("CREDENCIAL_INVALIDA");
    const confirm = vi.fn(async () => {
      throw outcome;
    });
    render(<ModalLiberacaoSupervisor {...base} onConfirmarSenha={confirm} />);
    fireEvent.click(screen.getByTestId("liberacao-confirmar"));
    expect(text("liberacao-erro")).toBe("Digite a senha do supervisor.");
    fireEvent.change(field(), { target: { value: "errada" } });
    expect(screen.queryByTestId("liberacao-erro")).toBeNull();
    await act(async () => fireEvent.keyDown(field(), { key: "Enter" }));
    expect(text("liberacao-erro")).toBe(outcome.message);
    expect(field().value).toBe("");
    outcome = new Error("disco cheio");
    fireEvent.change(field(), { target: { value: "outra" } });
    await act(async () => fireEvent.click(screen.getByTestId("liberacao-confirmar")));
    expect(text("liberacao-erro")).toBe("Falha ao registrar a liberação: disco cheio");
    expect(confirm.mock.calls.map((c) => (c as unknown[])[0])).toEqual(["errada", "outra"]);
  });

  it("exhausted attempts or a warning lock the field and move focus to cancel", () => {
    const { rerender } = render(<ModalLiberacaoSupervisor {...base} onConfirmarSenha={async () => {}} />);
    rerender(<ModalLiberacaoSupervisor {...base} bloqueadoPorTentativas onConfirmarSenha={async () => {}} />);
    expect(text("liberacao-erro")).toBe(LOCKOUT_TEXT);
    expect([field().disabled, document.activeElement]).toEqual([true, screen.getByTestId("liberacao-cancelar")]);
    rerender(<ModalLiberacaoSupervisor {...base} onConfirmarSenha={async () => {}} />);
    expect(document.activeElement).toBe(field());
  });
});

describe("side panel percentage", () => {
  it.each([
    [3, 4, 75],
    [4, 4, 100],
    [199, 200, 100],
    [5, 0, 0],
  ])("%i of %i is %i %", (c, m, p) => expect(sidePercentage(c, m)).toBe(p));
});
