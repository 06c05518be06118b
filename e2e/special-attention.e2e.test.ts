// Special attention in the real window against the central service
// simulator: usr-106 (Pedagogo) signs in once, usr-101 pre-loads her batch,
// usr-102 (Supervisor) withdraws Matemática envelope 34 position 2 from the
// graders' distribution (published to the central queue), grades both grids
// in "Correção Especial", authenticates usr-106 and himself, and the two
// evaluations are sent with receipts. Then the exam is re-graded: usr-103
// (Chefe de Banca) authorises it after usr-102 is refused as his own
// authority, both grids are graded again and the pair comes back with two
// receipts. Screenshots in e2e/output/.
import path from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { SimScope } from "../tools/central-simulator/control";
import { sqlite, startStation, type Station, stationHome } from "./driver";
import { exists } from "./page";
import { signInThroughPage } from "./pageSession";

const SUCCESS = "As duas avaliações foram gravadas nesta estação. Envio e recibo da central pendentes.";
const PEOPLE = {
  ana: { cpf: "52998224725", senha: "corretor123" },
  carlos: { cpf: "12345678909", senha: "supervisor123" },
  pedagoga: { cpf: "71394250517", senha: "pedagogo123" },
  chefe: { cpf: "98765432100", senha: "chefe123" },
};

const sim = new SimScope();
const { configHome, folder } = stationHome("especial", sim.baseUrl());

let station: Station | null = null;
afterAll(async () => {
  await station?.stop();
});

/** Clicks the button whose text (or accessible name) is exactly `name`, inside `scope` when given. */
async function clickButton(s: Station, name: string, scope = "body") {
  await s.waitFor(
    () =>
      s.execute<boolean>(
        `const root = document.querySelector(arguments[1]);
         const b = root && [...root.querySelectorAll("button")].find(
           (x) => !x.disabled && (x.textContent.trim() === arguments[0] || x.getAttribute("aria-label") === arguments[0]));
         if (b) b.click();
         return !!b;`,
        name,
        scope,
      ),
    20000,
    `the button "${name}"`,
  );
}

/** Sets a field's value as typing would (React sees an input event). */
function fill(s: Station, selector: string, value: string) {
  return s.execute(
    `const el = document.querySelector(arguments[0]);
     const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);
     el.dispatchEvent(new Event("input", { bubbles: true }));`,
    selector,
    value,
  );
}

/** Describes the focused element: its tag, its accessible name or label, and the section around it. */
const focused = (s: Station) =>
  s.execute<{ tag: string; label: string; section: string; outline: string }>(
    `const el = document.activeElement;
     const style = getComputedStyle(el);
     return {
       tag: el.tagName.toLowerCase(),
       // a field's label is the text of its <label> around it, without the field's own content
       label:
         el.getAttribute("aria-label") ||
         [...(el.closest("label")?.childNodes ?? [])]
           .filter((n) => n.nodeType === Node.TEXT_NODE)
           .map((n) => n.textContent)
           .join("")
           .trim(),
       section: el.closest("section[aria-label], [role=dialog], form[aria-label]")?.getAttribute("aria-label") ?? "",
       outline: style.outlineStyle === "none" || style.outlineWidth === "0px" ? "" : style.outlineColor,
     };`,
  );

/** The lines of the distribution's "Pendências de desmembramento", or "" when nothing waits. */
const pendingText = (s: Station) =>
  s.execute<string>(
    `const title = [...document.querySelectorAll('[data-testid="distribuicao-corretores"] h3')].find(
       (h) => h.textContent === "Pendências de desmembramento");
     return title ? [...title.parentElement.querySelectorAll("li")].map((li) => li.textContent).join("\\n") : "";`,
  );

/** Selects the highest grade of every question of both evaluations. */
const gradeBoth = (s: Station) =>
  s.execute(
    `for (const n of [1, 2]) {
       const section = document.querySelector('section[aria-label="Avaliação ' + n + '"]');
       const groups = new Map();
       for (const r of section.querySelectorAll('[role="radio"]')) {
         const q = r.getAttribute("aria-label").split(":")[0];
         groups.set(q, r);
       }
       for (const r of groups.values()) r.click();
     }`,
  );

async function page<T>(s: Station, body: string, ...args: unknown[]): Promise<T> {
  return s.executeAsync<T>(
    `const done = arguments[arguments.length - 1];
     const t = window.__MIRTANDEX_TEST__;
     (async () => { ${body} })().then(done, (e) => done({ error: String(e) }));`,
    ...args,
  );
}

describe("special attention in the station window", () => {
  it("withdraws, grades with two persons and sends both evaluations with receipts", async () => {
    const s = await startStation({ configHome });
    station = s;
    await s.waitFor(
      () => s.execute<boolean>("const t = window.__MIRTANDEX_TEST__ || {}; return !!(t.preload && t.sync)"),
      30000,
      "the page handle",
    );
    const server = sim.baseUrl();
    expect(await signInThroughPage(s, server, PEOPLE.pedagoga.cpf, PEOPLE.pedagoga.senha)).toMatchObject({ ok: true });
    await page(s, "await t.authService.logout();");
    expect(await signInThroughPage(s, server, PEOPLE.ana.cpf, PEOPLE.ana.senha)).toMatchObject({ ok: true });
    const preload = await page<{ error?: string }>(
      s,
      "const db = await t.authService.getDb(); await t.preload.preloadBatch(db, arguments[0], () => {}); return {};",
      server,
    );
    expect(preload.error).toBeUndefined();
    await page(s, "await t.authService.logout();");
    // usr-102 signs in on the sign-in card
    await s.type("#login-cpf", PEOPLE.carlos.cpf);
    await s.type("#login-senha", PEOPLE.carlos.senha + "\uE007");
    await s.waitFor(() => exists(s, '[data-testid="pilula-usuario"]'), 30000, "the signed-in shell");

    await clickButton(s, "Abrir distribuição dos corretores");
    await s.waitFor(() => exists(s, '[data-testid="distribuicao-corretores"] section'), 30000, "the distribution");
    await s.screenshot("especial-01-distribuicao");
    // the withdrawal panel of envelope 34, position 2
    await s.waitFor(
      () =>
        s.execute<boolean>(
          `const item = [...document.querySelectorAll('[data-testid="distribuicao-corretores"] li')].find((li) =>
             li.closest('section[aria-label^="Envelope 34 "]') && li.textContent.startsWith("Posição 2 · Avaliador 1"));
           const b = item && item.querySelector('[data-testid="painel-desmembramento"] button');
           if (b) b.click();
           return !!b;`,
        ),
      20000,
      "the withdrawal panel of position 2",
    );
    await s.waitFor(() => exists(s, '[aria-label="Desmembrar prova"]'), 10000, "the withdrawal dialog");
    await fill(s, '[aria-label="Desmembrar prova"] input', "Prova ampliada");
    await fill(s, '[aria-label="Desmembrar prova"] textarea', "Laudo de baixa visão apresentado");
    await s.screenshot("especial-02-desmembrar");
    // the central queue is down: the withdrawal stands and waits in the pending list
    await sim.addRules({
      method: "POST",
      path: "/atendimentos-especiais",
      status: 503,
      body: { message: "fora do ar" },
    });
    await clickButton(s, "Confirmar desmembramento");
    await s.waitFor(
      async () => (await pendingText(s)).startsWith("Envelope 34, posição 2. "),
      20000,
      "the pending withdrawal",
    );
    // the keyboard stays on the withdrawn exam's line, whose panel is gone
    await s.waitFor(
      () =>
        s.execute<boolean>(
          `const el = document.activeElement;
           return el.tagName === "LI" && el.textContent.startsWith("Posição 2 · Avaliador 1 · Presencial · Correção Especial");`,
        ),
      20000,
      "the focus on the withdrawn exam",
    );
    await s.screenshot("especial-02b-pendencia");
    await sim.clearRules();
    await clickButton(s, "Tentar publicar");
    await s.waitFor(
      async () =>
        (await sim.log()).some((e) => e.method === "POST" && e.route === "/atendimentos-especiais" && e.status === 200),
      20000,
      "the publication",
    );
    await s.waitFor(
      async () => (await focused(s)).tag === "h2" && (await pendingText(s)) === "",
      20000,
      "the focus on the title once nothing waits",
    );

    await clickButton(s, "Abrir correção regular");
    await clickButton(s, "Abrir correção especial");
    await s.waitFor(() => exists(s, '[data-testid="cartao-prova-especial"]'), 30000, "the queue's card");
    await s.screenshot("especial-03-fila");
    // the sample attention published elsewhere (Língua Portuguesa) is listed too
    await clickButton(
      s,
      "Disciplina Matemática · Envelope 34 · Posição 2 · Evento 2026 · Avaliação 1 · Prova ampliada · Pendente",
    );
    await s.waitFor(() => exists(s, '[data-testid="sessao-assistida"] [role="radio"]'), 30000, "the grids");
    // at the bottom of the page, a grade that lifts the second evaluation's total above 0 does not move
    // its questions under the pointer (the zero-grade justification keeps its place when it goes away);
    // a first grade elsewhere has already hidden the session bar, as it does with any pending edit
    await s.execute(`document.querySelector('section[aria-label="Avaliação 1"] [role="radio"]').click();`);
    await s.waitFor(
      () => exists(s, '[data-testid="barra-status-sessao"]').then((shown) => !shown),
      30000,
      "the session bar hidden",
    );
    const secondQuestion = () =>
      s.execute<number>(
        `window.scrollTo(0, document.documentElement.scrollHeight);
         const radios = [...document.querySelectorAll('section[aria-label="Avaliação 2"] [role="radio"]')];
         const q2 = radios.find((r) => r.getAttribute("aria-label").split(":")[0] !== radios[0].getAttribute("aria-label").split(":")[0]);
         return q2.getBoundingClientRect().top;`,
      );
    const before = await secondQuestion();
    await s.execute(
      `const radios = [...document.querySelectorAll('section[aria-label="Avaliação 2"] [role="radio"]')];
       const q1 = radios[0].getAttribute("aria-label").split(":")[0];
       radios.filter((r) => r.getAttribute("aria-label").split(":")[0] === q1).pop().click();`,
    );
    expect(
      await s.execute<number>(
        `const radios = [...document.querySelectorAll('section[aria-label="Avaliação 2"] [role="radio"]')];
         const q2 = radios.find((r) => r.getAttribute("aria-label").split(":")[0] !== radios[0].getAttribute("aria-label").split(":")[0]);
         return q2.getBoundingClientRect().top;`,
      ),
    ).toBe(before);
    // the highest grade of every question, in both evaluations
    await gradeBoth(s);
    await s.screenshot("especial-04-grades");
    await clickButton(s, "Confirmar avaliações com dupla autenticação");
    await s.waitFor(() => exists(s, '[aria-label="Dupla autenticação"]'), 10000, "the two-person dialog");
    // the dialog holds the keyboard: its first field has the focus
    expect(await focused(s)).toMatchObject({ tag: "input", label: "CPF Pedagogo", section: "Dupla autenticação" });
    const dialog = '[aria-label="Dupla autenticação"]';
    const inputs = `${dialog} fieldset`;
    await fill(s, `${inputs}:nth-of-type(1) input[inputmode="numeric"]`, PEOPLE.pedagoga.cpf);
    await fill(s, `${inputs}:nth-of-type(1) input[type="password"]`, PEOPLE.pedagoga.senha);
    await fill(s, `${inputs}:nth-of-type(2) input[inputmode="numeric"]`, "123.456.789-09");
    await fill(s, `${inputs}:nth-of-type(2) input[type="password"]`, PEOPLE.carlos.senha);
    await s.screenshot("especial-05-dupla-autenticacao");
    await clickButton(s, "Gravar as duas avaliações");
    await s.waitFor(
      async () => (await s.text('[data-testid="fila-especial"] [role="status"]')) === SUCCESS,
      30000,
      "the success text",
    );
    await s.screenshot("especial-06-gravadas");
    // back on the list the first filter has the focus, and shows it when reached by keyboard
    await s.actions([
      {
        type: "key",
        id: "teclado",
        actions: [
          { type: "keyDown", value: "\uE004" },
          { type: "keyUp", value: "\uE004" },
          { type: "keyDown", value: "\uE008" },
          { type: "keyDown", value: "\uE004" },
          { type: "keyUp", value: "\uE004" },
          { type: "keyUp", value: "\uE008" },
        ],
      },
    ]);
    const filter = await focused(s);
    expect(filter).toMatchObject({ tag: "select", label: "Disciplina" });
    expect(filter.outline).not.toMatch(/^$|rgba\(0, 0, 0, 0\)|transparent/);

    await page(
      s,
      "const db = await t.authService.getDb(); await t.sync.runSync(db, arguments[0], true); return {};",
      server,
    );
    await s.waitFor(
      async () =>
        (await sim.log()).filter((e) => e.route === "/salvarAvaliacaoAtendimentoEspecial" && e.status === 200)
          .length === 2,
      30000,
      "two receipts",
    );
    const state = await sim.state();
    expect(
      state.evaluations.filter((e: { route: string }) => e.route === "/salvarAvaliacaoAtendimentoEspecial"),
    ).toHaveLength(2);

    // the re-grade of that exam, authorised by the head of the bench
    await clickButton(
      s,
      "Disciplina Matemática · Envelope 34 · Posição 2 · Evento 2026 · Avaliação 1 · Prova ampliada · Corrigida",
    );
    await s.waitFor(() => exists(s, '[data-testid="autorizacao-recorrecao"]'), 30000, "the re-grading panel");
    await clickButton(s, "Solicitar recorreção");
    const authority = 'form[aria-label="Autorizar recorreção especial"]';
    await s.waitFor(() => exists(s, authority), 20000, "the authorisation form");
    expect(await focused(s)).toMatchObject({ label: "CPF da autoridade" });
    // the operator cannot be his own authority; the form keeps the keyboard for another try
    await s.type(`${authority} input[inputmode="numeric"]`, PEOPLE.carlos.cpf);
    await s.type(`${authority} input[type="password"]`, PEOPLE.carlos.senha + "\uE007");
    await s.waitFor(
      async () => !!(await s.text('[data-testid="autorizacao-recorrecao"] [role="alert"]')),
      20000,
      "the refusal",
    );
    await s.waitFor(async () => (await focused(s)).label === "CPF da autoridade", 10000, "the focus back on the CPF");
    expect(
      await s.execute(`return document.querySelector(arguments[0]).value`, `${authority} input[type="password"]`),
    ).toBe("");
    await fill(s, `${authority} input[inputmode="numeric"]`, PEOPLE.chefe.cpf);
    await s.type(`${authority} input[type="password"]`, PEOPLE.chefe.senha + "\uE007");
    await s.waitFor(() => exists(s, '[data-testid="sessao-assistida"] [role="radio"]'), 30000, "the re-grading grids");
    await s.waitFor(async () => (await focused(s)).section === "Avaliação 1", 10000, "the focus on the first grade");
    expect(
      await s.execute<number>(
        `return document.querySelectorAll('[data-testid="sessao-assistida"] [role="radio"][aria-checked="true"]').length`,
      ),
    ).toBe(0);
    await s.screenshot("especial-07-recorrecao-autorizada");
    await gradeBoth(s);
    await clickButton(s, "Confirmar avaliações com dupla autenticação");
    await s.waitFor(() => exists(s, dialog), 10000, "the two-person dialog of the re-grade");
    await fill(s, `${inputs}:nth-of-type(1) input[inputmode="numeric"]`, PEOPLE.pedagoga.cpf);
    await fill(s, `${inputs}:nth-of-type(1) input[type="password"]`, PEOPLE.pedagoga.senha);
    await fill(s, `${inputs}:nth-of-type(2) input[inputmode="numeric"]`, PEOPLE.carlos.cpf);
    await fill(s, `${inputs}:nth-of-type(2) input[type="password"]`, PEOPLE.carlos.senha);
    await clickButton(s, "Gravar as duas avaliações");
    await s.waitFor(
      async () => (await s.text('[data-testid="fila-especial"] [role="status"]')) === SUCCESS,
      30000,
      "the re-grade's success text",
    );
    await page(
      s,
      "const db = await t.authService.getDb(); await t.sync.runSync(db, arguments[0], true); return {};",
      server,
    );
    await s.waitFor(
      async () => (await sim.log()).some((e) => e.route.endsWith("/recorrecao/par") && e.status === 200),
      30000,
      "the pair's receipts",
    );
    const database = path.join(folder, "mirtande.sqlite");
    await s.waitFor(
      async () => sqlite(database, "SELECT estado FROM recorrecoes_especiais") === "SINCRONIZADO",
      20000,
      "the pair recorded as sent",
    );
    const receipts = JSON.parse(sqlite(database, "SELECT recibos_json FROM recorrecoes_especiais")) as unknown[];
    expect(receipts).toHaveLength(2);
    expect((await sim.special()).received).toHaveLength(1);
    await s.screenshot("especial-08-recorrecao-gravada");
  });
});
