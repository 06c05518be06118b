// The emergency tools in the real window, against the central service
// simulator: the sample administrator opens the technical diagnostics through
// the access dialog, exports the station from "LiveUSB" into a new folder (the
// file, its receipt and `sha256sum` checked), then, signed out, the purge of
// the sign-in drawer is refused while an evaluation is unsent and succeeds
// once it is synchronised. Each step leaves a screenshot in e2e/output/.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { SimScope } from "../tools/central-simulator/control";
import { sqlite, startStation, type Station, stationHome } from "./driver";
import { clickButton, exists, fill } from "./page";

const ENTER = "\uE007";
const ADMIN = { cpf: "84629013598", senha: "admin123" };

const sim = new SimScope();
const { configHome, folder } = stationHome("emerg", sim.baseUrl());
const dbFile = path.join(folder, "mirtande.sqlite");

let station: Station | null = null;
afterAll(async () => {
  await station?.stop();
});

async function purgeReport(s: Station, previous: string | null): Promise<string> {
  await s.click('[data-testid="btn-purge-local-data"]');
  return s.waitFor(
    async () => {
      const text = await s.text('[data-testid="relatorio-purge"]');
      const idle = await s.execute<boolean>(
        `return !document.querySelector('[data-testid="btn-purge-local-data"]').disabled`,
      );
      return idle && text && text !== previous ? text : null;
    },
    60000,
    "the purge report",
  );
}

describe("emergency export and station tools", () => {
  it("opens the diagnostics through the access dialog and exports from LiveUSB", async () => {
    const s = await startStation({ configHome });
    station = s;
    await s.setWindowRect({ width: 1280, height: 800 });
    await s.waitFor(() => exists(s, "#login-cpf"), 30000, "the sign-in card");
    await s.waitFor(async () => (await s.text('[data-testid="status-servidor"]')) === "online", 20000, "health online");
    await fill(s, "#login-cpf", ADMIN.cpf);
    await fill(s, "#login-senha", ADMIN.senha + ENTER);
    await s.waitFor(() => exists(s, '[data-testid="pilula-usuario"]'), 60000, "the signed-in pill");

    // The footer opens the access dialog, pre-filled for an administrator.
    await s.click('[data-testid="btn-diagnostico-rodape"]');
    await s.waitFor(() => exists(s, '[data-testid="modal-senha-diagnostico"]'), 10000, "the access dialog");
    expect(
      await s.execute<string>(`return document.querySelector('[data-testid="input-cpf-diagnostico"]').value`),
    ).toBe("846.290.135-98");
    await fill(s, '[data-testid="input-senha-diagnostico"]', "errada" + ENTER);
    const refusal = await s.waitFor(() => s.text('[data-testid="erro-senha-diagnostico"]'), 30000, "the refusal");
    expect(refusal).toBe("Credenciais inválidas ou acesso não permitido.");
    await s.screenshot("emergency-01-access-refused");
    await fill(s, '[data-testid="input-senha-diagnostico"]', ADMIN.senha + ENTER);
    const banner = await s.waitFor(() => s.text('[data-testid="banner-tecnico-autenticado"]'), 30000, "the banner");
    expect(banner).toMatch(/^Usuário: \S/);
    expect(await exists(s, '[data-testid="modal-senha-diagnostico"]')).toBe(false);
    expect(await s.text('[data-testid="btn-diagnostico-rodape"]')).toBe("Ocultar Diagnóstico Técnico");
    await s.execute(`document.querySelector('[data-testid="cartao-purge"]').scrollIntoView();`);
    await s.screenshot("emergency-02-drawer-technician");
    await s.click('[data-testid="btn-diagnostico-rodape"]');

    // The export dialog from the header button, into a new folder.
    const target = mkdtempSync(path.join(tmpdir(), "mx-e2e-pendrive-"));
    await s.click('button[title="Recuperação de Desastre e Exportação SQLite (Ctrl+Shift+E)"]');
    await s.waitFor(() => exists(s, '[data-testid="input-destino-exportacao"]'), 10000, "the export dialog");
    expect(await s.text('[role="dialog"] h2')).toBe("Exportação de emergência");
    await fill(s, '[data-testid="input-destino-exportacao"]', path.join(target, "mirtande-emergencia.sqlite"));
    await fill(s, '[data-testid="input-cpf-exportacao"]', ADMIN.cpf);
    await s.screenshot("emergency-03-export-dialog");
    await fill(s, '[data-testid="input-senha-exportacao"]', ADMIN.senha + ENTER);
    const outcome = await s.waitFor(
      async () =>
        (await s.text('[data-testid="resultado-exportacao"]')) ?? (await s.text('[data-testid="erro-exportacao"]')),
      120000,
      "the export outcome",
    );
    expect(outcome).toContain("Base SQLite Exportada com Sucesso!");
    // the password is emptied after the attempt; the CPF stays
    expect(
      await s.execute<string[]>(
        `return ["cpf", "senha"].map((k) => document.querySelector('[data-testid="input-' + k + '-exportacao"]').value)`,
      ),
    ).toEqual([ADMIN.cpf, ""]);
    await s.screenshot("emergency-04-export-done");

    const files = readdirSync(target).sort();
    expect(files).toHaveLength(2);
    const output = path.join(
      target,
      files.find((f) => f.endsWith(".sqlite"))!,
    );
    const receiptFile = path.join(
      target,
      files.find((f) => f.endsWith(".receipt.json"))!,
    );
    expect(path.basename(output)).toMatch(/^mirtande-emergencia-/);
    expect(statSync(output).mode & 0o777).toBe(0o600);
    const receipt = JSON.parse(readFileSync(receiptFile, "utf8"));
    expect(receipt).toMatchObject({
      success: true,
      destinationPath: output,
      integrityCheck: { ok: true, status: "OK" },
    });
    const digest = execFileSync("sha256sum", [output], { encoding: "utf8" }).split(" ")[0];
    expect(receipt.sha256).toBe(digest);
    expect(outcome).toContain(`SHA-256: ${digest}`);
    expect(outcome).toContain(`Destino: ${output}`);
    expect(outcome).toContain(`Outros registros no destino: ${receipt.stats.totalRegistros}`);
    expect(outcome).toContain(`Avaliações Locais no Destino: ${receipt.avaliacoesLocais}`);
    expect(outcome).toContain(receipt.message);
    expect(sqlite(output, "SELECT count(*) FROM usuarios WHERE senha_hash LIKE '$2%'")).toBe("0");

    // Closing keeps the destination and forgets the CPF.
    await clickButton(s, "Cancelar");
    await s.execute(
      `window.dispatchEvent(new KeyboardEvent("keydown", { key: "E", ctrlKey: true, shiftKey: true, bubbles: true }))`,
    );
    await s.waitFor(() => exists(s, '[data-testid="input-destino-exportacao"]'), 10000, "the dialog again");
    expect(
      await s.execute<string[]>(
        `return ["destino", "cpf"].map((k) => document.querySelector('[data-testid="input-' + k + '-exportacao"]').value)`,
      ),
    ).toEqual([path.join(target, "mirtande-emergencia.sqlite"), ""]);
    expect(await exists(s, '[data-testid="resultado-exportacao"]')).toBe(false);
    await clickButton(s, "Cancelar");
  });

  it("refuses the purge from the sign-in drawer while an evaluation is unsent, then sanitises the station", async () => {
    const s = station!;
    // what must not survive the purge anywhere in the database file or its log
    const token = sqlite(dbFile, "SELECT token FROM sessao_usuario LIMIT 1");
    const hash = sqlite(dbFile, `SELECT senha_hash FROM usuarios WHERE cpf = '${ADMIN.cpf}'`);
    expect(token.length).toBeGreaterThan(20);
    expect(hash.length).toBeGreaterThan(20);
    await clickButton(s, "Sair");
    await s.waitFor(() => exists(s, "#login-cpf"), 20000, "the sign-in card again");
    sqlite(
      dbFile,
      `INSERT OR IGNORE INTO disciplinas (id, codigo, nome, total_questoes) VALUES ('d-e2e', 'DE', 'Teste', 3);
       INSERT INTO avaliacoes_locais (id, disciplina_id, corretor_id, notas_json, soma_das_notas, status, criado_em,
         num_avaliador, servidor_url, cod_evento, cod_disciplina, id_prova_envelope)
       VALUES ('av-e2e', 'd-e2e', (SELECT id FROM usuarios LIMIT 1), '{}', 1, 'PENDENTE', '2026-12-14T00:00:00.000Z',
         1, 'https://a', 'EV', 'CD', 'exam-e2e');`,
    );
    await s.click('[data-testid="toggle-diagnostic-drawer"]');
    await s.waitFor(() => exists(s, '[data-testid="btn-purge-local-data"]'), 10000, "the drawer");
    // the drawer counts the rows as they are when it opens
    const total = sqlite(
      dbFile,
      `SELECT (SELECT count(*) FROM usuarios) + (SELECT count(*) FROM sessao_usuario) + (SELECT count(*) FROM disciplinas)
         + (SELECT count(*) FROM estruturas_questoes) + (SELECT count(*) FROM justificativas_zero)
         + (SELECT count(*) FROM configuracoes_locais) + (SELECT count(*) FROM log_representacoes)`,
    );
    expect(Number(total)).toBeGreaterThan(0);
    expect(
      await s.waitFor(
        async () => {
          const pill = await s.text('[data-testid="pilula-sqlite"]');
          return pill === `SQLite: Conectado (${total} reg)` ? pill : null;
        },
        10000,
        "the row count",
      ),
    ).toBeTruthy();

    const refused = await purgeReport(s, null);
    expect(refused).toContain(
      "Desmobilização recusada: 1 avaliação(ões) ainda não sincronizada(s) com a central. Nenhum dado foi apagado.",
    );
    expect(refused).toContain("Status da estação: Parcial");
    expect(refused).not.toContain("Sanitização concluída");
    expect(sqlite(dbFile, "SELECT count(*) FROM usuarios")).not.toBe("0");
    await s.execute(`document.querySelector('[data-testid="relatorio-purge"]').scrollIntoView();`);
    await s.screenshot("emergency-05-purge-refused");

    const onDisk = (secret: string) =>
      [dbFile, `${dbFile}-wal`].filter((f) => existsSync(f) && readFileSync(f).includes(Buffer.from(secret)));
    expect(onDisk(hash)).not.toEqual([]);
    sqlite(dbFile, "UPDATE avaliacoes_locais SET status = 'SINCRONIZADO'");
    const done = await purgeReport(s, refused);
    expect(done).toContain("✓ Sanitização concluída com sucesso (");
    expect(done).toContain("Status da estação: 0 dados confidenciais remanescentes (Sanitizada)");
    expect(done).toContain("Itens limpos: Usuário: ");
    await s.execute(`document.querySelector('[data-testid="relatorio-purge"]').scrollIntoView();`);
    await s.screenshot("emergency-06-purge-done");
    for (const table of ["usuarios", "sessao_usuario", "avaliacoes_locais", "configuracoes_locais"]) {
      expect(sqlite(dbFile, `SELECT count(*) FROM ${table}`), table).toBe("0");
    }
    expect(sqlite(dbFile, "SELECT count(*) FROM _migrations")).not.toBe("0");
    expect(existsSync(dbFile)).toBe(true);
    expect(onDisk(hash)).toEqual([]);
    expect(onDisk(token)).toEqual([]);
  });
});
