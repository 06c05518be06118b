// A grader saves on a station whose disk is full: the window tells her in
// plain words that the evaluation was not saved, the typed grades stay on the
// grid, and the same Enter after space is freed saves and moves on. The
// storage folder is a small tmpfs of the test's own (mounting needs root).
import { execFileSync } from "node:child_process";
import { closeSync, mkdirSync, mkdtempSync, openSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, expect, it } from "vitest";
import { SimScope } from "../tools/central-simulator/control";
import { sqlite, startStation, type Station } from "./driver";

const ENTER = "\uE007";
const OTILIA = { cpf: "35792468109", senha: "online123" };
const REFUSAL = "Avaliação não gravada: o disco da estação está cheio. Libere espaço e grave novamente.";

const sim = new SimScope();
const configHome = mkdtempSync(path.join(tmpdir(), "mx-e2e-disco-"));
const folder = path.join(configHome, "br.org.orvane.mirtande");
mkdirSync(folder);
const mounted = (() => {
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=64m", "tmpfs", folder], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();
if (mounted) writeFileSync(path.join(folder, "mirtande.conf"), `baseUrlServidor=${sim.baseUrl()}\n`);
const db = path.join(folder, "mirtande.sqlite");
const filler = path.join(folder, "enchimento");

let s: Station | undefined;
afterAll(async () => {
  await s?.stop();
  if (mounted) execFileSync("umount", ["-l", folder]);
});

/** Writes a filler file until the disk refuses another byte. */
function fillDisk() {
  const fd = openSync(filler, "w");
  try {
    for (const size of [1 << 20, 1 << 12, 1]) {
      const chunk = Buffer.alloc(size, 0x66);
      try {
        while (writeSync(fd, chunk) === size);
      } catch (error) {
        expect((error as NodeJS.ErrnoException).code).toBe("ENOSPC");
      }
    }
  } finally {
    closeSync(fd);
  }
}

const exists = (selector: string) => s!.execute<boolean>("return !!document.querySelector(arguments[0])", selector);
const header = () => s!.text('[data-testid="cabecalho-prova-online"]');
const chosen = () =>
  s!.execute<number>(
    `return document.querySelectorAll('[data-testid="grade-revisao-suspensa"] [role="radio"][aria-checked="true"]').length;`,
  );
const notices = () =>
  s!.execute<string[]>(
    `return [...document.querySelectorAll('[aria-label="Notificações"] .notificacao p')].map((n) => n.textContent);`,
  );
const focusOnGrid = () =>
  s!.waitFor(
    () =>
      s!.execute<boolean>(
        `const radio = document.querySelector('[data-testid="grade-revisao-suspensa"] [role="radio"][tabindex="0"]')
           || document.querySelector('[data-testid="grade-revisao-suspensa"] [role="radio"]');
         if (!radio || radio.closest('[inert]')) return false;
         radio.focus();
         return document.activeElement === radio;`,
      ),
    60_000,
    "the focus on the grid",
  );
const keys = (text: string) =>
  s!.actions([
    {
      type: "key",
      id: "teclado",
      actions: [...text].flatMap((k) => [
        { type: "keyDown", value: k },
        { type: "keyUp", value: k },
      ]),
    },
  ]);

it.skipIf(!mounted)(
  "refuses the save in plain words, keeps the typed grades, saves once space is freed",
  async () => {
    s = await startStation({ configHome });
    await s.setWindowRect({ width: 1280, height: 800 });
    await s.waitFor(() => exists("#login-cpf"), 30_000, "the sign-in card");
    await s.execute("document.querySelector('#login-cpf').focus();");
    await s.type("#login-cpf", OTILIA.cpf);
    await s.type("#login-senha", OTILIA.senha + ENTER);
    await s.waitFor(async () => (await header()) === "Prova 700101 · Avaliador 1", 120_000, "the first exam");
    await s.waitFor(
      () =>
        s!.execute<boolean>(
          'return document.querySelectorAll(\'[data-testid="seletor-prova"] option[value]:not([value=""])\').length === 3',
        ),
      120_000,
      "three exams in the queue",
    );
    await focusOnGrid();

    fillDisk();
    await keys("2222");
    await s.waitFor(async () => (await s!.text('[data-testid="soma-das-notas"]')) === "4,0", 10_000, "the typed total");
    await keys(ENTER);
    await s.waitFor(async () => (await notices()).includes(REFUSAL), 30_000, "the full-disk notice");
    expect(await header()).toBe("Prova 700101 · Avaliador 1");
    expect(await chosen()).toBe(4);
    expect(await s.text('[data-testid="soma-das-notas"]')).toBe("4,0");
    expect(sqlite(db, "SELECT COUNT(*) FROM avaliacoes_locais")).toBe("0");
    await s.screenshot("disco-cheio-recusa");

    rmSync(filler);
    await focusOnGrid();
    await keys(ENTER);
    await s.waitFor(async () => (await header()) === "Prova 700102 · Avaliador 1", 30_000, "the next exam");
    expect(sqlite(db, "SELECT COUNT(*) || ':' || notas_json FROM avaliacoes_locais")).toBe(
      '1:{"1":1,"2":1,"3":1,"4":1}',
    );
    expect(sqlite(db, "PRAGMA integrity_check")).toBe("ok");
  },
  300_000,
);
