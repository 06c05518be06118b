// Sending saved evaluations in the real window against the central service
// simulator: usr-101 saves evaluations through the test build's page handle
// and watches the header's indicator and the audit dialog through a receipt,
// a broken receipt (blocked until the next sign-in, which sends the same key
// again), a station killed while the central holds its recorded reply, and a
// 503 with Retry-After. Each step leaves a screenshot in e2e/output/.
import { readFileSync, readdirSync, readlinkSync, realpathSync } from "node:fs";
import path from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { SimScope } from "../tools/central-simulator/control";
import type { Rule } from "../tools/central-simulator/server";
import { sqlite, startStation, stationBinary, type Station, stationHome } from "./driver";
import { exists, fill } from "./page";

const ENTER = "\uE007";
const ANA = { id: "usr-101", cpf: "52998224725", senha: "corretor123" };
const INDICATOR = '[data-testid="sync-status-indicator"]';
const DIALOG = '[aria-label="Auditoria de sincronização"]';
const ALL_SENT = "Sincronização: Todas as avaliações enviadas";
const CONTRACT_TEXT =
  "A central respondeu sem recibo de sincronização válido. Sincronização pausada para evitar duplicidade.";
const RELOGIN_ADVICE =
  "Após a restauração da central, faça um novo login online para retomar os envios com os mesmos identificadores.";

const sim = new SimScope();
const { configHome, folder } = stationHome("sync", sim.baseUrl());
const db = path.join(folder, "mirtande.sqlite");

let station: Station | null = null;
afterAll(async () => {
  await station?.stop();
});

const sendRoute = (rule: Partial<Rule>): Rule => ({ method: "POST", path: "/salvarRespostasCorrecao", ...rule });

const indicatorLabel = (s: Station) =>
  s.execute<string | null>(
    "const el = document.querySelector(arguments[0]); return el ? el.getAttribute('aria-label') : null;",
    INDICATOR,
  );

async function signIn(s: Station) {
  await s.waitFor(() => exists(s, "#login-cpf"), 30_000, "the sign-in card");
  await fill(s, "#login-cpf", ANA.cpf);
  await fill(s, "#login-senha", ANA.senha + ENTER);
  await s.waitFor(() => exists(s, INDICATOR), 30_000, "the synchronisation indicator");
}

/** Calls a function of the page handle by its path; resolves its value or throws its failure text. */
async function pageCall<T>(s: Station, fn: string, ...args: unknown[]): Promise<T> {
  const answer = await s.executeAsync<{ ok: boolean; value?: T; error?: string }>(
    `const done = arguments[arguments.length - 1];
     const [fnPath, args] = [arguments[0], arguments[1]];
     const parts = fnPath.split(".");
     let owner = window.__MIRTANDEX_TEST__;
     for (const p of parts.slice(0, -1)) owner = owner[p];
     Promise.resolve()
       .then(() => owner[parts[parts.length - 1]](...args))
       .then((value) => done({ ok: true, value: value ?? null }), (e) => done({ ok: false, error: String(e && e.message || e) }));`,
    fn,
    args,
  );
  if (!answer.ok) throw new Error(`${fn}: ${answer.error}`);
  return answer.value as T;
}

/** Saves full marks for the next exam of the batch; the batch is pre-loaded on the first call. */
async function save(s: Station): Promise<string> {
  return s.waitFor(
    async () => {
      try {
        return await pageCall<string>(s, "grading.gravarProximaPendente", ANA.id);
      } catch {
        await pageCall(s, "grading.preCarregar", sim.baseUrl()).catch(() => undefined);
        return null;
      }
    },
    60_000,
    "an evaluation saved",
  );
}

async function openDialog(s: Station) {
  await s.click(INDICATOR);
  await s.waitFor(() => exists(s, DIALOG), 10_000, "the audit dialog");
}

async function closeDialog(s: Station) {
  await s.click('[data-testid="btn-fechar-sync-modal"]');
  await s.waitFor(async () => !(await exists(s, DIALOG)), 10_000, "the dialog to close");
}

const dialogText = (s: Station) => s.execute<string>("return document.querySelector(arguments[0]).innerText", DIALOG);

const records = async (key: string) =>
  ((await sim.state()).evaluations as { key: string; count: number; recibo: Record<string, unknown> }[]).filter(
    (r) => r.key === key,
  );

const postsOf = async (key: string) =>
  (await sim.log()).filter((e) => e.route === "/salvarRespostasCorrecao" && e.headers["x-idempotency-key"] === key);

/** The pid of this test's station process: the station executable running with this test's configuration folder. */
function stationPid(): number | null {
  const binary = realpathSync(stationBinary());
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== binary) continue;
      const env = readFileSync(`/proc/${entry}/environ`, "utf8").split("\0");
      if (env.includes(`XDG_CONFIG_HOME=${configHome}`)) return Number(entry);
    } catch {
      // a process that ended or is not ours to read
    }
  }
  return null;
}

describe("synchronisation in the station window", () => {
  it(
    "sends, blocks on a broken receipt, survives a kill while the reply is held, and waits on a 503",
    { timeout: 900_000 },
    async () => {
      await sim.syntheticBatch({ usuarioId: ANA.id, modalidade: "presencial", envelopes: 1, porEnvelope: 6 });
      let s = await startStation({ configHome });
      station = s;
      await s.setWindowRect({ width: 1280, height: 800 });
      await signIn(s);

      // a saved evaluation is pending, then sent with its receipt (the send held 4 s so the pending state shows)
      await sim.addRules(sendRoute({ delayMs: 4_000, times: 1 }));
      const first = await save(s);
      await s.waitFor(
        async () => (await indicatorLabel(s))?.includes("Sincronização: 1 avaliação pendente de envio"),
        20_000,
        "one pending",
      );
      expect((await s.text(INDICATOR))?.trim()).toMatch(/^⟳ 1/);
      await s.screenshot("sync-01-pendente");
      await s.waitFor(async () => (await indicatorLabel(s)) === ALL_SENT, 90_000, "everything sent");
      expect((await s.text(INDICATOR))?.trim()).toBe("✓");
      await s.screenshot("sync-02-enviada");
      await openDialog(s);
      await s.waitFor(async () => (await dialogText(s)).includes("Recibo: "), 10_000, "the receipt");
      const [firstRecord] = await records(first);
      expect(await dialogText(s)).toContain(`Recibo: ${JSON.stringify(firstRecord.recibo)}`);
      expect(await s.execute<string>("return document.activeElement.dataset.testid")).toBe("btn-fechar-sync-modal");
      await s.screenshot("sync-03-recibo");
      await closeDialog(s);

      // a recorded send answered without a receipt blocks the session
      await sim.addRules(sendRoute({ afterRecord: { receipt: "missing" }, times: 1 }));
      const second = await save(s);
      await s.waitFor(async () => (await s.text(INDICATOR))?.includes("Bloqueado"), 90_000, "the block");
      expect(await indicatorLabel(s)).toContain(`Sincronização bloqueada: ${CONTRACT_TEXT}`);
      await openDialog(s);
      const blocked = await dialogText(s);
      expect(blocked).toContain(CONTRACT_TEXT);
      expect(blocked).toContain(RELOGIN_ADVICE);
      await s.screenshot("sync-04-bloqueado");
      await closeDialog(s);

      // signing in again sends the same key and bytes: one record, the first receipt
      // out through the header's button, as the grader does (the shell hears of it at once)
      await s.execute(
        `const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Sair"); b.click();`,
      );
      await signIn(s);
      await s.waitFor(async () => (await indicatorLabel(s)) === ALL_SENT, 90_000, "the blocked one sent");
      const secondPosts = await postsOf(second);
      expect(secondPosts).toHaveLength(2);
      expect(secondPosts[1].body).toBe(secondPosts[0].body);
      const secondRecords = await records(second);
      expect(secondRecords.map((r) => r.count)).toEqual([2]);
      expect(JSON.parse(sqlite(db, `SELECT recibo_json FROM avaliacoes_locais WHERE id = '${second}'`))).toEqual(
        secondRecords[0].recibo,
      );
      await s.screenshot("sync-05-novo-login");

      // the station is killed while the central holds the reply of a recorded send
      await sim.addRules(sendRoute({ afterRecord: { delayMs: 120_000 }, times: 1 }));
      const third = await save(s);
      await s.waitFor(async () => (await records(third)).length === 1, 90_000, "the third recorded");
      const pid = stationPid();
      expect(pid).not.toBeNull();
      process.kill(pid!, "SIGKILL");
      await s.stop();
      station = null;
      expect(sqlite(db, `SELECT status FROM avaliacoes_locais WHERE id = '${third}'`)).toBe("PENDENTE");

      s = await startStation({ configHome });
      station = s;
      await s.setWindowRect({ width: 1280, height: 800 });
      await signIn(s);
      await s.waitFor(async () => (await indicatorLabel(s)) === ALL_SENT, 90_000, "the third sent after the restart");
      const [thirdRecord] = await records(third);
      expect(thirdRecord.count).toBe(2);
      expect(sqlite(db, `SELECT status FROM avaliacoes_locais WHERE id = '${third}'`)).toBe("SINCRONIZADO");
      expect(JSON.parse(sqlite(db, `SELECT recibo_json FROM avaliacoes_locais WHERE id = '${third}'`))).toEqual(
        thirdRecord.recibo,
      );
      await openDialog(s);
      expect(await dialogText(s)).toContain(`Recibo: ${JSON.stringify(thirdRecord.recibo)}`);
      await s.screenshot("sync-06-apos-reinicio");
      await closeDialog(s);

      // 503 with Retry-After: 120 — the grades stay here, the dialog says when, the button waits
      await sim.addRules(sendRoute({ status: 503, headers: { "Retry-After": "120" }, times: 1 }));
      await save(s);
      await s.waitFor(async () => (await s.text(INDICATOR))?.includes("Aguardando envio"), 90_000, "the wait");
      await openDialog(s);
      expect(await dialogText(s)).toContain("Suas notas estão salvas nesta estação. Nova tentativa a partir de ");
      const retryDisabled = await s.execute<boolean>(
        `const b = [...document.querySelector(arguments[0]).querySelectorAll("button")].find((x) => x.textContent.trim() === "Tentar envio agora");
       return !!b && b.disabled;`,
        DIALOG,
      );
      expect(retryDisabled).toBe(true);
      await s.screenshot("sync-07-aguardando");
    },
  );
});
