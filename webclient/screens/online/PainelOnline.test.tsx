// @vitest-environment jsdom
// The online grading screen against the real native core: the queue from the
// station database, the grid locked until the document is on screen, saves
// moving to the next exam, the discard confirmation, the retained exam and
// late document answers that must not land on the exam on screen.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initDatabase } from "../../database/client";
import type { DatabaseHandle } from "../../database/types";
import { AuthProvider, type AuthService } from "../../services/auth";
import type { AuthState } from "../../services/auth/types";
import type { OpenDocument } from "../../services/documents";
import { notifyExamsUpdated, type QueueEntry } from "../../services/grading/OnlineQueue";
import {
  cacheId,
  examId,
  GRADER,
  insert,
  positionId,
  seed,
  SERVER,
  SUBJECT,
  SUPERVISOR_PASSWORD,
  T0,
  graderAuth,
} from "../../services/grading/test/fixture";
import { installHarnessBridge, startHarness, type Harness } from "../../test/harness";
import { clampRatio, ratioForKey } from "./TelaDividida";
import { PainelOnline, type PainelOnlineProps } from "./PainelOnline";

vi.mock("../grading/tones", () => ({ playConfirmationBeep: () => {}, playErrorBeep: () => {} }));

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
  // An envelope of three online exams: positions 1 to 3.
  await db.transaction([
    { query: "UPDATE provas_cache SET modalidade = 'online'" },
    { query: "DELETE FROM provas_cache WHERE id IN (?, ?)", bindValues: [cacheId(4), cacheId(5)] },
  ]);
  auth = await graderAuth(db);
});
afterAll(async () => {
  uninstall?.();
  await harness?.stop();
});
beforeEach(async () => {
  await db.transaction([{ query: "DELETE FROM avaliacoes_locais" }, { query: "UPDATE provas_cache SET ativo = 1" }]);
});
afterEach(cleanup);

function fakeDocument(): OpenDocument {
  let released = false;
  return {
    formatos: ["png"],
    totalPaginas: 1,
    get liberado() {
      return released;
    },
    obterPagina: () => Promise.resolve({ url: "blob:page", largura: 100, altura: 200 }),
    liberar: () => {
      released = true;
    },
  };
}

/** A document loader whose answers the test hands out, per exam. */
function heldLoader() {
  const pending = new Map<string, ((d: OpenDocument) => void)[]>();
  const loader = (entry: QueueEntry) =>
    new Promise<OpenDocument>((resolve) => {
      const list = pending.get(String(entry.id_prova_envelope)) ?? [];
      list.push(resolve);
      pending.set(String(entry.id_prova_envelope), list);
    });
  const deliver = async (exam: string) => {
    const list = pending.get(exam) ?? [];
    pending.delete(exam);
    await act(async () => {
      for (const resolve of list) resolve(fakeDocument());
    });
  };
  return { loader, deliver, asked: (exam: string) => pending.has(exam) };
}

const service = { validateSession: async () => auth } as unknown as AuthService;

function mount(props: Partial<PainelOnlineProps> = {}) {
  const reports = { edicao: [] as boolean[], ativa: [] as boolean[] };
  render(
    <AuthProvider initialSession={auth} autoCheckSession={false} service={service}>
      <PainelOnline
        baseUrlServidor=""
        online={false}
        carregarDocumento={() => Promise.resolve(fakeDocument())}
        onEdicaoPendente={(p) => reports.edicao.push(p)}
        onCorrecaoAtiva={(a) => reports.ativa.push(a)}
        {...props}
      />
    </AuthProvider>,
  );
  return reports;
}

const header = () => screen.getByTestId("cabecalho-prova-online").textContent;
const group = () => screen.getByTestId("grade-revisao-suspensa") as HTMLFieldSetElement;
const radio = (n: number, label: string) => screen.getByRole("radio", { name: `Questão ${n}: nota ${label}` });
const keypad = (d: string) => fireEvent.keyDown(document.activeElement!, { key: d, code: `Numpad${d}` });
const altArrow = (key: "ArrowLeft" | "ArrowRight") =>
  act(() => {
    fireEvent.keyDown(document.body, { key, altKey: true });
  });

/** The viewer's page finishes loading; the grid unlocks. */
async function pageShown() {
  const img = (await screen.findByTestId("imagem-documento", {}, SLOW)) as HTMLImageElement;
  Object.defineProperty(img, "naturalWidth", { value: 100, configurable: true });
  Object.defineProperty(img, "naturalHeight", { value: 200, configurable: true });
  act(() => {
    fireEvent.load(img);
  });
  await waitFor(() => expect(group().disabled).toBe(false), SLOW);
}

async function gradeAndSave() {
  await pageShown();
  (await screen.findByRole("radio", { name: "Questão 1: nota 0,0" }, SLOW)).focus();
  await waitFor(() => expect(document.activeElement).toBe(radio(1, "0,0")), SLOW);
  keypad("3");
  keypad("3");
  await act(async () => {
    fireEvent.keyDown(document.activeElement!, { key: "Enter", code: "NumpadEnter" });
  });
}

/** A keyboard-wedge reader: top-row digits 10 ms apart on the page's clock, then Enter. */
function readerBurst(digits: string) {
  let clock = performance.now() + 1000;
  const now = vi.spyOn(performance, "now").mockImplementation(() => clock);
  try {
    for (const key of [...digits, "Enter"]) {
      clock += 10;
      fireEvent.keyDown(document.activeElement ?? document.body, {
        key,
        code: key === "Enter" ? "Enter" : `Digit${key}`,
      });
    }
  } finally {
    now.mockRestore();
  }
}

describe("online grading screen", () => {
  it("locks the grid until the document shows, and a late document never unlocks another exam", async () => {
    const docs = heldLoader();
    mount({ carregarDocumento: docs.loader });
    await waitFor(() => expect(header()).toBe("Prova P1 · Avaliador 1"), SLOW);
    expect(screen.getByTestId("grade-aguardando-documento").textContent).toBe(
      "A grade é liberada quando a prova terminar de carregar.",
    );
    expect(group().disabled).toBe(true);
    expect(group().hasAttribute("inert")).toBe(true);

    // The grader moves on while P1's document is still on its way.
    await altArrow("ArrowRight");
    await waitFor(() => expect(header()).toBe("Prova P2 · Avaliador 1"), SLOW);
    await waitFor(() => expect(docs.asked("P2")).toBe(true), SLOW);
    await docs.deliver("P1");
    expect(header()).toBe("Prova P2 · Avaliador 1");
    expect(group().disabled).toBe(true);
    expect(screen.getByTestId("grade-aguardando-documento")).toBeTruthy();

    await docs.deliver("P2");
    await pageShown();
    expect(screen.queryByTestId("grade-aguardando-documento")).toBeNull();
    expect(screen.getByTestId("status-prova-ativa").textContent).toBe("Em correção");
    expect(screen.getByTestId("cabecalho-envelope").textContent).toBe("Envelope 1234 · Posição 2 de 3");
  });

  it("after each save moves to the next pending exam going round, then reports the envelope done", async () => {
    const reports = mount();
    await waitFor(() => expect(header()).toBe("Prova P1 · Avaliador 1"), SLOW);
    await altArrow("ArrowRight");
    await altArrow("ArrowRight");
    await waitFor(() => expect(header()).toBe("Prova P3 · Avaliador 1"), SLOW);
    // Alt+→ on the last exam does nothing.
    await altArrow("ArrowRight");
    expect(header()).toBe("Prova P3 · Avaliador 1");

    await gradeAndSave();
    await waitFor(() => expect(header()).toBe("Prova P1 · Avaliador 1"), SLOW);
    expect(screen.getByTestId("toast-prova-gravada-online").textContent).toBe("Prova gravada com sucesso");
    expect(screen.getByTestId("contagem-concluidas").textContent).toBe("1/3 concluídas");

    await gradeAndSave();
    await waitFor(() => expect(header()).toBe("Prova P2 · Avaliador 1"), SLOW);
    expect(screen.queryByTestId("aviso-envelope-concluido")).toBeNull();
    await gradeAndSave();
    await waitFor(() => expect(screen.getByTestId("online-sem-prova")).toBeTruthy(), SLOW);
    expect(screen.getByTestId("online-sem-prova").textContent).toBe("Todas as provas desta sessão foram corrigidas.");
    expect(screen.getByTestId("aviso-envelope-concluido").textContent).toBe(
      "Envelope concluídoEnvelope 1234: todas as provas foram corrigidas.",
    );
    expect(reports.ativa.at(-1)).toBe(false);
    const saved = await db.select<{ id_prova_envelope: string }>(
      "SELECT id_prova_envelope FROM avaliacoes_locais ORDER BY rowid",
    );
    expect(saved.map((r) => r.id_prova_envelope)).toEqual([examId(3), examId(1), examId(2)]);
  });

  it("throws a reader's burst away: no grade chosen, nothing saved, the grader told", async () => {
    const reports = mount();
    await pageShown();
    (await screen.findByRole("radio", { name: "Questão 1: nota 0,0" }, SLOW)).focus();
    await waitFor(() => expect(document.activeElement).toBe(radio(1, "0,0")), SLOW);
    // Digits that would fill the grid, and the Enter that would save it.
    act(() => readerBurst("011500340110"));
    await waitFor(() => expect(screen.getByTestId("aviso-leitura-descartada")).toBeTruthy(), SLOW);
    expect(screen.getByTestId("aviso-leitura-descartada").textContent).toBe(
      "Leitura do código de barras ignorada: na correção online a prova vem da lista, não do leitor. Nenhuma nota foi alterada.",
    );
    expect(screen.queryAllByRole("radio", { checked: true })).toHaveLength(0);
    expect(screen.getByTestId("soma-das-notas").textContent).toBe("0,0");
    expect(document.activeElement).toBe(radio(1, "0,0"));
    expect(reports.edicao.at(-1)).toBe(false);
    expect(header()).toBe("Prova P1 · Avaliador 1");
    expect(await db.select("SELECT id FROM avaliacoes_locais")).toHaveLength(0);
    // the grader's next key grades as usual and takes the notice away
    keypad("3");
    expect(screen.getByTestId("soma-das-notas").textContent).toBe("1,5");
    expect(screen.queryByTestId("aviso-leitura-descartada")).toBeNull();
  });

  it("asks before discarding typed grades and keeps them when the grader stays", async () => {
    const reports = mount();
    await pageShown();
    (await screen.findByRole("radio", { name: "Questão 1: nota 0,0" }, SLOW)).focus();
    keypad("3");
    expect(screen.getByTestId("soma-das-notas").textContent).toBe("1,5");
    await waitFor(() => expect(reports.edicao.at(-1)).toBe(true));

    await altArrow("ArrowRight");
    const dialog = screen.getByTestId("confirmacao-troca-prova");
    expect(dialog.textContent).toContain(
      "Há notas ou parecer não gravados nesta prova. Ao trocar para Envelope 1234 · 2/3 · Prova P2 — 1ª correção · Pendente, as notas e o parecer serão descartados.",
    );
    expect(document.activeElement).toBe(screen.getByTestId("cancelar-troca-prova"));
    fireEvent.click(screen.getByTestId("cancelar-troca-prova"));
    expect(header()).toBe("Prova P1 · Avaliador 1");
    expect(screen.getByTestId("soma-das-notas").textContent).toBe("1,5");

    await altArrow("ArrowRight");
    fireEvent.click(screen.getByTestId("confirmar-troca-prova"));
    await waitFor(() => expect(header()).toBe("Prova P2 · Avaliador 1"), SLOW);
    expect(reports.edicao.at(-1)).toBe(false);
  });

  it("keeps an exam that left the batch while its grades are typed, at its place, and lets it go when they are dropped", async () => {
    mount();
    await waitFor(() => expect(header()).toBe("Prova P1 · Avaliador 1"), SLOW);
    await altArrow("ArrowRight");
    await waitFor(() => expect(header()).toBe("Prova P2 · Avaliador 1"), SLOW);
    await pageShown();
    (await screen.findByRole("radio", { name: "Questão 1: nota 0,0" }, SLOW)).focus();
    keypad("3");
    await db.transaction([{ query: "UPDATE provas_cache SET ativo = 0 WHERE id = ?", bindValues: [cacheId(2)] }]);
    act(() => notifyExamsUpdated());
    await waitFor(() => expect(screen.getByTestId("aviso-prova-retida")).toBeTruthy(), SLOW);
    expect(screen.getByTestId("aviso-prova-retida").textContent).toBe(
      "Esta prova saiu do seu lote. As notas digitadas foram mantidas: grave para tentar enviá-las ou descarte-as.",
    );
    // A second reload keeps it too, at its place in the list.
    act(() => notifyExamsUpdated());
    await new Promise((r) => setTimeout(r, 300));
    const options = () =>
      [...(screen.getByTestId("seletor-prova") as HTMLSelectElement).options].map((o) =>
        o.textContent?.replace(/^.*Prova (P\d).*$/, "$1"),
      );
    expect(options()).toEqual(["P1", "P2", "P3"]);
    expect(header()).toBe("Prova P2 · Avaliador 1");
    expect(screen.getByTestId("soma-das-notas").textContent).toBe("1,5");

    await altArrow("ArrowRight");
    fireEvent.click(screen.getByTestId("confirmar-troca-prova"));
    await waitFor(() => expect(header()).toBe("Prova P3 · Avaliador 1"), SLOW);
    await waitFor(() => expect(options()).toEqual(["P1", "P3"]), SLOW);
    expect(screen.queryByTestId("aviso-prova-retida")).toBeNull();
  });

  it("shows a concluded exam for an authorised re-grade on a first load with everything graded", async () => {
    await db.transaction([{ query: "UPDATE provas_cache SET corrigida_central = 1" }]);
    try {
      mount();
      await waitFor(() => expect(screen.getByTestId("prova-ja-concluida")).toBeTruthy(), SLOW);
      expect(screen.getByTestId("prova-ja-concluida").textContent).toContain(
        "Esta prova já foi corrigida. A recorreção autorizada começa com a grade em branco.",
      );
      expect(screen.getByTestId("refazer-prova-online").textContent).toBe("Solicitar recorreção autorizada");
      expect(screen.queryByTestId("grade-revisao-suspensa")).toBeNull();
    } finally {
      await db.transaction([{ query: "UPDATE provas_cache SET corrigida_central = 0" }]);
    }
  });
});

describe("supervised recovery", () => {
  const quarantined = (recibo: string | null) =>
    insert("avaliacoes_locais", {
      id: "av-rejeitada",
      disciplina_id: SUBJECT,
      corretor_id: GRADER,
      notas_json: "{}",
      soma_das_notas: 1,
      status: "QUARENTENA",
      ultimo_erro: "Questão fora da prova",
      criado_em: T0,
      prova_envelope_id: positionId(1),
      num_envelope: 1234,
      num_posicao: 1,
      num_avaliador: 1,
      id_prova_envelope: examId(1),
      cod_evento: "EV26",
      cod_disciplina: "07",
      servidor_url: SERVER,
      recibo_json: recibo,
      sincronizado_em: recibo ? T0 : null,
    });

  it("re-grades a rejected exam after the supervisor's password, the release opening the form", async () => {
    await db.transaction([quarantined(null)]);
    mount();
    await waitFor(() => expect(screen.getByTestId("prova-rejeitada")).toBeTruthy(), SLOW);
    expect(screen.getByTestId("prova-rejeitada").textContent).toContain("QUARENTENA: Questão fora da prova");
    expect(screen.getByTestId("status-prova-ativa").textContent).toBe("Rejeitada");
    await act(async () => {
      fireEvent.click(screen.getByTestId("refazer-prova-online"));
    });
    await waitFor(() => expect(screen.getByTestId("modal-liberacao-supervisor")).toBeTruthy(), SLOW);
    expect(screen.getByTestId("motivo-liberacao-JA_CORRIGIDA")).toBeTruthy();
    expect(screen.getByTestId("prova-identificada-codigo").textContent).toBe("01.07.1234.01.1.-");

    fireEvent.change(screen.getByTestId("liberacao-senha"), { target: { value: SUPERVISOR_PASSWORD } });
    await act(async () => {
      fireEvent.click(screen.getByTestId("liberacao-confirmar"));
    });
    await waitFor(() => expect(screen.queryByTestId("modal-liberacao-supervisor")).toBeNull(), SLOW);
    await waitFor(() => expect(screen.getByTestId("grade-revisao-suspensa")).toBeTruthy(), SLOW);
    expect(screen.queryByTestId("prova-rejeitada")).toBeNull();
    const releases = await db.select<{ n: number }>("SELECT COUNT(*) AS n FROM log_liberacoes_prova");
    expect(Number(releases[0].n)).toBe(1);
  });

  it("offers no recovery for a quarantined evaluation that has a receipt", async () => {
    await db.transaction([quarantined("{}")]);
    mount();
    await waitFor(() => expect(screen.getByTestId("prova-rejeitada")).toBeTruthy(), SLOW);
    expect(screen.getByTestId("prova-rejeitada").textContent).toContain(
      "Esta avaliação não pode ser substituída: confira recibo, sincronização e identidade.",
    );
    expect(screen.queryByTestId("refazer-prova-online")).toBeNull();
  });
});

describe("split divider", () => {
  it.each([
    [74, "ArrowRight", true, 75],
    [26, "ArrowLeft", false, 25],
    [25, "ArrowUp", false, 25],
    [55, "ArrowDown", false, 57],
    [55, "ArrowLeft", true, 45],
    [55, "Home", false, 25],
    [55, "End", false, 75],
    [55, "a", false, null],
  ])("%s with %s (shift %s) gives %s", (from, key, shift, expected) => {
    expect(ratioForKey(from, key, shift)).toBe(expected);
  });

  it("rounds to 0.1 and clamps a dragged position", () => {
    expect(clampRatio(-5)).toBe(25);
    expect(clampRatio(120)).toBe(75);
    expect(clampRatio(33.333)).toBe(33.3);
  });
});
