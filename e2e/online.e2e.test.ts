// Online grading in the real window against the central service simulator:
// Otília (usr-122, an online-only batch of three exams in envelope 10) signs
// in; the pre-load fills the online queue, the online screen opens by itself,
// the grid stays locked until the exam's page is on screen, the whole
// envelope is graded on the keyboard, and after synchronisation the
// simulator holds each evaluation with the grades typed. Screenshots go to
// e2e/output/.
import { afterAll, describe, expect, it } from "vitest";
import { SimScope } from "../tools/central-simulator/control";
import { startStation, type Station, stationHome } from "./driver";
import { exists, fill } from "./page";

const ENTER = "\uE007";
const OTILIA = { id: "usr-122", cpf: "35792468109", senha: "online123" };
const ANA = { id: "usr-101", cpf: "52998224725", senha: "corretor123" };
const EXAMS = ["700101", "700102", "700103"];

const sim = new SimScope();

function stationFolder(): string {
  return stationHome("online", sim.baseUrl()).configHome;
}

let station: Station | null = null;
afterAll(async () => {
  await station?.stop();
});

async function signIn(s: Station, who: { cpf: string; senha: string }) {
  await s.waitFor(() => exists(s, "#login-cpf"), 30_000, "the sign-in card");
  await fill(s, "#login-cpf", who.cpf);
  await fill(s, "#login-senha", who.senha + ENTER);
}

const focusOnGrid = (s: Station) =>
  s.waitFor(
    () =>
      s.execute<boolean>(
        "const a = document.activeElement; return !!a && a.getAttribute('role') === 'radio' && !!a.closest('[data-testid=\"grade-revisao-suspensa\"]')",
      ),
    30_000,
    "the focus on the grid",
  );

/** Keys typed as one WebDriver key sequence. */
function keys(s: Station, text: string) {
  const actions = [...text].flatMap((k) => [
    { type: "keyDown", value: k },
    { type: "keyUp", value: k },
  ]);
  return s.actions([{ type: "key", id: "teclado", actions }]);
}

interface GridState {
  locked: boolean;
  pageShown: boolean;
  waiting: boolean;
  header: string | null;
}

const gridState = (s: Station) =>
  s.execute<GridState | null>(`
    const group = document.querySelector('[data-testid="grade-revisao-suspensa"]');
    if (!group) return null;
    const img = document.querySelector('[data-testid="imagem-documento"]');
    return {
      locked: group.disabled && group.hasAttribute('inert'),
      pageShown: !!img && img.complete && img.naturalWidth > 0,
      waiting: !!document.querySelector('[data-testid="grade-aguardando-documento"]'),
      header: (document.querySelector('[data-testid="cabecalho-prova-online"]') || {}).textContent || null,
    };`);

/** Waits until the active exam's grid unlocks, checking at every look that it never unlocks before the page shows. */
async function waitUnlocked(s: Station, exam: string, evaluator = 1) {
  await s.waitFor(
    async () => {
      const g = await gridState(s);
      if (!g || g.header !== `Prova ${exam} · Avaliador ${evaluator}`) return null;
      if (!g.locked) {
        expect(g.pageShown).toBe(true);
        return true;
      }
      expect(g.waiting).toBe(true);
      return null;
    },
    60_000,
    `the grid of ${exam} to unlock`,
  );
}

describe("online grading in the station window", () => {
  it("pre-loads the batch, grades the envelope on the keyboard and sends every evaluation", async () => {
    const s = await startStation({ configHome: stationFolder() });
    station = s;
    await s.setWindowRect({ width: 1280, height: 800 });
    await signIn(s, OTILIA);

    // The pre-load fills the cache; the grading view then resolves to the online screen.
    await s.waitFor(() => exists(s, '[data-testid="tela-correcao-online"]'), 120_000, "the online screen");
    await s.waitFor(
      () =>
        s.execute<boolean>(
          'return document.querySelectorAll(\'[data-testid="seletor-prova"] option[value]:not([value=""])\').length === 3',
        ),
      120_000,
      "three exams in the queue",
    );
    const options = await s.execute<string[]>(
      "return [...document.querySelectorAll('[data-testid=\"seletor-prova\"] option')].map((o) => o.textContent)",
    );
    expect(options.map((o) => o.replace(/ · (Pendente|Em correção)$/, ""))).toEqual([
      "Envelope 10 · 1/3 · Prova 700101 — 1ª correção",
      "Envelope 10 · 2/3 · Prova 700102 — 1ª correção",
      "Envelope 10 · 3/3 · Prova 700103 — 1ª correção",
    ]);

    for (const [i, exam] of EXAMS.entries()) {
      await waitUnlocked(s, exam);
      await s.waitFor(
        () => exists(s, '[data-testid="grade-revisao-suspensa"] [role="radio"]'),
        30_000,
        "the grade buttons",
      );
      if (i === 0) await s.screenshot("online-grid-ready");
      // The exam at position 2 carries observations: the grader acknowledges them with C first.
      if (i === 1) {
        await s.waitFor(() => exists(s, '[data-testid="modal-observacoes-prova"]'), 30_000, "the observations");
        await s.screenshot("online-observations");
        await keys(s, "c");
        await s.waitFor(
          async () => !(await exists(s, '[data-testid="modal-observacoes-prova"]')),
          10_000,
          "the observations to be acknowledged",
        );
      }
      // The grid has the keyboard once the page shows.
      await focusOnGrid(s);
      await keys(s, "2222");
      await s.waitFor(
        async () => (await s.text('[data-testid="soma-das-notas"]')) === "4,0",
        10_000,
        "the total of the typed grades",
      );
      await keys(s, ENTER);
      if (i < EXAMS.length - 1) {
        await s.waitFor(
          async () => (await gridState(s))?.header === `Prova ${EXAMS[i + 1]} · Avaliador 1`,
          30_000,
          "the next exam",
        );
        if (i === 0) await s.screenshot("online-after-first-save");
      }
    }

    await s.waitFor(() => exists(s, '[data-testid="aviso-envelope-concluido"]'), 30_000, "the envelope notice");
    expect(await s.text('[data-testid="aviso-envelope-concluido"]')).toContain(
      "Envelope 10: todas as provas foram corrigidas.",
    );
    expect(await s.text('[data-testid="online-sem-prova"]')).toBe("Todas as provas desta sessão foram corrigidas.");
    expect(await s.text('[data-testid="contagem-concluidas"]')).toBe("3/3 concluídas");
    await s.screenshot("online-envelope-done");

    // The synchronisation sends them: the central holds each one with the grades typed.
    const received = await s.waitFor(
      async () => {
        const all = ((await sim.state()).evaluations as { idProvaEnvelope: string; userId: string; body: string }[])
          .filter((e) => e.userId === OTILIA.id)
          .sort((a, b) => String(a.idProvaEnvelope).localeCompare(String(b.idProvaEnvelope)));
        return all.length === 3 ? all : null;
      },
      120_000,
      "three evaluations at the central",
    );
    expect(received.map((e) => String(e.idProvaEnvelope))).toEqual(EXAMS);
    for (const e of received) {
      const respostas = (JSON.parse(e.body) as { listaRespostas: { resposta: number }[] }).listaRespostas;
      expect(respostas.map((r) => r.resposta)).toEqual([1, 1, 1, 1]);
    }
  }, 600_000);

  it("keeps a review's homologated grades with M", async () => {
    await station?.stop();
    const s = await startStation({ configHome: stationFolder() });
    station = s;
    await s.setWindowRect({ width: 1280, height: 800 });
    // Ana's batch is mixed (in person and online): her stored choice opens the online screen.
    await s.waitFor(() => exists(s, "#login-cpf"), 30_000, "the sign-in card");
    await s.execute("localStorage.setItem('mirtandex.visao-correcao', 'online')");
    await signIn(s, ANA);
    await s.waitFor(() => exists(s, '[data-testid="tela-correcao-online"]'), 120_000, "the online screen");
    await s.waitFor(
      () =>
        s.execute<boolean>(
          "return [...document.querySelectorAll('[data-testid=\"seletor-prova\"] option')].some((o) => o.textContent.includes('Prova 700052'))",
        ),
      180_000,
      "the review in the queue",
    );
    // The review is chosen from the list of exams.
    await s.execute(`
      const select = document.querySelector('[data-testid="seletor-prova"]');
      const option = [...select.options].find((o) => o.textContent.includes('Prova 700052'));
      select.value = option.value;
      select.dispatchEvent(new Event('change', { bubbles: true }));`);
    await s.waitFor(() => exists(s, '[data-testid="notas-homologadas"]'), 30_000, "the homologated grades");
    await waitUnlocked(s, "700052", 4);
    // Its position (2) carries observations: C acknowledges them.
    await s.waitFor(() => exists(s, '[data-testid="modal-observacoes-prova"]'), 30_000, "the observations");
    await keys(s, "c");
    await focusOnGrid(s);
    await keys(s, "m");
    await s.waitFor(() => exists(s, '[data-testid="confirmacao-manter-notas"]'), 10_000, "the keeping question");
    expect(await s.execute<string>("return document.activeElement.getAttribute('data-testid')")).toBe(
      "cancelar-manter-notas",
    );
    await s.screenshot("online-review-keep-question");
    await keys(s, "\uE004");
    expect(await s.execute<string>("return document.activeElement.getAttribute('data-testid')")).toBe(
      "confirmar-manter-notas",
    );
    await keys(s, ENTER);
    await s.waitFor(() => exists(s, '[data-testid="toast-prova-gravada-online"]'), 30_000, "the saved notice");
    await s.screenshot("online-review-kept");

    const kept = await s.waitFor(
      async () =>
        ((await sim.state()).evaluations as { idProvaEnvelope: string; numAvaliador: number; userId: string }[]).find(
          (e) => e.userId === ANA.id && String(e.idProvaEnvelope) === "700052" && Number(e.numAvaliador) === 4,
        ),
      120_000,
      "the kept review at the central",
    );
    expect(kept).toBeTruthy();
  }, 600_000);
});
