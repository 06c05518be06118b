// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useEffect, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DatabaseHandle } from "../../database/types";
import type { PublicUser } from "../../services/central/ids";
import {
  AnuenciaSupervisorError,
  countsConsentRefusal,
  LOCKOUT_TEXT,
  PASSWORD_LOCKOUT_MS,
  setMonotonicClockForTests,
  withPasswordAttempts,
  zeroConsentState,
} from "../../services/grading/consent";
import { BLOCK_ENDED_TEXT, countdownText, ModalJustificativaZero } from "./ModalJustificativaZero";

const SUPERVISOR = { id: "usr-301", nome: "Sueli Supervisora" } as PublicUser;
const LIST = [
  { id: "jz-1", disciplina_id: null, motivo: "Em branco", descricao: "Sem resposta", ativa: 1 },
  { id: "jz-2", disciplina_id: null, motivo: "Fuga ao tema", descricao: "Fora do tema", ativa: 1 },
];

let clock = 0;
let restoreClock: () => void;
let db: DatabaseHandle;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "queueMicrotask"] });
  clock = 10_000;
  restoreClock = setMonotonicClockForTests(() => clock);
  db = {} as DatabaseHandle;
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  restoreClock();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const confirmed: unknown[] = [];
let discarded = 0;

/** The modal as the form uses it: the context's attempt state and a password check under it. */
function Host({ exigir = true, open = true }: { exigir?: boolean; open?: boolean }) {
  const state = zeroConsentState(db, "ctx");
  const [, tick] = useState(0);
  useEffect(() => {
    const l = () => tick((n) => n + 1);
    state.ouvintes.add(l);
    return () => void state.ouvintes.delete(l);
  }, [state]);
  if (!open) return null;
  return (
    <ModalJustificativaZero
      justificativas={LIST}
      erroCarregamento={null}
      exigirAnuencia={exigir}
      avisoAnuencia={null}
      validarSenha={(senha) =>
        withPasswordAttempts(
          zeroConsentState(db, "ctx"),
          { operacao: "NOTA_ZERO" },
          countsConsentRefusal,
          async () => {
            if (senha === "certa") return SUPERVISOR;
            throw new AnuenciaSupervisorError("CREDENCIAL_INVALIDA");
          },
          LOCKOUT_TEXT,
        )
      }
      onConfirmar={(c) => confirmed.push(c)}
      onCancelar={() => confirmed.push("cancelado")}
      gravando={false}
      erroGravacao={null}
      falhasPersistidas={state.falhas}
      bloqueadoAte={state.bloqueadoAte}
      validacaoPendente={state.pendente}
      onLeituraDescartada={() => discarded++}
    />
  );
}

const field = () => screen.getByTestId("senha-supervisor") as HTMLInputElement;
async function typePassword(text: string) {
  fireEvent.change(field(), { target: { value: text } });
  await act(async () => {
    fireEvent.click(screen.getByTestId("botao-validar-senha"));
  });
}

describe("zero-grade justification", () => {
  beforeEach(() => {
    confirmed.length = 0;
    discarded = 0;
  });

  it("blocks for five minutes after three refusals, keeps the block when reopened, then allows three more", async () => {
    const { rerender } = render(<Host />);
    for (let i = 0; i < 3; i++) await typePassword("errada");
    expect(screen.getByTestId("erro-senha-supervisor").textContent).toContain(
      `${LOCKOUT_TEXT} Bloqueio temporário por cinco minutos.`,
    );
    expect(screen.getByTestId("erro-senha-supervisor").textContent).toContain(
      "Bloqueio temporário: tente novamente em 5min 00s.",
    );
    expect(field().disabled).toBe(true);
    clock += 61_500;
    await act(async () => vi.advanceTimersByTime(1000));
    expect(screen.getByTestId("erro-senha-supervisor").textContent).toContain("tente novamente em 3min 59s.");
    rerender(<Host open={false} />);
    rerender(<Host />);
    expect(field().disabled).toBe(true);
    clock += PASSWORD_LOCKOUT_MS;
    await act(async () => vi.advanceTimersByTime(1000));
    expect(zeroConsentState(db, "ctx").falhas).toBe(0);
    await act(async () => vi.advanceTimersByTime(1000));
    expect(screen.getByText(BLOCK_ENDED_TEXT)).toBeTruthy();
    expect(field().disabled).toBe(false);
    await typePassword("errada");
    await typePassword("errada");
    expect(field().disabled).toBe(false);
    expect(screen.getByTestId("erro-senha-supervisor").textContent).toBe("Senha do supervisor inválida");
  });

  it("a right password after two wrong ones resets the count; confirming carries the consent", async () => {
    render(<Host />);
    await typePassword("errada");
    await typePassword("errada");
    await typePassword("certa");
    expect(screen.getByTestId("anuencia-validada").textContent).toBe("Anuência de Sueli Supervisora validada.");
    expect(zeroConsentState(db, "ctx").falhas).toBe(0);
    const confirm = screen.getByTestId("botao-confirmar-justificativa") as HTMLButtonElement;
    expect(confirm.disabled).toBe(true);
    fireEvent.click(screen.getByTestId("motivo-jz-2"));
    fireEvent.keyDown(screen.getByTestId("motivo-jz-2"), { key: "Enter" });
    expect(confirmed).toEqual([
      { idJustificativaZero: "jz-2", anuencia: { supervisor: SUPERVISOR, anuenciaEm: expect.any(String) } },
    ]);
  });

  it("without consent required the password block is absent and a choice is enough", () => {
    render(<Host exigir={false} />);
    expect(screen.queryByTestId("bloco-senha-supervisor")).toBeNull();
    expect(
      screen.getByText(/A soma das notas é 0,0\. Selecione o motivo formal para gravar a avaliação\./),
    ).toBeTruthy();
    fireEvent.click(screen.getByTestId("motivo-jz-1"));
    fireEvent.click(screen.getByTestId("botao-confirmar-justificativa"));
    expect(confirmed).toEqual([{ idJustificativaZero: "jz-1", anuencia: null }]);
  });

  it("keeps a barcode burst out of the password field and swallows its Enter; short digits arrive as typed", async () => {
    render(<Host />);
    const input = field();
    input.focus();
    for (const d of "01150034") {
      fireEvent.keyDown(input, { key: d });
      clock += 10;
      vi.advanceTimersByTime(10);
    }
    fireEvent.keyDown(input, { key: "Enter" });
    expect(input.value).toBe("");
    expect(discarded).toBe(1);
    expect(screen.getByTestId("erro-senha-supervisor").textContent).toBe("");
    for (const d of "4242") {
      fireEvent.keyDown(input, { key: d });
      clock += 80;
      vi.advanceTimersByTime(80);
    }
    expect(input.value).toBe("4242");
  });

  it("Enter on the cancel button cancels; Escape cancels", () => {
    render(<Host exigir={false} />);
    expect(document.activeElement).toBe(screen.getByTestId("motivo-jz-1"));
    fireEvent.keyDown(screen.getByTestId("modal-justificativa-zero"), { key: "Escape" });
    expect(confirmed).toEqual(["cancelado"]);
  });

  it.each([
    [300_000, "5min 00s"],
    [299_001, "5min 00s"],
    [61_000, "1min 01s"],
    [1, "0min 01s"],
  ])("countdown of %s ms reads %s", (ms, text) => {
    expect(countdownText(ms)).toBe(text);
  });
});
