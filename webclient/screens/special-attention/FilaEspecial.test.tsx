// @vitest-environment jsdom
// The special-attention queue and assisted session against the real native
// core, in an offline session (the queue shows the rows saved here): labels
// typed plain or dotted, an ambiguous label, a scanner burst while the
// envelope filter has the focus, concluded exams last, and the grading area
// gated by the scanned document.
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initDatabase } from "../../database/client";
import type { DatabaseHandle, SqlValue } from "../../database/types";
import { AuthProvider, type AuthService } from "../../services/auth";
import type { AuthState } from "../../services/auth/types";
import type { PublicUser } from "../../services/central/ids";
import { insert } from "../../services/grading/test/fixture";
import { STAFF, SUBJECT, stationRows } from "../../services/special-attention/test/fixture";
import { installHarnessBridge, startHarness, type Harness } from "../../test/harness";
import { DistribuicaoCorretores } from "./DistribuicaoCorretores";
import { FilaEspecial } from "./FilaEspecial";

const SERVER = "https://central.test/api";
let harness: Harness;
let uninstall: () => void;
let db: DatabaseHandle;
let auth: AuthState;
const SLOW = { timeout: 15_000 };

function attention(id: string, position: number, extra: Record<string, SqlValue> = {}) {
  return insert("atendimento_especial_provas", {
    id,
    servidor_url: SERVER,
    cod_evento: "2026",
    cod_disciplina: "15",
    disciplina_id: SUBJECT,
    id_prova_envelope: String(700340 + position),
    num_envelope: 34,
    num_posicao: position,
    tipo_atendimento: "Ledor",
    cod_avaliacao: 1,
    questoes_json: JSON.stringify(
      [1, 2].map((n) => ({
        id: String(1500 + n),
        disciplina_id: SUBJECT,
        numero_questao: n,
        nota_maxima: 2,
        fracao_minima: 1,
      })),
    ),
    documento_fixture: "",
    criado_em: `2026-12-1${position}T10:00:00Z`,
    publicado_em: "2026-12-14T10:00:00Z",
    ...extra,
  });
}

/** An offline session row of a member of staff on the test server. */
function staffSession(id: string, usuarioId: string, perfil: string) {
  return {
    id,
    usuario_id: usuarioId,
    token: "tok",
    perfil,
    data_login: new Date().toISOString(),
    ttl_expiracao: Date.now() + 3_600_000,
    offline_valido: 1,
    servidor_url: SERVER,
    versao: 1,
  };
}

beforeAll(async () => {
  harness = await startHarness();
  uninstall = installHarnessBridge(harness);
  db = await initDatabase();
  const session = staffSession("s-ped", STAFF.pedagoga.id, "Pedagogo");
  await db.transaction([
    ...stationRows(SERVER),
    insert("sessao_usuario", session),
    // 1: concluded, oldest; 2: on paper; 3: online; a Physics exam at envelope 34 position 5 too
    attention("ae-1", 1, { status: "CONCLUIDA", concluido_em: "2026-12-14T11:00:00Z", modalidade: "presencial" }),
    attention("ae-2", 2, { modalidade: "presencial", tipo_atendimento: "Prova ampliada" }),
    attention("ae-3", 3, { modalidade: "online", caminho_documento: "provas/700343.svg" }),
    attention("ae-5", 5),
    attention("ae-5b", 5, { cod_disciplina: "18", id_prova_envelope: "700345", cod_avaliacao: null }),
  ]);
  auth = {
    usuario: {
      id: STAFF.pedagoga.id,
      cpf: STAFF.pedagoga.cpf,
      nome: "Pedagoga",
      email: "",
      perfil: "Pedagogo",
      ativo: 1,
    } as PublicUser,
    sessao: session as unknown as AuthState["sessao"],
    isOffline: true,
    isImpersonated: false,
    impersonatedBy: null,
  };
});
afterAll(async () => {
  uninstall?.();
  await harness?.stop();
});
afterEach(cleanup);

const service = { validateSession: async () => auth } as unknown as AuthService;
function mount() {
  return render(
    <AuthProvider initialSession={auth} autoCheckSession={false} service={service}>
      <FilaEspecial />
    </AuthProvider>,
  );
}
const cards = () => screen.queryAllByTestId("cartao-prova-especial");
const codeField = () => screen.getByLabelText("Código de barras da prova") as HTMLInputElement;

async function typeLabel(text: string) {
  fireEvent.change(codeField(), { target: { value: text } });
  fireEvent.click(screen.getByRole("button", { name: "Abrir prova" }));
}

describe("queue", () => {
  it("lists saved rows offline with concluded ones last, and opens by plain or dotted label", async () => {
    mount();
    await waitFor(() => expect(cards()).toHaveLength(5), SLOW);
    expect(screen.getByText("Sessão offline. Exibindo provas salvas nesta estação.")).toBeTruthy();
    const names = cards().map((c) => within(c).getByRole("button").getAttribute("aria-label"));
    expect(names[0]).toBe(
      "Disciplina Matemática · Envelope 34 · Posição 2 · Evento 2026 · Avaliação 1 · Prova ampliada · Pendente",
    );
    expect(names[4]).toContain("Posição 1");
    expect(names[4]).toContain("· Corrigida");

    await typeLabel("0115003402");
    expect(screen.getByRole("alert").textContent).toBe("Confira os 12 dígitos do código de barras.");
    await typeLabel("011500340512");
    expect(screen.getByRole("alert").textContent).toBe(
      "Mais de uma prova corresponde a esta etiqueta. Selecione a prova na fila.",
    );
    await typeLabel("01.15.0034.02.9.9");
    await waitFor(() => expect(screen.getByTestId("sessao-assistida")).toBeTruthy(), SLOW);
    // an exam graded on paper has no viewer and is gradable at once
    await waitFor(() => expect(screen.getByText(/Correção presencial com caderno físico/)).toBeTruthy(), SLOW);
    const area = screen.getByRole("region", { name: "Avaliação 1" }).parentElement!;
    expect(area.getAttribute("aria-disabled")).toBe("false");
    fireEvent.click(screen.getByRole("button", { name: "← Voltar à fila" }));
    await waitFor(() => expect(cards()).toHaveLength(5), SLOW);
    expect(document.activeElement).toBe(screen.getByLabelText("Disciplina"));
  });

  it("a scanner burst while the envelope filter has the focus leaves the filter and opens the exam", async () => {
    mount();
    await waitFor(() => expect(cards()).toHaveLength(5), SLOW);
    const envelope = screen.getByLabelText("Envelope") as HTMLInputElement;
    envelope.focus();
    let clock = performance.now() + 1000;
    const now = vi.spyOn(performance, "now").mockImplementation(() => clock);
    try {
      for (const key of [..."011500340311", "Enter"]) {
        clock += 10;
        const passed = fireEvent.keyDown(document.activeElement!, {
          key,
          code: key === "Enter" ? "Enter" : `Digit${key}`,
        });
        if (passed && key !== "Enter") fireEvent.change(envelope, { target: { value: envelope.value + key } });
      }
    } finally {
      now.mockRestore();
    }
    await waitFor(() => expect(screen.getByTestId("sessao-assistida")).toBeTruthy(), SLOW);
    // an online exam whose document cannot load keeps the grading area inert
    await waitFor(
      () =>
        expect(
          screen.getByText(/A prova não pôde ser carregada|A grade é liberada quando a prova terminar de carregar/),
        ).toBeTruthy(),
      SLOW,
    );
    const area = screen.getByRole("region", { name: "Avaliação 1" }).parentElement!;
    expect(area.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "← Voltar à fila" }));
    await waitFor(() => expect(cards()).toHaveLength(5), SLOW);
    expect((screen.getByLabelText("Envelope") as HTMLInputElement).value).toBe("");
  });

  it("the confirmation dialog holds the focus while the screen behind it is inert; Escape goes back to editing", async () => {
    mount();
    await waitFor(() => expect(cards()).toHaveLength(5), SLOW);
    fireEvent.click(within(cards()[0]).getByRole("button"));
    const confirm = await screen.findByRole("button", { name: "Confirmar avaliações" }, SLOW);
    confirm.focus();
    fireEvent.click(confirm);
    const dialog = screen.getByRole("dialog", { name: "Confirmar avaliações" });
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "Gravar as duas avaliações" }));
    expect(screen.getByRole("region", { name: "Avaliação 1" }).closest("[inert]")).not.toBeNull();
    // focus that escapes the dialog is brought back into it
    screen.getByRole("button", { name: "← Voltar à fila" }).focus();
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(confirm);
    expect(screen.getByRole("region", { name: "Avaliação 1" }).closest("[inert]")).toBeNull();
  });

  it("an envelope filter with a letter shows no exam", async () => {
    mount();
    await waitFor(() => expect(cards()).toHaveLength(5), SLOW);
    fireEvent.change(screen.getByLabelText("Envelope"), { target: { value: "3a" } });
    expect(cards()).toHaveLength(0);
    expect(screen.getByText("Nenhuma prova salva corresponde aos filtros.")).toBeTruthy();
  });
});

/** A keyboard-wedge reader's digits 10 ms apart, then Enter; a key the page lets through types into a text field. */
function readerBurst(digits: string) {
  let clock = performance.now() + 1000;
  const now = vi.spyOn(performance, "now").mockImplementation(() => clock);
  try {
    for (const key of [...digits, "Enter"]) {
      clock += 10;
      const target = document.activeElement!;
      const passed = fireEvent.keyDown(target, { key, code: key === "Enter" ? "Enter" : `Digit${key}` });
      if (passed && key !== "Enter" && target instanceof HTMLTextAreaElement)
        fireEvent.change(target, { target: { value: target.value + key } });
    }
  } finally {
    now.mockRestore();
  }
}

describe("assisted session", () => {
  it("a reader's burst chooses no grade, opens no confirmation and leaves the opinion as typed", async () => {
    mount();
    await waitFor(() => expect(cards()).toHaveLength(5), SLOW);
    // the exam graded on paper: its grids take keys at once
    fireEvent.click(within(cards()[0]).getByRole("button"));
    const first = within(await screen.findByRole("region", { name: "Avaliação 1" }, SLOW));
    first.getByRole("radio", { name: "Questão 1: nota 0,0" }).focus();
    readerBurst("011500340299");
    const notice = await screen.findByTestId("aviso-leitura-descartada", {}, SLOW);
    expect(notice.textContent).toBe(
      "Leitura do código de barras ignorada: termine a sessão ou volte à fila antes de bipar outra prova. Nenhuma nota foi alterada.",
    );
    expect(screen.queryAllByRole("radio", { checked: true })).toHaveLength(0);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(first.getByRole("radio", { name: "Questão 1: nota 0,0" }));

    const opinion = screen.getByLabelText("Parecer pedagógico (opcional)") as HTMLTextAreaElement;
    fireEvent.change(opinion, { target: { value: "Letra legível." } });
    opinion.focus();
    readerBurst("011500340299");
    await waitFor(() => expect(opinion.value).toBe("Letra legível."), SLOW);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("distribution", () => {
  it("reads every exam's way of grading alike, a withdrawn copy included", async () => {
    const carlos = staffSession("s-carlos", STAFF.carlos.id, "Supervisor");
    await db.transaction([
      { query: "DELETE FROM sessao_usuario" },
      insert("sessao_usuario", carlos),
      // Ana's pre-loaded copy of position 2, which ae-2 withdrew
      insert("provas_cache", {
        id: "c-2",
        id_prova_envelope: "700342",
        num_avaliador: 1,
        disciplina_id: SUBJECT,
        cod_evento: "2026",
        cod_disciplina: "15",
        envelope_numero: 34,
        dono_usuario_id: STAFF.ana.id,
        servidor_url: SERVER,
        modalidade: "presencial",
        questoes_json: "[]",
        dados_json: JSON.stringify({ dadosProva: { numposicao: 2 } }),
        documento_fixture: "",
        versao: "v",
        pronto_em: "x",
      }),
    ]);
    const supervisor = {
      ...auth,
      usuario: { ...auth.usuario, id: STAFF.carlos.id, cpf: STAFF.carlos.cpf, perfil: "Supervisor" } as PublicUser,
      sessao: carlos as unknown as AuthState["sessao"],
    };
    render(
      <AuthProvider
        initialSession={supervisor}
        autoCheckSession={false}
        service={{ validateSession: async () => supervisor } as unknown as AuthService}
      >
        <DistribuicaoCorretores />
      </AuthProvider>,
    );
    const group = await screen.findByRole("region", { name: /^Envelope 34 de / }, SLOW);
    const lines = within(group)
      .getAllByRole("listitem")
      .map((li) => li.textContent ?? "");
    expect(lines.find((l) => l.startsWith("Posição 2 "))).toMatch(
      /^Posição 2 · Avaliador 1 · Presencial · Correção Especial/,
    );
    expect(lines.filter((l) => / · presencial · | · online · /.test(l))).toEqual([]);
  });
});
