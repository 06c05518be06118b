// The window's layout at 1280x800 against the central service simulator:
// notices sit below the header and clear of an open dialog, so every header
// control and every dialog button stays reachable (checked with
// document.elementFromPoint at each control's centre); the distribution
// button works from the supervision tab; the header keeps one height for
// short and long names; the chart's labels are whole. Each step leaves a
// screenshot in e2e/output/.
import { afterAll, describe, expect, it } from "vitest";
import { SimScope } from "../tools/central-simulator/control";
import { raiseOccurrences } from "../tools/central-simulator/painel-control";
import { startStation, type Station, stationHome } from "./driver";
import { clickButton, exists, fill, press } from "./page";

const ENTER = "\uE007";
const SUPERVISOR = { cpf: "12345678909", senha: "supervisor123" };
const ELISA = { cpf: "45317828791", senha: "coorddisc123" }; // "Elisa Coordenadora de Disciplina"
const OTILIA = { cpf: "35792468109", senha: "online123" }; // an online-only batch
const ANA = { cpf: "52998224725", senha: "corretor123" }; // the in-person batch of envelope 0034 of Matemática
const ADMIN = { cpf: "84629013598", senha: "admin123" }; // "Gabriela Administradora", with "Representar"

const sim = new SimScope();
const { configHome } = stationHome("layout", sim.baseUrl());

let station: Station | null = null;
afterAll(async () => {
  await station?.stop();
});

async function signIn(s: Station, user: { cpf: string; senha: string }) {
  await fill(s, "#login-cpf", user.cpf);
  await fill(s, "#login-senha", user.senha + ENTER);
  await s.waitFor(() => exists(s, '[data-testid="pilula-usuario"]'), 60_000, "the signed-in pill");
}

/**
 * For each element matching `selector`: its text (or label) and whether the
 * element at its centre is the element itself or inside it, i.e. whether a
 * click there reaches it.
 */
const reachable = (s: Station, selector: string) =>
  s.execute<[string, boolean][]>(
    `return [...document.querySelectorAll(arguments[0])].filter((el) => el.getClientRects().length > 0).map((el) => {
       const r = el.getBoundingClientRect();
       const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
       return [(el.getAttribute("aria-label") || el.textContent).trim(), !!hit && el.contains(hit)];
     });`,
    selector,
  );

const HEADER_CONTROLS = "header button, header [data-testid='status-servidor'], header [data-testid='pilula-usuario']";

const headerHeight = (s: Station) =>
  s.execute<number>("return Math.round(document.querySelector('header').getBoundingClientRect().height)");

/** Elements of `selector` whose text is cut (wider than their box). */
const cut = (s: Station, selector: string) =>
  s.execute<string[]>(
    `return [...document.querySelectorAll(arguments[0])].filter((el) => el.scrollWidth > el.clientWidth).map((el) => el.textContent);`,
    selector,
  );

describe("layout of the station window", () => {
  it("keeps the header and the dialogs reachable under notices", async () => {
    const s = await startStation({ configHome });
    station = s;
    await s.setWindowRect({ width: 1280, height: 800 });
    await s.waitFor(() => exists(s, "#login-cpf"), 30_000, "the sign-in card");
    // the header of the start screen (the same frame, drawn before any script,
    // 64 px of content in a least height of 68) keeps its height at the card
    const signInHeader = await headerHeight(s);
    expect(signInHeader).toBe(68);

    // a refused sign-in leaves an error notice; the emergency dialog opens under it
    await fill(s, "#login-cpf", SUPERVISOR.cpf);
    await fill(s, "#login-senha", "errada" + ENTER);
    await s.waitFor(
      async () => (await s.text('[aria-label="Notificações"]'))?.includes("CPF ou senha inválidos"),
      60_000,
      "the error notice",
    );
    expect((await reachable(s, HEADER_CONTROLS)).filter(([, ok]) => !ok)).toEqual([]);
    await s.click('button[aria-label="LiveUSB"]');
    await s.waitFor(() => exists(s, '[role="dialog"]'), 10_000, "the emergency dialog");
    const dialogButtons = await reachable(s, '[role="dialog"] button');
    expect(dialogButtons.length).toBeGreaterThan(0);
    expect(dialogButtons.filter(([, ok]) => !ok)).toEqual([]);
    await s.screenshot("layout-01-dialogo-com-aviso");
    await s.execute(
      "document.querySelector('[role=\"dialog\"]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))",
    );
    await s.waitFor(async () => !(await exists(s, '[role="dialog"]')), 10_000, "the dialog closed");

    // the supervisor: one height for the header, a short name and a long one alike
    await signIn(s, SUPERVISOR);
    const shortName = await headerHeight(s);
    expect(shortName).toBe(signInHeader);
    await s.waitFor(() => exists(s, 'nav[aria-label="Área de trabalho"]'), 20_000, "the work-area switch");
    await s.screenshot("layout-02-supervisor");

    // the pointer resting on "Sair": its tooltip whole, inside the window
    const pointer = (origin: unknown, x = 0, y = 0) =>
      s.actions([
        {
          type: "pointer",
          id: "rato",
          parameters: { pointerType: "mouse" },
          actions: [{ type: "pointerMove", origin, x, y }],
        },
      ]);
    await pointer(await s.element('header button[title="Encerrar sessão"]'));
    await s.waitFor(() => exists(s, '[role="tooltip"]'), 5_000, "the tooltip of Sair");
    const tooltip = await s.execute<{ text: string; left: number; right: number; bottom: number; cut: boolean }>(
      `const t = document.querySelector('[role="tooltip"]'); const r = t.getBoundingClientRect();
       return { text: t.textContent, left: r.left, right: r.right, bottom: r.bottom, cut: t.scrollWidth > t.clientWidth };`,
    );
    expect(tooltip.text).toBe("Encerrar sessão");
    expect(tooltip.cut).toBe(false);
    expect(tooltip.left).toBeGreaterThanOrEqual(0);
    expect(tooltip.right).toBeLessThanOrEqual(1280);
    await s.screenshot("layout-02b-dica-sair");
    await pointer("viewport", 640, 500);
    await s.waitFor(() => exists(s, 'header button[title="Encerrar sessão"]'), 5_000, "the title given back");
    expect(await exists(s, '[role="tooltip"]')).toBe(false);

    // the distribution from the supervision tab
    await clickButton(s, "Acompanhamento", 'nav[aria-label="Área de trabalho"]');
    await s.waitFor(() => exists(s, '[data-testid="acompanhamento"]'), 10_000, "the panel");
    expect(
      await s.execute<string>(
        "return getComputedStyle(document.querySelector('[data-testid=\"area-correcao\"]')).display",
      ),
    ).toBe("none");
    await s.waitFor(async () => (await s.text("main"))?.includes("Critério Varn"), 20_000, "the summary");
    await clickButton(s, "Estatísticas", 'section[aria-label="Consultas relacionadas"]');
    await s.waitFor(() => exists(s, "[data-rotulo-indicador]"), 20_000, "the statistics chart");
    expect(await cut(s, "[data-rotulo-indicador]")).toEqual([]);
    const overlapping = await s.execute<number>(
      `const r = [...document.querySelectorAll("[data-rotulo-indicador]")].map((el) => el.getBoundingClientRect());
       return r.filter((a, i) => i > 0 && r[i - 1].right > a.left).length;`,
    );
    expect(overlapping).toBe(0);
    await s.execute("document.querySelector('[data-testid=\"grafico-indicadores\"]').scrollIntoView()");
    await s.screenshot("layout-03-grafico");

    await clickButton(s, "Abrir distribuição dos corretores", '[data-testid="botoes-painel"]');
    await s.waitFor(() => exists(s, '[data-testid="distribuicao-corretores"]'), 20_000, "the distribution");
    const inView = await s.execute<{ top: number; pressed: string | null; panel: boolean }>(
      `const r = document.querySelector('[data-testid="distribuicao-corretores"]').getBoundingClientRect();
       const b = [...document.querySelectorAll('nav[aria-label="Área de trabalho"] button')].find((x) => x.textContent === "Correção");
       return { top: r.top, pressed: b.getAttribute("aria-pressed"), panel: !!document.querySelector('[data-testid="acompanhamento"]') };`,
    );
    expect(inView.pressed).toBe("true");
    expect(inView.panel).toBe(false);
    expect(inView.top).toBeGreaterThanOrEqual(0);
    expect(inView.top).toBeLessThan(800 - 100);
    await s.screenshot("layout-04-distribuicao");

    // an aggregated supervision notice, its list open: "Sair" and the rest of the header stay reachable
    await clickButton(s, "Acompanhamento", 'nav[aria-label="Área de trabalho"]');
    await raiseOccurrences(sim, { categoria: "discrepancia", disciplinaId: 518, avaliador: "3", quantidade: 5 });
    await s.waitFor(
      async () => (await s.text('[aria-label="Notificações"]'))?.includes("5 novas ocorrências de supervisão"),
      60_000,
      "the aggregated notice",
    );
    await clickButton(s, "Abrir contexto", '[aria-label="Notificações"]');
    await s.waitFor(
      () => exists(s, 'section[aria-label="Novas ocorrências de supervisão"]'),
      20_000,
      "the occurrence list",
    );
    const header = await reachable(s, HEADER_CONTROLS);
    expect(header.map(([name]) => name)).toEqual(expect.arrayContaining(["LiveUSB", "Sair"]));
    expect(header.filter(([, ok]) => !ok)).toEqual([]);
    const apart = await s.execute<boolean>(
      `const h = document.querySelector("header").getBoundingClientRect();
       return [...document.querySelectorAll(".notificacao")].every((n) => n.getBoundingClientRect().top >= h.bottom);`,
    );
    expect(apart).toBe(true);
    await s.screenshot("layout-05-aviso-agregado");

    // a real click on "Sair" signs the supervisor out
    const sair = await s.element('header button[title="Encerrar sessão"]');
    await s.actions([
      {
        type: "pointer",
        id: "rato",
        parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", origin: sair, x: 0, y: 0 },
          { type: "pointerDown", button: 0 },
          { type: "pointerUp", button: 0 },
        ],
      },
    ]);
    await s.waitFor(() => exists(s, "#login-cpf"), 20_000, "the sign-in card after Sair");

    // long names and profiles, online and offline: the same header height, nothing cut,
    // the chip's tags inside it
    const chip = async () => {
      expect(await headerHeight(s)).toBe(shortName);
      expect(await cut(s, "[data-testid='pilula-usuario'] span")).toEqual([]);
      const inside = await s.execute<boolean>(
        `const c = document.querySelector("[data-testid='pilula-usuario']").getBoundingClientRect();
         return [...document.querySelectorAll("[data-testid='pilula-usuario'] span")].every((e) => {
           const r = e.getBoundingClientRect();
           return r.left >= c.left && r.right <= c.right && r.top >= c.top && r.bottom <= c.bottom;
         });`,
      );
      expect(inside).toBe(true);
    };
    await signIn(s, ELISA);
    await s.screenshot("layout-06-nome-longo");
    await chip();
    await clickButton(s, "Sair", "header");
    await s.waitFor(() => exists(s, "#login-cpf"), 20_000, "the sign-in card");
    await signIn(s, ADMIN);
    await s.screenshot("layout-07-administradora");
    await chip();
    await clickButton(s, "Sair", "header");
    await s.waitFor(() => exists(s, "#login-cpf"), 20_000, "the sign-in card");

    await sim.addRules({ path: "/*", dropConnection: true });
    await s.waitFor(
      async () => (await s.text('[data-testid="status-servidor"]')) === "offline",
      60_000,
      "health offline",
    );
    await signIn(s, ELISA);
    expect(await s.text('[data-testid="pilula-usuario"]')).toContain("Offline");
    await s.screenshot("layout-08-nome-longo-offline");
    await chip();
    await sim.clearRules();
  });

  it("shows the online exam list's entries whole", async () => {
    const s = station!;
    await clickButton(s, "Sair", "header");
    await s.waitFor(() => exists(s, "#login-cpf"), 20_000, "the sign-in card");
    await signIn(s, OTILIA);
    await s.waitFor(
      () =>
        s.execute<boolean>(
          'return !!document.querySelector(\'[data-testid="seletor-prova"] option[value]:not([value=""])\')',
        ),
      120_000,
      "the online queue",
    );
    const fit = await s.execute<{ text: string; need: number; width: number }>(
      `const sel = document.querySelector('[data-testid="seletor-prova"]');
       const ctx = document.createElement("canvas").getContext("2d");
       ctx.font = getComputedStyle(sel).font;
       const need = Math.max(...[...sel.options].map((o) => ctx.measureText(o.text).width));
       return { text: sel.options[sel.selectedIndex]?.text ?? "", need: Math.ceil(need) + 36, width: sel.clientWidth };`,
    );
    expect(fit.width, fit.text).toBeGreaterThanOrEqual(fit.need);
    await s.screenshot("layout-09-lista-online");
  });

  it("keeps the zero-grade dialog and its buttons inside the window when the password is blocked", async () => {
    const s = station!;
    await clickButton(s, "Sair", "header");
    await s.waitFor(() => exists(s, "#login-cpf"), 20_000, "the sign-in card");
    await signIn(s, ANA);
    await s.waitFor(
      () => s.execute<boolean>("const f = document.querySelector('#input-codigo-barras'); return !!f && !f.disabled;"),
      120_000,
      "the pre-load to finish",
    );
    // the manual entry gives the envelope field's form (this station holds two disciplines of the examination)
    expect(await s.text('[data-testid="entrada-manual-envelope-formato"]')).toBe("disciplina + envelope: 150034");
    await s.execute("document.querySelector('#input-codigo-barras').focus()");
    await press(s, ..."011500340110", ENTER);
    await s.waitFor(
      () => s.execute<boolean>("return document.activeElement?.getAttribute('role') === 'radio'"),
      30_000,
      "the grid",
    );
    await s.click('[data-testid="botao-nota-zero"]');
    await s.execute("document.querySelector('[role=radio]').focus()");
    await press(s, ENTER);
    await s.waitFor(() => exists(s, '[data-testid^="motivo-"]'), 30_000, "the zero reasons");
    await s.click('[data-testid^="motivo-"]');
    for (const senha of ["errada1", "errada2", "errada3"]) {
      await fill(s, '[data-testid="senha-supervisor"]', senha);
      await s.click('[data-testid="botao-validar-senha"]');
      await s.waitFor(
        async () => (await s.text('[data-testid="erro-senha-supervisor"]'))?.trim(),
        30_000,
        "the refusal",
      );
    }
    await s.waitFor(
      async () => (await s.text('[data-testid="erro-senha-supervisor"]'))?.includes("Bloqueio temporário"),
      30_000,
      "the block",
    );
    const box = await s.execute<{ top: number; bottom: number }>(
      "const r = document.querySelector('[data-testid=\"modal-justificativa-zero\"]').getBoundingClientRect(); return { top: r.top, bottom: r.bottom };",
    );
    expect(box.top).toBeGreaterThanOrEqual(0);
    expect(box.bottom).toBeLessThanOrEqual(800);
    const buttons = await reachable(s, '[data-testid="modal-justificativa-zero"] button:not([disabled])');
    expect(buttons.map(([name]) => name)).toContain("Cancelar [Esc]");
    expect(buttons.filter(([, ok]) => !ok)).toEqual([]);
    await s.screenshot("layout-10-nota-zero-bloqueada");
  });
});
