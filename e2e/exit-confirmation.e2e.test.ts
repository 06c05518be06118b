// Signing out with grades typed and not saved: the window asks "Há dados não
// gravados. Deseja descartá-los e sair?" in a dialog of the station (its name
// as title, "Cancelar" and "OK", the refusal as default). The dialog is
// answered with real X key events, as a grader would: Enter keeps the typed
// grades, OK signs out. A window manager gives the dialog the keyboard.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import { SimScope } from "../tools/central-simulator/control";
import { startStation, type Station, stationHome } from "./driver";

const ENTER = "\uE007";
const OTILIA = { cpf: "35792468109", senha: "online123" };
const TITLE = "Sistema de Correção Orvane";
const QUESTION = "Há dados não gravados. Deseja descartá-los e sair?";
const OUTPUT_DIR = path.resolve(__dirname, "output");

const sim = new SimScope();
const { configHome } = stationHome("saida", sim.baseUrl());

let s: Station;
let windowManager: ChildProcess;
beforeAll(async () => {
  windowManager = spawn("openbox", [], { stdio: "ignore" });
  s = await startStation({ configHome });
  await s.setWindowRect({ width: 1280, height: 800 });
});
afterAll(async () => {
  await s?.stop();
  windowManager?.kill();
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const exists = (selector: string) => s.execute<boolean>("return !!document.querySelector(arguments[0])", selector);

/** The visible X windows titled with the station's name. */
function titledWindows(): string[] {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${TITLE}$`])
      .toString()
      .trim()
      .split("\n")
      .filter(Boolean);
  } catch {
    return [];
  }
}

/** Presses "Sair" and waits for the dialog window that it opens; no driver call is made while it is open. */
async function signOutAsking(): Promise<string> {
  const before = titledWindows();
  const asked = s.output().split("diálogo da página:").length;
  // The click runs after the script returns: the page then waits in the dialog.
  await s.execute(
    `const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Sair");
     setTimeout(() => b.click(), 0);`,
  );
  for (let i = 0; i < 100; i++) {
    const dialog = titledWindows().find((w) => !before.includes(w));
    if (dialog && s.output().split("diálogo da página:").length > asked) {
      execFileSync("xdotool", ["windowactivate", "--sync", dialog]);
      return dialog;
    }
    await sleep(100);
  }
  throw new Error(`no dialog appeared; output: ${s.output().slice(-500)}`);
}

/** Waits until the dialog window is gone and the page has the answer. */
async function answered(dialog: string, button: string) {
  for (let i = 0; i < 100 && titledWindows().includes(dialog); i++) await sleep(100);
  expect(titledWindows()).not.toContain(dialog);
  for (let i = 0; i < 50 && !s.output().includes(`respondido: ${button}`); i++) await sleep(100);
  expect(s.output()).toContain(`diálogo da página respondido: ${button}`);
}

const typedGrades = () =>
  s.execute<string[]>(
    `return [...document.querySelectorAll('[data-testid="grade-revisao-suspensa"] [role="radio"][aria-checked="true"]')]
       .map((b) => b.textContent.trim());`,
  );

it("asks before signing out with typed grades: a refusal keeps them, OK signs out", async () => {
  await s.waitFor(() => exists("#login-cpf"), 30_000, "the sign-in card");
  await s.execute("const el = document.querySelector('#login-cpf'); el.focus();");
  await s.type("#login-cpf", OTILIA.cpf);
  await s.type("#login-senha", OTILIA.senha + ENTER);
  await s.waitFor(() => exists('[data-testid="tela-correcao-online"]'), 120_000, "the online screen");
  await s.waitFor(
    () =>
      s.execute<boolean>(
        "const a = document.activeElement; return !!a && a.getAttribute('role') === 'radio' && !!a.closest('[data-testid=\"grade-revisao-suspensa\"]')",
      ),
    120_000,
    "the focus on the unlocked grid",
  );
  await s.actions([
    {
      type: "key",
      id: "teclado",
      actions: ["2", "2"].flatMap((k) => [
        { type: "keyDown", value: k },
        { type: "keyUp", value: k },
      ]),
    },
  ]);
  await s.waitFor(async () => (await s.text('[data-testid="soma-das-notas"]')) === "2,0", 10_000, "the typed total");
  const typed = await typedGrades();
  expect(typed).toHaveLength(2);

  // The question, in the station's own dialog; Enter answers its default, the refusal.
  const first = await signOutAsking();
  expect(execFileSync("xdotool", ["getwindowname", first]).toString().trim()).toBe(TITLE);
  expect(s.output()).toContain(`diálogo da página: ${TITLE} | ${QUESTION} | Cancelar, OK`);
  mkdirSync(OUTPUT_DIR, { recursive: true });
  const shot = path.join(OUTPUT_DIR, "saida-confirmacao-dialogo.png");
  rmSync(shot, { force: true });
  execFileSync("scrot", [shot]);
  execFileSync("xdotool", ["key", "Return"]);
  await answered(first, "Cancelar");
  expect(await exists('[data-testid="pilula-usuario"]')).toBe(true);
  expect(await typedGrades()).toEqual(typed);
  expect(await s.text('[data-testid="soma-das-notas"]')).toBe("2,0");
  await s.screenshot("saida-confirmacao-recusada");

  // OK is the other button: Tab reaches it, Enter presses it, and the session ends.
  const second = await signOutAsking();
  execFileSync("xdotool", ["key", "Tab", "Return"]);
  await answered(second, "OK");
  await s.waitFor(() => exists("#login-cpf"), 20_000, "the sign-in card after signing out");
  await s.screenshot("saida-confirmacao-aceita");
}, 300_000);
