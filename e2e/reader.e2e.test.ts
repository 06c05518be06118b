// The barcode reader in the real window: a keyboard-wedge reader types the
// label's twelve digits 10 ms apart and Enter, as real X key events. On the
// in-person screen it opens that exam's grade grid; on the online screen,
// where the exam comes from the queue, the burst is thrown away: no grade is
// chosen, nothing is saved and the grader is told. A window manager gives the
// station's window the keyboard focus, as on a desk.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import path from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import { SimScope } from "../tools/central-simulator/control";
import { sqlite, startStation, type Station, stationHome } from "./driver";

const PAULA = { cpf: "24681357928", senha: "presencial123" };
const OTILIA = { cpf: "35792468109", senha: "online123" };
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

/** Gives the station's window the keyboard, as a click on it would. */
function activateWindow() {
  const window = execFileSync("xdotool", ["search", "--name", "Sistema de Correção Orvane"]).toString().trim();
  execFileSync("xdotool", ["windowactivate", "--sync", window.split("\n")[0]]);
}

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
  activateWindow();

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

const onGrid =
  "const a = document.activeElement; return !!a && a.getAttribute('role') === 'radio' && !!a.closest('[data-testid=\"grade-revisao-suspensa\"]:not([disabled])')";

/** A fresh station with Otília signed in; resolves with its folder once the online grid has the keyboard. */
async function onlineGrid(): Promise<string> {
  await s.stop();
  const online = stationHome("reader-online", sim.baseUrl());
  s = await startStation({ configHome: online.configHome });
  await s.setWindowRect({ width: 1280, height: 800 });
  await s.waitFor(() => exists("#login-cpf"), 30000, "the sign-in card");
  await s.execute("document.querySelector('#login-cpf').focus();");
  await s.type("#login-cpf", OTILIA.cpf);
  await s.type("#login-senha", OTILIA.senha + "\uE007");
  // the pre-load fills the queue; the grid takes the keyboard once the exam's page shows
  await s.waitFor(() => exists('[data-testid="tela-correcao-online"]'), 120000, "the online screen");
  await s.waitFor(() => s.execute<boolean>(onGrid), 120000, "the focus on the unlocked grid");
  return online.folder;
}

it("throws a scan on the online screen away: no grade chosen, nothing saved, a notice", async () => {
  // A stalled emulator (a gap over 50 ms between two keys on a busy machine) types
  // no reader's burst; the next pass scans again on a fresh station.
  let folder = "";
  let gaps: number[] = [];
  for (let pass = 0; pass < 3 && (pass === 0 || Math.max(...gaps) > 50); pass++) {
    folder = await onlineGrid();
    expect(await s.text('[data-testid="cabecalho-prova-online"]')).toBe("Prova 700101 · Avaliador 1");
    activateWindow();
    // when each key was typed, as the page hears it: late on a busy page, but in order
    await s.execute(
      "window.__teclas = []; window.addEventListener('keydown', (e) => window.__teclas.push([e.key, e.timeStamp]), true);",
    );
    execFileSync("xdotool", ["key", "--delay", "10", ..."011500350310".split(""), "Return"]);
    const heard = await s.waitFor(
      () =>
        s.execute<[string, number][] | null>(
          "return window.__teclas.some(([k]) => k === 'Enter') ? window.__teclas : null",
        ),
      30000,
      "the page to hear the burst's Enter",
    );
    gaps = heard.slice(1).map(([, t], i) => Math.round(t - heard[i][1]));
  }
  expect(Math.max(...gaps), `the emulator stalled in every pass (gaps in ms: ${gaps.join(", ")})`).toBeLessThanOrEqual(
    50,
  );
  await s.waitFor(() => exists('[data-testid="aviso-leitura-descartada"]'), 10000, "the notice");
  await s.screenshot("reader-online-ignored");
  expect(await s.text('[data-testid="aviso-leitura-descartada"]')).toBe(
    "Leitura do código de barras ignorada: na correção online a prova vem da lista, não do leitor. Nenhuma nota foi alterada.",
  );
  const checked = 'return document.querySelectorAll(\'[role="radio"][aria-checked="true"]\').length';
  expect(await s.execute<number>(checked)).toBe(0);
  expect(await s.text('[data-testid="soma-das-notas"]')).toBe("0,0");
  expect(await s.text('[data-testid="cabecalho-prova-online"]')).toBe("Prova 700101 · Avaliador 1");
  expect(await s.execute<boolean>(onGrid)).toBe(true);
  // nothing reached the station's database, then or a little later
  await new Promise((r) => setTimeout(r, 1000));
  expect(sqlite(path.join(folder, "mirtande.sqlite"), "SELECT COUNT(*) FROM avaliacoes_locais")).toBe("0");
  expect(await s.execute<number>(checked)).toBe(0);
}, 600000);
