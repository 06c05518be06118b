// @vitest-environment jsdom
// The grading form against the real native core: questions from the station
// database, saves through the evaluation store, the zero path with a
// supervisor's password, and barcode bursts while grading.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initDatabase } from "../../database/client";
import type { DatabaseHandle, SqlValue } from "../../database/types";
import { AuthProvider, type AuthService } from "../../services/auth";
import type { AuthState } from "../../services/auth/types";
import {
  cacheId,
  examId,
  GRADER,
  positionId,
  seed,
  SUPERVISOR_PASSWORD,
  graderAuth,
} from "../../services/grading/test/fixture";
import { installHarnessBridge, startHarness, type Harness } from "../../test/harness";
import { PainelGrade } from "./PainelGrade";

vi.mock("./tones", () => ({ playConfirmationBeep: () => {}, playErrorBeep: () => {} }));

let harness: Harness;
let uninstall: () => void;
let db: DatabaseHandle;
let auth: AuthState;

/** A loaded machine answers slowly; the form is given time to load and save. */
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
const prova = (position: number) => ({
  numEnvelope: 1234,
  numPosicao: position,
  numAvaliador: 1,
  provaEnvelopeId: positionId(position),
  idProvaEnvelope: examId(position),
  liberacaoId: null,
});

function mount(position: number, extra: Partial<Parameters<typeof PainelGrade>[0]> = {}) {
  return render(
    <AuthProvider initialSession={auth} autoCheckSession={false} service={service}>
      <PainelGrade disciplinaFixa="d-bio" prova={prova(position)} {...extra} />
    </AuthProvider>,
  );
}

const radio = (n: number, label: string) => screen.getByRole("radio", { name: `Questão ${n}: nota ${label}` });
const keypad = (d: string) => fireEvent.keyDown(document.activeElement!, { key: d, code: `Numpad${d}` });
const rows = async (where = "1 = 1", values: SqlValue[] = []) =>
  db.select<Record<string, unknown>>(`SELECT * FROM avaliacoes_locais WHERE ${where}`, values);

describe("grading form", () => {
  it("grades by keypad, saves on Enter and shows the success text", async () => {
    const saved = vi.fn();
    mount(1, { onAvaliacaoGravada: saved });
    await waitFor(() => expect(document.activeElement).toBe(radio(1, "0,0")), SLOW);
    keypad("3");
    keypad("3");
    expect(screen.getByTestId("soma-das-notas").textContent).toBe("2,25");
    await act(async () => {
      fireEvent.keyDown(document.activeElement!, { key: "Enter", code: "NumpadEnter" });
    });
    await waitFor(
      () =>
        expect(screen.getByTestId("mensagem-submissao").textContent).toContain(
          "Avaliação gravada localmente (total 2,25) — status PENDENTE.",
        ),
      SLOW,
    );
    expect(saved).toHaveBeenCalledWith(expect.objectContaining({ status: "PENDENTE", soma_das_notas: 2.25 }));
    expect(await rows("status = 'PENDENTE'")).toHaveLength(1);
    expect(screen.getByTestId("soma-das-notas").textContent).toBe("0,0");
  });

  it("keeps the grades and shows the store's refusal when a save fails", async () => {
    await db.transaction([{ query: "UPDATE provas_cache SET ativo = 0 WHERE id = ?", bindValues: [cacheId(2)] }]);
    try {
      mount(2);
      await waitFor(() => expect(document.activeElement).toBe(radio(1, "0,0")), SLOW);
      keypad("4");
      keypad("4");
      await act(async () => {
        fireEvent.click(screen.getByTestId("botao-confirmar"));
      });
      await waitFor(
        () =>
          expect(screen.getByTestId("erro-gravacao").textContent).toBe(
            "Falha ao gravar a avaliação: Estrutura da prova presencial indisponível no cache.",
          ),
        SLOW,
      );
      expect(screen.getByTestId("soma-das-notas").textContent).toBe("3,0");
      expect(await rows()).toHaveLength(0);
    } finally {
      await db.transaction([{ query: "UPDATE provas_cache SET ativo = 1 WHERE id = ?", bindValues: [cacheId(2)] }]);
    }
  });

  it("routes a zero total through the justification and the supervisor's password", async () => {
    mount(2);
    await waitFor(() => expect(document.activeElement).toBe(radio(1, "0,0")), SLOW);
    fireEvent.click(screen.getByTestId("botao-nota-zero"));
    radio(1, "0,0").focus();
    await act(async () => {
      fireEvent.keyDown(document.activeElement!, { key: "Enter" });
    });
    await waitFor(() => expect(screen.getByTestId("motivo-jz-1")).toBeTruthy(), SLOW);
    expect(screen.queryByTestId("motivo-jz-2")).toBeNull();
    fireEvent.click(screen.getByTestId("motivo-jz-1"));
    const field = screen.getByTestId("senha-supervisor") as HTMLInputElement;
    fireEvent.change(field, { target: { value: SUPERVISOR_PASSWORD } });
    await act(async () => {
      fireEvent.click(screen.getByTestId("botao-validar-senha"));
    });
    await waitFor(() => expect(screen.getByTestId("anuencia-validada").textContent).toContain("validada."), SLOW);
    await act(async () => {
      fireEvent.click(screen.getByTestId("botao-confirmar-justificativa"));
    });
    await waitFor(
      () =>
        expect(screen.getByTestId("mensagem-submissao").textContent).toContain(
          "Avaliação gravada localmente (total 0,0) com justificativa de nota zero: Em branco — status PENDENTE.",
        ),
      SLOW,
    );
    expect(screen.queryByTestId("modal-justificativa-zero")).toBeNull();
    expect(await rows("id_justificativa_zero = 'jz-1' AND supervisor_anuente_id = 'usr-301'")).toHaveLength(1);
  });

  // Every host is guarded, whether or not it asks to be told; a burst that a
  // busy page hears late may be ended by the expiry timer and then go on.
  it.each([
    ["tells a screen that asks", true, null, 1],
    ["guards a screen that does not ask", false, null, 0],
    ["puts back the rest of a burst heard late", true, 9, 2],
  ])("restores grades and focus after a barcode burst and %s", async (_, asks, lateAfter, told) => {
    const discarded = vi.fn();
    let keys = 0;
    const counted = () => keys++;
    window.addEventListener("keydown", counted);
    mount(3, asks ? { onLeituraDescartada: discarded } : {});
    await waitFor(() => expect(document.activeElement).toBe(radio(1, "0,0")), SLOW);
    keypad("2");
    const before = document.activeElement;
    expect(before).toBe(radio(2, "0,0"));
    // the reader's keys typed 10 ms apart, on the page's clock and on the events' own
    let clock = performance.now();
    const now = vi.spyOn(performance, "now").mockImplementation(() => clock);
    try {
      for (const [i, key] of [..."011500340110", "Enter"].entries()) {
        if (i === lateAfter) await act(() => new Promise((r) => setTimeout(r, 80)));
        clock += 10;
        const e = new KeyboardEvent("keydown", {
          key,
          code: key === "Enter" ? "Enter" : `Digit${key}`,
          bubbles: true,
          cancelable: true,
        });
        Object.defineProperty(e, "timeStamp", { value: clock });
        fireEvent(document.activeElement!, e);
      }
    } finally {
      now.mockRestore();
    }
    window.removeEventListener("keydown", counted);
    await waitFor(() => expect(discarded).toHaveBeenCalledTimes(told), SLOW);
    // the burst's Enter never reached the page
    expect(keys).toBe(1 + 12);
    await waitFor(() => expect(screen.getByTestId("soma-das-notas").textContent).toBe("1,0"), SLOW);
    expect(radio(1, "1,0").getAttribute("aria-checked")).toBe("true");
    expect(screen.getByTestId("linha-questao-2").getAttribute("data-estado")).toBe("pendente");
    expect(document.activeElement).toBe(before);
    expect(await rows()).toHaveLength(0);
  });

  it("locks the grid behind the exam's observations until the key C", async () => {
    await db.transaction([
      {
        query: "UPDATE provas_cache SET dados_json = ? WHERE id = ?",
        bindValues: [JSON.stringify({ observacoes: "Candidato com letra ampliada.\nLer com atenção." }), cacheId(4)],
      },
    ]);
    mount(4);
    await waitFor(() => expect(screen.getByTestId("modal-observacoes-prova")).toBeTruthy(), SLOW);
    expect(screen.getByTestId("banner-observacoes-prova").textContent).toBe(
      "Candidato com letra ampliada.\nLer com atenção.",
    );
    expect((radio(1, "0,0") as HTMLButtonElement).disabled).toBe(true);
    // the modal's effects (its focus and the key's listener) run after the commit that shows it
    await waitFor(
      () => expect(screen.getByTestId("modal-observacoes-prova").contains(document.activeElement)).toBe(true),
      SLOW,
    );
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "c" });
    await waitFor(() => expect(screen.queryByTestId("modal-observacoes-prova")).toBeNull(), SLOW);
    expect((radio(1, "0,0") as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByTestId("badge-observacoes-prova").textContent).toBe("Observações da Prova");
  });
  it("by cached id alone, loads the exam only while it is pending", async () => {
    await db.transaction([
      {
        query: "UPDATE provas_cache SET dados_json = ? WHERE id = ?",
        bindValues: [JSON.stringify({ observacoes: "Ler com atenção." }), cacheId(3)],
      },
    ]);
    const byId = () =>
      render(
        <AuthProvider initialSession={auth} autoCheckSession={false} service={service}>
          <PainelGrade disciplinaFixa="d-bio" provaCacheId={cacheId(3)} />
        </AuthProvider>,
      );
    try {
      byId();
      await waitFor(() => expect(screen.getByTestId("modal-observacoes-prova")).toBeTruthy(), SLOW);
      cleanup();
      await db.transaction([
        {
          query:
            "INSERT INTO avaliacoes_locais (id, disciplina_id, corretor_id, notas_json, soma_das_notas, criado_em, num_avaliador, id_prova_envelope, servidor_url) VALUES (?, 'd-bio', ?, '{}', 1, ?, 1, ?, ?)",
          bindValues: [crypto.randomUUID(), GRADER, new Date().toISOString(), examId(3), auth.sessao!.servidor_url],
        },
      ]);
      byId();
      await waitFor(() => expect(screen.getByTestId("grade-prova-indisponivel")).toBeTruthy(), SLOW);
      expect(screen.queryByTestId("modal-observacoes-prova")).toBeNull();
    } finally {
      await db.transaction([
        { query: "UPDATE provas_cache SET dados_json = '{}' WHERE id = ?", bindValues: [cacheId(3)] },
      ]);
    }
  });
});
