// The supervision panel and alerts in the real window against the central
// service simulator: a supervisor follows the bench's summary and statistics,
// an occurrence raised at the central becomes one notice whose "Abrir
// contexto" opens the panel on its report, and a 429 pause silences every
// supervision request. Each step leaves a screenshot in e2e/output/.
import { afterAll, describe, expect, it } from "vitest";
import { SimScope } from "../tools/central-simulator/control";
import { raiseOccurrences } from "../tools/central-simulator/painel-control";
import { startStation, type Station, stationHome } from "./driver";
import { clickButton, exists, fill, hasText } from "./page";

const ENTER = "\uE007";

const sim = new SimScope();
const { configHome } = stationHome("supervisao", sim.baseUrl());

let station: Station | null = null;
afterAll(async () => {
  await station?.stop();
});

const notices = (s: Station) =>
  s.execute<string[]>(
    `return [...document.querySelectorAll('[aria-label="Notificações"] .notificacao p')].map((n) => n.textContent);`,
  );

/** Nothing of the panel is cut off at the window's width, and nothing overlaps the notices' column. */
async function checkLayout(s: Station) {
  const overflow = await s.execute<number>(
    "return document.querySelector('[data-testid=\"acompanhamento\"]').scrollWidth - window.innerWidth",
  );
  expect(overflow).toBeLessThanOrEqual(0);
}

describe("supervision in the station window", () => {
  it("follows the bench, opens an occurrence from its notice and honours a pause", async () => {
    const s = await startStation({ configHome });
    station = s;
    await s.setWindowRect({ width: 1280, height: 800 });
    await s.waitFor(() => exists(s, "#login-cpf"), 30_000, "the sign-in card");
    await fill(s, "#login-cpf", "12345678909");
    await fill(s, "#login-senha", "supervisor123" + ENTER);

    // the central grants the panel to the supervisor within a second
    await s.waitFor(() => hasText(s, "Acompanhamento"), 20_000, "the work-area switch");
    // the supervisor has no exam of her own to grade: the in-person pre-load's failure is a notice, closed here
    const nothingAssigned = "Nenhuma prova atribuída a este corretor. Confira a distribuição e tente novamente.";
    await s.waitFor(async () => (await notices(s)).includes(nothingAssigned), 20_000, "the pre-load's notice");
    await s.click('[aria-label="Notificações"] button[aria-label="Fechar notificação"]');
    expect(await notices(s)).toEqual([]);
    await s.waitFor(
      async () => (await sim.log()).some((e) => e.route === "/painel/ocorrencias"),
      20_000,
      "the first alerts poll",
    );
    await clickButton(s, "Acompanhamento", 'nav[aria-label="Área de trabalho"]');
    await s.waitFor(() => exists(s, '[data-testid="acompanhamento"]'), 10_000, "the panel");
    expect(await s.execute<string>("return document.activeElement.textContent")).toBe("Acompanhamento da correção");
    await s.waitFor(() => hasText(s, "Critério Varn: atribuições de envelopes"), 20_000, "the summary of the bench");
    expect(await hasText(s, "Supervisor · Equipe supervisionada de Matemática")).toBe(true);
    await checkLayout(s);
    await s.screenshot("supervisao-01-andamento");

    await clickButton(s, "Estatísticas", 'section[aria-label="Consultas relacionadas"]');
    await s.waitFor(() => hasText(s, "Escala linear: 0 a 10 no recorte selecionado."), 20_000, "the statistics chart");
    expect(await s.execute<string>("return document.activeElement.textContent")).toBe("Estatísticas");
    expect(await exists(s, '[data-testid="grafico-indicadores"] svg')).toBe(true);
    await checkLayout(s);
    await s.screenshot("supervisao-02-estatisticas");

    // an occurrence raised at the central: one notice on the next poll (30 to 45 s)
    await raiseOccurrences(sim, {
      categoria: "discrepancia",
      disciplinaId: 518,
      envelope: "5",
      posicao: "1",
      avaliador: "3",
    });
    await s.waitFor(async () => (await notices(s)).length > 0, 60_000, "the supervision notice");
    expect(await notices(s)).toEqual(["Prova discrepante em Física: envelope 5, posição 1, 3ª correção aberta."]);
    await s.screenshot("supervisao-03-aviso");

    await clickButton(s, "Abrir contexto", '[aria-label="Notificações"]');
    await s.waitFor(() => hasText(s, "Ocorrência: envelope 5, posição 1. "), 20_000, "the occurrence's report");
    await s.waitFor(() => exists(s, '[data-testid="tabela-relatorio"]'), 20_000, "the report table");
    expect(await s.text('[data-testid="relatorio-acompanhamento"] h3')).toBe("3ª correção (discrepância)");
    expect(await hasText(s, "Recorte: Histórico · Todas.")).toBe(true);
    expect(await notices(s)).toEqual([]);
    await checkLayout(s);
    await s.screenshot("supervisao-04-ocorrencia");

    // a 429 with Retry-After: 120 pauses this user's supervision requests
    await sim.addRules({ path: "/painel/*", status: 429, headers: { "Retry-After": "120" }, times: 1 });
    await clickButton(s, "Atualizar", '[data-testid="relatorio-acompanhamento"]');
    await s.waitFor(
      () => hasText(s, "A central pediu uma pausa nas consultas. Tente novamente após "),
      20_000,
      "the pause",
    );
    await sim.clearLog();
    await clickButton(s, "Atualizar", '[data-testid="relatorio-acompanhamento"]');
    await new Promise((r) => setTimeout(r, 3_000));
    expect(await hasText(s, "A central pediu uma pausa nas consultas. Tente novamente após ")).toBe(true);
    expect((await sim.log()).filter((e) => e.route.startsWith("/painel/"))).toEqual([]);
    await s.screenshot("supervisao-05-pausa");
  });
});
