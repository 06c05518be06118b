// The application shell and the sign-in screens in the real window, against
// the central service simulator: sign-in online and offline, the remembered
// CPF, the session bar, representation, the panels by profile and the
// supervision offer. Each step leaves a screenshot in e2e/output/.
import { afterAll, describe, expect, it } from "vitest";
import { SimScope } from "../tools/central-simulator/control";
import { startStation, type Station, stationHome } from "./driver";
import { clickButton, exists, fill } from "./page";

const ENTER = "\uE007";

const users = {
  corretor: { cpf: "52998224725", senha: "corretor123" },
  admin: { cpf: "84629013598", senha: "admin123" },
  pedagogo: { cpf: "71394250517", senha: "pedagogo123" },
};

const sim = new SimScope();
const { configHome } = stationHome("shell", sim.baseUrl());

let station: Station | null = null;
afterAll(async () => {
  await station?.stop();
});

async function open(): Promise<Station> {
  const s = await startStation({ configHome });
  station = s;
  await s.waitFor(() => exists(s, "#login-cpf"), 30000, "the sign-in card");
  return s;
}

/** Replaces a field's text by typing, as a user would after selecting it. */
async function signIn(s: Station, cpf: string, senha: string) {
  await fill(s, "#login-cpf", cpf);
  await fill(s, "#login-senha", senha + ENTER);
}

async function signOut(s: Station) {
  await clickButton(s, "Sair");
  await s.waitFor(() => exists(s, "#login-cpf"), 20000, "the sign-in card again");
}

async function signedIn(s: Station) {
  const outcome = await s.waitFor(
    async () =>
      ((await exists(s, '[data-testid="pilula-usuario"]')) && "ok") || (await s.text('[data-testid="erro-login"] p')),
    60000,
    "the signed-in pill",
  );
  expect(outcome).toBe("ok");
}

const noticeTexts = (s: Station) =>
  s.execute<string[]>(
    `return [...document.querySelectorAll('[aria-label="Notificações"] .notificacao p')].map((n) => n.textContent);`,
  );

describe("the shell and the sign-in screens", () => {
  it("signs in online, remembers the CPF and signs out", async () => {
    const s = await open();
    await s.waitFor(async () => (await s.text('[data-testid="status-servidor"]')) === "online", 20000, "health online");
    expect(await s.text("h2")).toBe("Autenticação de Avaliador");
    await s.screenshot("shell-01-login");
    await s.click('[data-testid="toggle-diagnostic-drawer"]');
    await s.waitFor(() => s.text('[data-testid="pilula-sqlite"]'), 10000, "the drawer");
    await s.execute(`document.querySelector('[data-testid="diagnostic-drawer"]').scrollIntoView();`);
    await s.screenshot("shell-01b-drawer");
    await s.click('[data-testid="toggle-diagnostic-drawer"]');

    await signIn(s, users.corretor.cpf, "errada");
    const error = await s.waitFor(() => s.text('[data-testid="erro-login"] p'), 60000, "the sign-in error");
    expect(error).toBe("CPF ou senha inválidos");
    expect(await exists(s, '[data-testid="diagnostico-login"]')).toBe(true);
    expect(await noticeTexts(s)).toContain("CPF ou senha inválidos");
    await s.click('[data-testid="diagnostico-login"] summary');
    await s.screenshot("shell-02-login-error");

    await s.click("#login-lembrar");
    await signIn(s, users.corretor.cpf, users.corretor.senha);
    await s.waitFor(() => exists(s, '[data-testid="pilula-usuario"]'), 20000, "the signed-in pill");
    expect(await s.text('[data-testid="pilula-usuario"]')).toContain("Corretor");
    expect(await s.text('[data-testid="barra-status-sessao"]')).toBe("Sessão: 480 min (8h) • Online (API Central)");
    expect(await exists(s, '[data-testid="botoes-painel"]')).toBe(false);
    expect(await noticeTexts(s)).toEqual([]);
    await s.screenshot("shell-03-corretor");

    await signOut(s);
    const remembered = await s.execute<{ cpf: string; lembrar: boolean }>(
      `return { cpf: document.querySelector("#login-cpf").value, lembrar: document.querySelector("#login-lembrar").checked };`,
    );
    expect(remembered).toEqual({ cpf: "529.982.247-25", lembrar: true });
    await s.screenshot("shell-04-signed-out");
  });

  it("lets an administrator represent a grader and end it, and starts a Pedagogo on the queue", async () => {
    const s = station!;
    await signIn(s, users.admin.cpf, users.admin.senha);
    await signedIn(s);
    expect(await s.text('[data-testid="botoes-painel"]')).toBe("Abrir distribuição dos corretores");
    await clickButton(s, "Representar");
    await s.waitFor(() => exists(s, '[title="Representar Ana Corretora"]'), 20000, "the representable users");
    const total = await s.text('[data-testid="total-elegivel"]');
    await fill(s, 'input[type="search"]', "corretor");
    expect(await s.text('[data-testid="total-elegivel"]')).toBe(total);
    await s.screenshot("shell-05-picker");
    // a delegation the central service opened under an id of its own is refused; the closing of the id the
    // station chose is answered 404, and the next start goes through without signing out
    await sim.setDelegation({ ownId: true });
    await s.click('[title="Representar Ana Corretora"]');
    const alert = () =>
      s.execute<string>(`return document.querySelector('[role="dialog"] [role="alert"]')?.textContent ?? "";`);
    expect(await s.waitFor(alert, 20000, "the refusal")).toBe("Delegação remota inválida.");
    await s.screenshot("shell-05b-delegation-refused");
    await sim.setDelegation({});
    await s.click('[title="Representar Ana Corretora"]');
    await s.waitFor(() => exists(s, '[data-testid="aviso-representacao"]'), 20000, "the representation banner");
    const closings = (await sim.log()).filter((e) => e.route.endsWith("/encerrar"));
    expect(closings.map((e) => e.status)).toEqual([404]);
    expect(await s.text('[data-testid="aviso-representacao"]')).toContain("MODO DE REPRESENTAÇÃO ATIVO");
    expect(await s.text('[data-testid="pilula-usuario"]')).toContain("Sob Representação");
    expect(await s.text('[data-testid="barra-status-sessao"]')).toContain("Representado por");
    expect(await noticeTexts(s)).toEqual([]);
    await s.screenshot("shell-06-representation");
    await clickButton(s, "Sair da Representação");
    await s.waitFor(async () => !(await exists(s, '[data-testid="aviso-representacao"]')), 20000, "the banner to go");
    expect((await sim.log()).some((e) => e.route.includes("encerrar"))).toBe(true);
    expect(await s.text('[data-testid="pilula-usuario"]')).toContain("Administrador");
    await signOut(s);

    await signIn(s, users.pedagogo.cpf, users.pedagogo.senha);
    await signedIn(s);
    expect(await exists(s, '[data-testid="fila-especial"]')).toBe(true);
    expect(await s.text('[data-testid="botoes-painel"]')).toBe("Abrir distribuição regular");
    await s.screenshot("shell-07-pedagogo");
    await clickButton(s, "Abrir distribuição regular");
    await s.waitFor(() => exists(s, '[data-testid="painel-presencial"]'), 5000, "the grading panel");
    await signOut(s);
  });

  it("with the central service unreachable signs in offline and offers supervision to an administrator", async () => {
    await station!.closeWindow();
    await station!.stop();
    station = null;
    await sim.addRules({ path: "/*", dropConnection: true });
    const s = await open();
    await s.waitFor(
      async () => (await s.text('[data-testid="status-servidor"]')) === "offline",
      30000,
      "health offline",
    );
    await clickButton(s, "Esqueci minha senha");
    await s.waitFor(() => exists(s, '[role="dialog"]'), 5000, "the recovery dialog");
    expect(await s.text('[role="dialog"] [role="alert"]')).toBe(
      "A recuperação de senha requer conexão ativa com o servidor central.",
    );
    expect(
      await s.execute<boolean>(`return document.querySelector('[role="dialog"] button[type="submit"]').disabled;`),
    ).toBe(true);
    await s.screenshot("shell-08-offline-dialog");
    await clickButton(s, "Cancelar [Esc]");

    await signIn(s, users.corretor.cpf, users.corretor.senha);
    await signedIn(s);
    expect(await s.text('[data-testid="barra-status-sessao"]')).toBe("Sessão: 480 min (8h) • Offline Local");
    expect(await s.text('[data-testid="pilula-usuario"]')).toContain("Offline");
    await s.screenshot("shell-09-offline-corretor");
    await signOut(s);

    await signIn(s, users.admin.cpf, users.admin.senha);
    await signedIn(s);
    expect(await exists(s, 'nav[aria-label="Área de trabalho"]')).toBe(true);
    expect(await exists(s, '[data-testid="preferencias-avisos"]')).toBe(true);
    await s.screenshot("shell-10-offline-admin");
    await clickButton(s, "Acompanhamento");
    await s.waitFor(
      async () => (await s.text("main"))?.includes("A central está indisponível para esta sessão."),
      5000,
      "the supervision panel",
    );
    expect(await s.execute<boolean>(`return document.querySelector('[data-testid="area-correcao"]').hidden;`)).toBe(
      true,
    );
    await s.screenshot("shell-11-offline-acompanhamento");
  });
});
