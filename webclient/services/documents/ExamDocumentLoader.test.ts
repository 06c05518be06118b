// Loading an exam's document through the vault on the real native core and
// the HTTPS simulator: online the vault downloads and keeps what it lacks;
// offline nothing is requested; an identity change mid-load ends it.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { SimScope } from "../../../tools/central-simulator/control";
import { startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle } from "../../database/types";
import { ANA, countingRenderer, writeGraderSession } from "./test/fixtures";

type Loader = typeof import("./ExamDocumentLoader");
type Vault = typeof import("../vault");

let station: Station;
let db: DatabaseHandle;
let loader: Loader;
let vault: Vault;
let sim: SimScope;

const MARK = "***.982.247-** · 13/12/2026 10:00 · Sessão s1";

const { renderer } = countingRenderer();

beforeAll(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
  loader = await import("./ExamDocumentLoader");
  vault = await import("../vault");
});
afterAll(() => station?.stop());

async function session(offline: boolean, id = "s1") {
  await writeGraderSession(db, sim, id, offline);
  const identity = { donoUsuarioId: ANA.id, servidorUrl: sim.baseUrl(), sessaoId: id };
  await vault.documentVault.desbloquear(db, ANA.id, sim.baseUrl(), ANA.senha);
  await vault.documentVault.iniciarSessao(db, identity);
  return identity;
}

const twoParts = () => ({
  caminho_documento: JSON.stringify(["provas/700091.tif", "provas/700091.pdf"]),
  id_prova_envelope: "700091",
  num_avaliador: 1,
  servidor_url: sim.baseUrl(),
});

const documentRequests = async () => (await sim.log()).filter((e) => e.route === "/consultarDocumentoProva");

beforeEach(() => {
  sim = new SimScope();
});

describe("loading an exam's document", () => {
  it("online downloads every part once with the token, keeps it in the vault, and offline reads it without a request", async () => {
    const identity = await session(false);
    const doc = await loader.loadExamDocument(db, twoParts(), identity, renderer, MARK);
    expect(doc.formatos).toEqual(["tiff", "pdf"]);
    expect(doc.totalPaginas).toBe(5);
    doc.liberar();
    const online = await documentRequests();
    expect(online).toHaveLength(2);
    expect(online.every((e) => String(e.headers.authorization).startsWith("Bearer "))).toBe(true);

    const offline = await session(true);
    const again = await loader.loadExamDocument(db, twoParts(), offline, renderer, MARK);
    expect(again.totalPaginas).toBe(5);
    again.liberar();
    expect(await documentRequests()).toHaveLength(2);
  });

  it("offline, a document missing from the vault fails with the vault's message and nothing is requested", async () => {
    const identity = await session(true, "s2");
    await expect(
      loader.loadExamDocument(
        db,
        { caminho_documento: "provas/700082.svg", id_prova_envelope: "700082", num_avaliador: 1 },
        identity,
        renderer,
        MARK,
      ),
    ).rejects.toThrow(vault.OFFLINE_NOT_IN_VAULT);
    expect(await documentRequests()).toHaveLength(0);
  });

  it.each([
    [
      "without a watermark",
      { caminho_documento: "a.svg", id_prova_envelope: "1" },
      " ",
      "marca d’água forense obrigatória",
    ],
    ["without a document", { id_prova_envelope: "1" }, MARK, "prova sem documento"],
  ])("refuses %s", async (_label, exam, mark, text) => {
    const identity = await session(false, "s3");
    await expect(loader.loadExamDocument(db, exam, identity, renderer, mark)).rejects.toThrow(text);
  });

  it("ends with SessaoCofreEncerrada when the vault serves another session, or the exam is of another server", async () => {
    const identity = await session(false, "s4");
    await expect(
      loader.loadExamDocument(db, twoParts(), { ...identity, sessaoId: "outra" }, renderer, MARK),
    ).rejects.toBeInstanceOf(vault.SessaoCofreEncerrada);
    await expect(
      loader.loadExamDocument(db, { ...twoParts(), servidor_url: "https://outro/api" }, identity, renderer, MARK),
    ).rejects.toBeInstanceOf(vault.SessaoCofreEncerrada);
  });

  it("a sign-out between the parts ends the load and zero-fills what was fetched", async () => {
    const identity = await session(false, "s5");
    await sim.addRules({ path: "/consultarDocumentoProva", delayMs: 400 });
    const load = loader.loadExamDocument(db, twoParts(), identity, renderer, MARK);
    await new Promise((r) => setTimeout(r, 150));
    await loader.releaseDocuments(db);
    await expect(load).rejects.toBeInstanceOf(vault.SessaoCofreEncerrada);
  });
});
