// The barcode reader in the real window: a keyboard-wedge reader types the
// label's twelve digits 10 ms apart and Enter, as real X key events, and the
// in-person screen opens that exam's grade grid. A window manager gives the
// station's window the keyboard focus, as on a desk.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { afterAll, beforeAll, expect, it } from "vitest";
import { SimScope } from "../tools/central-simulator/control";
import { startStation, type Station, stationHome } from "./driver";

const PAULA = { cpf: "24681357928", senha: "presencial123" };
const sim = new SimScope();
const { configHome } = stationHome("reader", sim.baseUrl());

let s: Station;
let windowManager: ChildProcess;
beforeAll(async () => {
  windowManager = spawn("openbox", [], { stdio: "ignore" });
  s = await startStation({ configHome });
  await s.setWindowRect({ width: 1280, height: 800 });
  await s.waitFor(() => exists("#login-cpf"), 30000, "the sign-in card");
});
afterAll(async () => {
  await s?.stop();
  windowManager?.kill();
});

const exists = (selector: string) => s.execute<boolean>("return !!document.querySelector(arguments[0])", selector);

it("opens the grade grid of the exam whose label the reader types", async () => {
  await s.execute("document.querySelector('#login-cpf').focus();");
  await s.type("#login-cpf", PAULA.cpf);
  await s.type("#login-senha", PAULA.senha + "\uE007");
  await s.waitFor(() => exists('[data-testid="painel-presencial"]'), 60000, "the in-person screen");
  // the batch pre-load runs first; the reader listens once the label field opens
  await s.waitFor(
    () => s.execute<boolean>("const f = document.querySelector('#input-codigo-barras'); return !!f && !f.disabled;"),
    60000,
    "the label field",
  );
  const window = execFileSync("xdotool", ["search", "--name", "Sistema de Correção Orvane"]).toString().trim();
  execFileSync("xdotool", ["windowactivate", "--sync", window.split("\n")[0]]);

  // A stalled emulator (a gap over 50 ms on a busy machine) ends its burst, as it
  // would a real reader's; the next pass reads again from the listening screen.
  let opened = false;
  for (let pass = 0; pass < 3 && !opened; pass++) {
    await s.execute("document.querySelector('[data-testid=\"tela-escuta\"]')?.focus();");
    execFileSync("xdotool", ["key", "--delay", "10", ..."011500350310".split(""), "Return"]);
    opened = await s
      .waitFor(async () => (await s.text('[data-testid="cabecalho-prova"]'))?.includes("Posição 03"), 10000, "the grid")
      .then(() => true)
      .catch(() => false);
  }
  // what the page showed instead, for a failure's message
  const shown = opened
    ? ""
    : await s.execute<string>(
        "return `focus: ${document.activeElement?.id || document.activeElement?.tagName}; text: ${document.body.innerText.replace(/\\s+/g, ' ').slice(0, 300)}`",
      );
  expect(opened, `the grid did not open after three bursts (${shown})`).toBe(true);
  await s.screenshot("reader-grid");
});
