// The batch pre-load on the real native core and the HTTPS simulator: whole
// envelopes or nothing, one failure row per failed exam, documents enciphered
// with their envelope, and cancellation at a session change.
import { readFileSync } from "node:fs";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { SimScope } from "../../../tools/central-simulator/control";
import { startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle } from "../../database/types";
import { ANA, countingRenderer, writeGraderSession } from "../documents/test/fixtures";

type Preload = typeof import("./index");
type Vault = typeof import("../vault");

let station: Station;
let db: DatabaseHandle;
let preload: Preload;
let vault: Vault;
let sim: SimScope;

const { renderer, pages, reset } = countingRenderer();

beforeAll(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
  preload = await import("./index");
  vault = await import("../vault");
});
afterAll(() => station?.stop());

async function signIn(): Promise<void> {
  await writeGraderSession(db, sim, crypto.randomUUID());
  await vault.documentVault.desbloquear(db, ANA.id, sim.baseUrl(), ANA.senha);
}

const count = async (sql: string, ...values: (string | number)[]) =>
  Number((await db.select<{ n: number }>(sql, values))[0].n);

beforeEach(async () => {
  sim = new SimScope();
  reset();
  await signIn();
});

describe("the batch pre-load", () => {
  it("caches every envelope of the batch, proves and enciphers each online document, and reports progress", async () => {
    const messages: string[] = [];
    await preload.preloadBatch(db, sim.baseUrl(), (p) => messages.push(p.mensagem), { renderer });
    expect(messages[0]).toBe("4 envelopes atribuídos.");
    expect(messages).toContain("Envelope 1 pronto para uso offline");
    expect(messages.at(-1)).toBe("Envelope 4 pronto para uso offline");
    expect(await preload.listSessionExams(db)).toHaveLength(11);
    expect(await preload.listPreloadFailures(db)).toEqual([]);
    const server = sim.baseUrl();
    // 700081, 700082, 700083 (two pages), 700091 (TIFF and PDF), 700051, 700052
    expect(await count("SELECT COUNT(*) AS n FROM documentos_cifrados WHERE servidor_url = ?", server)).toBe(8);
    // every page rendered once: six one-page SVG documents, three TIFF pages, two PDF pages
    expect(pages()).toBe(11);
    expect(await count("SELECT COUNT(*) AS n FROM configuracoes_locais WHERE chave LIKE 'pre_carga:%'")).toBe(0);
  });

  it("an envelope whose second payload answers 500 is not cached, leaves one failure row, and the next envelope loads", async () => {
    await sim.addRules({ path: "/consultarListasCorrecao", query: { idProvaEnvelope: "700082" }, status: 500 });
    await preload.preloadBatch(db, sim.baseUrl(), () => {}, { renderer });
    expect(await preload.listPreloadFailures(db)).toEqual([
      { id_prova_envelope: "700082", num_avaliador: 1, mensagem: "HTTP 500" },
    ]);
    const cached = (await preload.listSessionExams(db)).map((e) => String(e.id_prova_envelope));
    expect(cached).not.toContain("700081");
    expect(cached).toContain("700091");
    const payloads = (await sim.log()).filter((e) => e.route === "/consultarListasCorrecao").map((e) => e.url);
    expect(payloads.some((u) => u.includes("700083"))).toBe(true);
  });

  it("records a TIFF over the pixel limit as the exam's failure, by its tags", async () => {
    const huge = readFileSync(
      new URL("../../../tools/central-simulator/fixtures/excede-10001x10000.tif", import.meta.url),
    );
    await sim.addRules({
      path: "/consultarDocumentoProva",
      query: { idProvaEnvelope: "700091", caminho: "provas/700091.tif" },
      headers: { "Content-Type": "image/tiff" },
      rawBodyBase64: huge.toString("base64"),
    });
    await preload.preloadBatch(db, sim.baseUrl(), () => {}, { renderer });
    expect(await preload.listPreloadFailures(db)).toEqual([
      {
        id_prova_envelope: "700091",
        num_avaliador: 1,
        mensagem: "Não foi possível abrir o documento: TIFF excede o limite de pixels permitido",
      },
    ]);
  });

  it("refuses a batch naming one exam twice with different data before any download, writing only its marker", async () => {
    const entry = { idprovaenvelope: 700081, numavaliador: 1, cod_evento: "2026", coddisciplina: "12", envelope: 8 };
    await sim.addRules({
      path: "/consultarLoteOfflineCorretor",
      body: {
        listaProvas: [
          { ...entry, numposicao: 1 },
          { ...entry, numposicao: 2 },
        ],
      },
    });
    await expect(preload.preloadBatch(db, sim.baseUrl(), () => {}, { renderer })).rejects.toThrow(
      "Dashboard contém identidade de prova contraditória.",
    );
    expect((await sim.log()).some((e) => e.route === "/consultarListasCorrecao")).toBe(false);
    expect(await count("SELECT COUNT(*) AS n FROM configuracoes_locais WHERE chave LIKE 'pre_carga:%'")).toBe(0);
  });

  it("a second pre-load fails at once; a session change cancels the first mid-download and nothing is written after", async () => {
    await sim.addRules({ path: "/consultarDocumentoProva", delayMs: 1_500 });
    const first = preload.preloadBatch(db, sim.baseUrl(), () => {}, { renderer });
    await expect(preload.preloadBatch(db, sim.baseUrl())).rejects.toThrow("Já há uma pré-carga em andamento.");
    await new Promise((r) => setTimeout(r, 800));
    preload.cancelAllPreloads();
    await expect(first).rejects.toBeInstanceOf(preload.PreloadCancelledError);
    const cachedAtCancel = await count("SELECT COUNT(*) AS n FROM provas_cache");
    await new Promise((r) => setTimeout(r, 1_500));
    expect(await count("SELECT COUNT(*) AS n FROM provas_cache")).toBe(cachedAtCancel);
    expect(await count("SELECT COUNT(*) AS n FROM configuracoes_locais WHERE chave LIKE 'pre_carga:%'")).toBe(0);
  });

  it("an exam that left the batch becomes inactive and its local evaluations stay", async () => {
    await preload.preloadBatch(db, sim.baseUrl(), () => {}, { renderer });
    await sim.addRules({
      path: "/consultarLoteOfflineCorretor",
      body: {
        listaProvas: [
          { idprovaenvelope: 700091, numavaliador: 1, cod_evento: "2026", coddisciplina: "12", envelope: 9 },
        ],
      },
    });
    await preload.preloadBatch(db, sim.baseUrl(), () => {}, { renderer });
    const active = (await preload.listSessionExams(db)).map((e) => String(e.id_prova_envelope));
    expect(active).toEqual(["700091"]);
    expect(
      await count("SELECT COUNT(*) AS n FROM provas_cache WHERE ativo = 0 AND servidor_url = ?", sim.baseUrl()),
    ).toBe(10);
  });
});
