// In-person grading in the real window against the central service
// simulator: Ana signs in, her batch pre-loads, the typed label opens the
// grade grid, grades go in on the keypad and Enter saves; a zero needs the
// supervisor's password (two wrong ones first); the absent position opens the
// release modal and the head of bench releases it; the release record's hash
// is recomputed here from its columns.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { SimScope } from "../tools/central-simulator/control";
import { sqlite, startStation, type Station, stationHome } from "./driver";
import { press as pressKeys } from "./page";

const ENTER = "\uE007";
const NUMPAD = (d: number) => String.fromCharCode(0xe01a + d);
const ANA = { cpf: "52998224725", senha: "corretor123" };

const sim = new SimScope();
const { configHome, folder } = stationHome("presencial", sim.baseUrl());
const db = path.join(folder, "mirtande.sqlite");

let s: Station;
beforeAll(async () => {
  s = await startStation({ configHome });
  await s.setWindowRect({ width: 1280, height: 800 });
  await s.waitFor(() => exists("#login-cpf"), 30000, "the sign-in card");
});
afterAll(async () => {
  await s?.stop();
});

const exists = (selector: string) => s.execute<boolean>("return !!document.querySelector(arguments[0])", selector);
const text = (selector: string) => s.text(selector);

async function fill(selector: string, value: string) {
  await s.execute("const el = document.querySelector(arguments[0]); el.focus(); el.select();", selector);
  await s.type(selector, value);
}

/** Keys pressed one by one, at least 60 ms apart (as slow as a person). */
const press = (...keys: string[]) => pressKeys(s, ...keys);

/**
 * The label typed into its field key by key, then Enter. (A reader's burst
 * is not emulated here: WebDriver's key actions reach the page up to 120 ms
 * apart on a loaded machine; the burst is covered by the screen's jsdom test.)
 */
async function typeLabel(label: string) {
  await s.execute("document.querySelector('#input-codigo-barras').focus()");
  await press(...label, ENTER);
}

async function waitGrid(position: string, options: { observacoes?: boolean } = {}) {
  await s.waitFor(
    async () => (await text('[data-testid="cabecalho-prova"]'))?.includes(`Posição ${position}`),
    30000,
    `the grid of position ${position}`,
  );
  if (options.observacoes) {
    // the exam's observations lock the grid until the key C
    await s.waitFor(() => exists('[data-testid="modal-observacoes-prova"]'), 30000, "the observations");
    await s.screenshot(`presencial-observacoes-${position}`);
    await press("c");
  }
  await s.waitFor(
    async () => (await text('[data-testid="cabecalho-prova"]'))?.includes(`Posição ${position}`),
    30000,
    `the grid of position ${position}`,
  );
  await s
    .waitFor(
      () => s.execute<boolean>("return document.activeElement?.getAttribute('role') === 'radio'"),
      30000,
      "the grid's focus",
    )
    .catch(async (e) => {
      await s.screenshot(`presencial-falha-foco-${position}`);
      console.log(await s.execute("const a = document.activeElement; return a.outerHTML.slice(0, 300)"));
      throw e;
    });
}

async function waitListening() {
  await s.waitFor(
    () => s.execute<boolean>("return document.activeElement?.getAttribute('data-testid') === 'tela-escuta'"),
    30000,
    "the screen listening again",
  );
}

describe("in-person grading in the station window", () => {
  it("reads a label, grades on the keypad, saves; a zero with consent; a release by the head of bench", async () => {
    // the central refuses the sends for now, so the saved evaluations stay pending
    await sim.addRules({ path: "/salvarRespostasCorrecao", status: 503 });
    await fill("#login-cpf", ANA.cpf);
    await fill("#login-senha", ANA.senha + ENTER);
    await s.waitFor(() => exists('[data-testid="painel-presencial"]'), 60000, "the in-person screen");
    // the automatic pre-load runs, then the label field opens
    await s.waitFor(
      () => s.execute<boolean>("const f = document.querySelector('#input-codigo-barras'); return !!f && !f.disabled;"),
      120000,
      "the pre-load to finish",
    );
    await waitListening();
    await s.screenshot("presencial-01-escuta");

    // Position 1: the label, five keypad grades, Enter.
    await typeLabel("011500340110");
    await waitGrid("01");
    expect(await text('[data-testid="cabecalho-disciplina"]')).toBe("Matemática");
    await s.screenshot("presencial-02-grade");
    await press(NUMPAD(4), NUMPAD(8), NUMPAD(2), NUMPAD(0), NUMPAD(6));
    expect(await text('[data-testid="soma-das-notas"]')).toBe("5,0");
    await s.screenshot("presencial-03-notas");
    await press(ENTER);
    await s.waitFor(
      async () => (await text('[data-testid="toast-prova-gravada"]')) === "Prova gravada com sucesso",
      30000,
      "the saved toast",
    );
    await waitListening();
    await s.screenshot("presencial-04-gravada");
    expect(sqlite(db, "SELECT status || '|' || soma_das_notas FROM avaliacoes_locais WHERE num_posicao = 1")).toBe(
      "PENDENTE|5.0",
    );

    // Position 2, read at once: a zero total with the supervisor's consent.
    await typeLabel("011500340210");
    await waitGrid("02", { observacoes: true });
    await s.click('[data-testid="botao-nota-zero"]');
    await s.execute("document.querySelector('[role=radio]').focus()");
    await press(ENTER);
    await s.waitFor(() => exists('[data-testid^="motivo-"]'), 30000, "the zero reasons");
    await s.click('[data-testid^="motivo-"]');
    for (const senha of ["errada1", "errada2"]) {
      await fill('[data-testid="senha-supervisor"]', senha);
      await s.click('[data-testid="botao-validar-senha"]');
      await s.waitFor(async () => !!(await text('[role="alert"]')), 30000, "the refusal");
    }
    await fill('[data-testid="senha-supervisor"]', "supervisor123");
    await s.click('[data-testid="botao-validar-senha"]');
    await s.waitFor(() => exists('[data-testid="anuencia-validada"]'), 30000, "the consent");
    await s.screenshot("presencial-05-anuencia");
    await s.click('[data-testid="botao-confirmar-justificativa"]');
    await waitListening();
    expect(
      sqlite(db, "SELECT soma_das_notas || '|' || supervisor_anuente_id FROM avaliacoes_locais WHERE num_posicao = 2"),
    ).toBe("0.0|usr-102");

    // Position 4 was absent: the release modal; the head of bench releases it.
    await typeLabel("011500340410");
    await s
      .waitFor(() => exists('[data-testid="modal-liberacao-supervisor"]'), 30000, "the release modal")
      .catch(async (e) => {
        await s.screenshot("presencial-falha-liberacao");
        throw e;
      });
    await s.waitFor(
      () => s.execute<boolean>("return document.activeElement?.getAttribute('data-testid') === 'liberacao-senha'"),
      10000,
      "the password field's focus",
    );
    await s.screenshot("presencial-06-liberacao");
    await s.type('[data-testid="liberacao-senha"]', "chefe123");
    await press(ENTER);
    await waitGrid("04");
    await s.screenshot("presencial-07-liberada");

    const [record] = JSON.parse(
      execJson(`SELECT * FROM log_liberacoes_prova WHERE supervisor_id = 'usr-103'`),
    ) as Record<string, unknown>[];
    const canonical = JSON.stringify(
      [
        2,
        record.id,
        record.corretor_id,
        record.supervisor_id,
        record.servidor_url,
        record.disciplina_id,
        record.prova_envelope_id,
        record.num_envelope,
        record.num_posicao,
        record.num_avaliador,
        record.motivo,
        record.criado_em,
        record.codigo_lido,
        record.identificacao_json,
        record.detalhes_json,
        record.id_prova_envelope,
      ].map((v) => (v === undefined ? null : v)),
    );
    expect(createHash("sha256").update(canonical).digest("hex")).toBe(record.hash_sha256);
    expect(record.num_posicao).toBe(4);
  });
});

function execJson(statement: string): string {
  return (
    execFileSync("sqlite3", ["-json", "-cmd", ".timeout 5000", db, statement], { encoding: "utf8" }).trim() || "[]"
  );
}
