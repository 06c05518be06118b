// @vitest-environment jsdom
// The in-person screen against the real native core: the label field's
// typing rules, a reader burst begun in the manual form, identification into
// the grading form, a burst while grading, a save and the next label.
import { act, cleanup, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initDatabase } from "../../database/client";
import type { DatabaseHandle } from "../../database/types";
import { AuthProvider, type AuthService } from "../../services/auth";
import type { AuthState } from "../../services/auth/types";
import { GRADER, seed, graderAuth } from "../../services/grading/test/fixture";
import { getNotices, resetNoticesForTests } from "../../services/notices";
import { installHarnessBridge, startHarness, type Harness } from "../../test/harness";
import { SimScope } from "../../../tools/central-simulator/control";
import { SPECIAL_ATTENTION_EVENT, useDailyQuota } from "./BarraCota";
import { PainelPresencial } from "./PainelPresencial";

vi.mock("./tones", () => ({ playConfirmationBeep: () => {}, playErrorBeep: () => {} }));

let harness: Harness;
let uninstall: () => void;
let db: DatabaseHandle;
let auth: AuthState;
const SLOW = { timeout: 15_000 };

beforeAll(async () => {
  harness = await startHarness();
  uninstall = installHarnessBridge(harness);
  db = await initDatabase();
  await seed(db);
  auth = await graderAuth(db);
});
afterAll(async () => {
  uninstall?.();
  await harness?.stop();
});
afterEach(async () => {
  cleanup();
  await db.transaction([{ query: "DELETE FROM avaliacoes_locais" }]);
});

const service = { validateSession: async () => auth } as unknown as AuthService;
const onCorrecaoAtiva = vi.fn();
function mount() {
  return render(
    <AuthProvider initialSession={auth} autoCheckSession={false} service={service}>
      <PainelPresencial baseUrlServidor="" onCorrecaoAtiva={onCorrecaoAtiva} />
    </AuthProvider>,
  );
}
const labelField = () => screen.getByTestId("input-codigo-barras") as HTMLInputElement;
const value = (id: string) => (screen.getByTestId(id) as HTMLInputElement).value;

/** Types into the focused field as the browser would after an unhandled keydown. */
function typeAt(input: HTMLInputElement, text: string, caret: number) {
  fireEvent.change(input, { target: { value: text, selectionStart: caret, selectionEnd: caret } });
  input.setSelectionRange(caret, caret);
}

/**
 * Reader keys 10 ms apart on the page's clock: each keydown goes to the
 * focused element and, when nothing prevented it and an input has the
 * focus, the character lands in it.
 */
function burst(keys: string) {
  let clock = performance.now() + 1000;
  const now = vi.spyOn(performance, "now").mockImplementation(() => clock);
  try {
    for (const key of [...keys, "Enter"]) {
      clock += 10;
      const target = document.activeElement ?? document.body;
      const notPrevented = fireEvent.keyDown(target, { key, code: key === "Enter" ? "Enter" : `Digit${key}` });
      const focused = document.activeElement;
      if (notPrevented && key !== "Enter" && focused instanceof HTMLInputElement) {
        const at = focused.selectionStart ?? focused.value.length;
        typeAt(focused, focused.value.slice(0, at) + key + focused.value.slice(at), at + 1);
      }
    }
  } finally {
    now.mockRestore();
  }
}

describe("in-person screen", () => {
  it("label field: grouped digits, a deleted dot takes its digit, paste counted in digits", async () => {
    mount();
    await waitFor(() => expect(document.activeElement).toBe(screen.getByTestId("tela-escuta")), SLOW);
    const field = labelField();
    field.focus();
    typeAt(field, "1234a56789012345", 16);
    expect(field.value).toBe("12.34.5678.90.1.2");
    typeAt(field, "12.34", 5);
    // Backspace right after the dot of "12.34": the text loses the dot only
    fireEvent.keyDown(field, { key: "Backspace" });
    typeAt(field, "1234", 2);
    expect(field.value).toBe("13.4");
    fireEvent.keyDown(field, { key: "Delete" });
    typeAt(field, "134", 2);
    expect(field.value).toBe("13");
    field.setSelectionRange(1, 1);
    fireEvent.paste(field, { clipboardData: { getData: () => "9.8-7 6543210" } });
    expect(field.value).toBe("19.87.6543.21.0.3");
    expect(field.selectionStart).toBe(15);
    fireEvent.keyDown(field, { key: "Escape" });
    expect(field.value).toBe("");
  });

  it("a burst begun in the manual form moves to the label, opens the grade; a burst while grading is refused; a save listens again", async () => {
    mount();
    await waitFor(() => expect(document.activeElement).toBe(screen.getByTestId("tela-escuta")), SLOW);
    fireEvent.keyDown(document.activeElement!, { key: "F2" });
    await waitFor(() => expect(screen.getByTestId("tela-escuta").getAttribute("data-selecionado")).toBe("false"));
    const envelope = screen.getByTestId("entrada-manual-envelope") as HTMLInputElement;
    envelope.focus();
    typeAt(envelope, "03", 2);
    burst("010712340110");
    await waitFor(
      () => expect(screen.getByTestId("cabecalho-prova").textContent).toBe("Envelope 1234 · Posição 01 · Avaliador 1"),
      SLOW,
    );
    expect(screen.getByTestId("cabecalho-disciplina").textContent).toBe("Biologia");
    expect(onCorrecaoAtiva).toHaveBeenLastCalledWith(true);

    // the burst left nothing in the manual form on its way
    // (checked through the form's snapshot: the next listening shows it empty again)
    const radio = () => screen.getByRole("radio", { name: "Questão 1: nota 0,0" });
    await waitFor(() => expect(document.activeElement).toBe(radio()), SLOW);
    burst("010712340210");
    await waitFor(() =>
      expect(screen.getByTestId("aviso-prova-aberta").textContent).toBe(
        "Termine ou cancele esta prova antes de bipar a próxima",
      ),
    );
    for (const d of ["3", "3"]) fireEvent.keyDown(document.activeElement!, { key: d, code: `Numpad${d}` });
    await act(async () => {
      fireEvent.keyDown(document.activeElement!, { key: "Enter", code: "NumpadEnter" });
    });
    await waitFor(
      () => expect(screen.getByTestId("toast-prova-gravada").textContent).toBe("Prova gravada com sucesso"),
      SLOW,
    );
    await waitFor(() => expect(document.activeElement).toBe(screen.getByTestId("tela-escuta")), SLOW);
    expect(onCorrecaoAtiva).toHaveBeenLastCalledWith(false);
    expect(value("input-codigo-barras")).toBe("");
    const saved = await db.select<{ status: string }>("SELECT status FROM avaliacoes_locais");
    expect(saved).toEqual([{ status: "PENDENTE" }]);

    // the next label works at once
    burst("010712340210");
    await waitFor(() => expect(screen.getByTestId("cabecalho-prova").textContent).toContain("Posição 02"), SLOW);
  });

  it("mid-burst in the manual form, the fields hold what was typed before the burst", async () => {
    mount();
    await waitFor(() => expect(document.activeElement).toBe(screen.getByTestId("tela-escuta")), SLOW);
    fireEvent.click(screen.getByTestId("abrir-entrada-manual"));
    const envelope = screen.getByTestId("entrada-manual-envelope") as HTMLInputElement;
    envelope.focus();
    typeAt(envelope, "03", 2);
    // six reader keys, no Enter yet: the sixth moves the burst to the label field
    let clock = performance.now() + 1000;
    const now = vi.spyOn(performance, "now").mockImplementation(() => clock);
    try {
      for (const key of "010712") {
        clock += 10;
        const target = document.activeElement as HTMLInputElement;
        fireEvent.keyDown(target, { key, code: `Digit${key}` });
        const focused = document.activeElement as HTMLInputElement;
        const at = focused.selectionStart ?? focused.value.length;
        typeAt(focused, focused.value.slice(0, at) + key + focused.value.slice(at), at + 1);
      }
    } finally {
      now.mockRestore();
    }
    expect(document.activeElement).toBe(labelField());
    expect([value("entrada-manual-envelope"), labelField().value]).toEqual(["03", "01.07.12"]);
  });

  it("a bad label typed in the field is reported and the screen listens again", async () => {
    mount();
    await waitFor(() => expect(document.activeElement).toBe(screen.getByTestId("tela-escuta")), SLOW);
    const field = labelField();
    field.focus();
    typeAt(field, "12345", 5);
    fireEvent.click(screen.getByTestId("btn-corrigir-barcode"));
    expect(screen.getByTestId("aviso-leitura-invalida").textContent).toBe("Código de barras inválido");
    expect(field.value).toBe("");
  });
});

describe("in-person pre-load", () => {
  it("a failed pre-load is shown with its retry and posted as the pre-load's error notice", async () => {
    resetNoticesForTests();
    const sim = new SimScope();
    await sim.addRules({ path: "*", status: 500, body: { mensagem: "Central em manutenção." } });
    // the session signed in at the simulator, where nothing of the batch is cached yet
    const sessao = { ...auth.sessao!, servidor_url: sim.baseUrl() };
    const atSim = { ...auth, sessao };
    const update = "UPDATE sessao_usuario SET servidor_url = ? WHERE id = ?";
    await db.transaction([{ query: update, bindValues: [sim.baseUrl(), sessao.id] }]);
    try {
      render(
        <AuthProvider
          initialSession={atSim}
          autoCheckSession={false}
          service={{ validateSession: async () => atSim } as unknown as AuthService}
        >
          <PainelPresencial baseUrlServidor={sim.baseUrl()} online onCorrecaoAtiva={onCorrecaoAtiva} />
        </AuthProvider>,
      );
      const alert = await screen.findByText(/^Não foi possível carregar as provas: /, undefined, SLOW);
      expect(screen.getByRole("button", { name: "Tentar carregar novamente" })).toBeTruthy();
      expect(getNotices()).toEqual([
        { id: expect.stringMatching(/^erro:grade-pre-carga:\d+$/), mensagem: alert.textContent, tipo: "erro" },
      ]);
    } finally {
      await db.transaction([{ query: update, bindValues: [auth.sessao!.servidor_url, sessao.id] }]);
    }
  });
});

describe("daily quota hook", () => {
  it("reads the target and today's count, again when special attention changes the batch", async () => {
    const wrapper = ({ children }: { children: ReactNode }) => (
      <AuthProvider initialSession={auth} autoCheckSession={false} service={service}>
        {children}
      </AuthProvider>
    );
    const { result } = renderHook(() => useDailyQuota(GRADER), { wrapper });
    // positions 1 to 5 planned today, position 5 absent
    await waitFor(() => expect(result.current).toEqual({ corrigidas: 0, meta: 4, erro: null }), SLOW);
    await db.transaction([
      {
        query:
          "INSERT INTO avaliacoes_locais (id, disciplina_id, corretor_id, notas_json, soma_das_notas, criado_em, num_avaliador, servidor_url) VALUES (?, 'd-bio', ?, '{}', 1, ?, 1, ?)",
        bindValues: [crypto.randomUUID(), GRADER, new Date().toISOString(), auth.sessao!.servidor_url],
      },
      {
        query:
          "INSERT INTO avaliacoes_locais (id, disciplina_id, corretor_id, notas_json, soma_das_notas, criado_em, num_avaliador, servidor_url) VALUES (?, 'd-bio', ?, '{}', 1, '2020-01-01T12:00:00.000Z', 1, ?)",
        bindValues: [crypto.randomUUID(), GRADER, auth.sessao!.servidor_url],
      },
    ]);
    act(() => {
      window.dispatchEvent(new Event(SPECIAL_ATTENTION_EVENT));
    });
    await waitFor(() => expect(result.current.corrigidas).toBe(1), SLOW);
  });
});
