// The development central service itself, spoken to directly from Node over
// HTTPS with the development CA.
import { describe, expect, it } from "vitest";
import bcrypt from "bcryptjs";
import { request } from "node:https";
import { CERTS_DIR, SimScope, devAgent, nodeRequest } from "./control";
import { SAMPLE_USERS } from "./data";
import { startSimulator } from "./server";

async function call(
  url: string,
  init: { method?: string; token?: string; body?: unknown; headers?: Record<string, string> } = {},
) {
  const reply = await nodeRequest(url, {
    method: init.method ?? (init.body === undefined ? "GET" : "POST"),
    headers: {
      ...(init.body === undefined ? {} : { "Content-Type": "application/json" }),
      ...(init.token ? { Authorization: `Bearer ${init.token}` } : {}),
      ...init.headers,
    },
    body: init.body === undefined ? undefined : JSON.stringify(init.body),
  });
  let json: any;
  try {
    json = JSON.parse(reply.body);
  } catch {
    json = undefined;
  }
  return { ...reply, json };
}

/** The local calendar date, `offsetMs` from now. */
function localToday(offsetMs = 0): string {
  const d = new Date(Date.now() + offsetMs);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

async function signIn(sim: SimScope, cpf: string, senha: string) {
  const r = await call(`${sim.baseUrl()}/auth/login`, { body: { cpf, senha } });
  return r.json.token as string;
}

describe("central simulator", () => {
  it("signs in every sample user with the documented password and nobody else", async () => {
    const sim = new SimScope();
    for (const user of SAMPLE_USERS) {
      const r = await call(`${sim.baseUrl()}/auth/login`, { body: { cpf: user.cpf, senha: user.senha } });
      expect(r.status).toBe(200);
      expect(r.json.usuario).toMatchObject({ id: user.id, cpf: user.cpf, perfil: user.perfil, ativo: user.ativo });
      expect(Date.parse(r.json.autorizacao_offline_ate)).toBeGreaterThan(Date.now());
      expect(typeof r.headers.date).toBe("string");
    }
    const wrong = await call(`${sim.baseUrl()}/auth/login`, { body: { cpf: SAMPLE_USERS[0].cpf, senha: "errada" } });
    expect(wrong.status).toBe(401);
  });

  it("serves scanned files of every format with their content type, and the sample page otherwise", async () => {
    const sim = new SimScope();
    const token = await signIn(sim, "52998224725", "corretor123");
    const doc = (query: string) => call(`${sim.baseUrl()}/consultarDocumentoProva?${query}`, { token });
    const tiff = await doc("idProvaEnvelope=700091&numAvaliador=1&caminho=provas%2F700091.tif");
    expect([tiff.status, tiff.headers["content-type"], tiff.body.slice(0, 3)]).toEqual([200, "image/tiff", "II*"]);
    const pdf = await doc("idProvaEnvelope=700091&numAvaliador=1&caminho=provas%2F700091.pdf");
    expect([pdf.status, pdf.headers["content-type"], pdf.body.slice(0, 5)]).toEqual([200, "application/pdf", "%PDF-"]);
    const svg = await doc("idProvaEnvelope=700081&numAvaliador=1");
    expect([svg.status, svg.headers["content-type"]]).toEqual([200, "image/svg+xml"]);
    expect((await doc("idProvaEnvelope=700091&numAvaliador=2")).status).toBe(403);
  });

  it("plans the sample in-person envelope on the scope's today unless the switch names a date", async () => {
    const sim = new SimScope();
    const token = await signIn(sim, "52998224725", "corretor123");
    const planned = async () => {
      const batch = await call(`${sim.baseUrl()}/consultarLoteOfflineCorretor`, { token });
      const entry = batch.json.listaProvas.find((e: any) => e.idprovaenvelope === 700341);
      const payload = await call(`${sim.baseUrl()}/consultarListasCorrecao?idProvaEnvelope=700341&numAvaliador=1`, {
        token,
      });
      return [entry.dataprevista, payload.json.dadosProva.dataprevista];
    };
    expect(await planned()).toEqual([localToday(), localToday()]);
    expect(await sim.setPlannedDate("2026-12-01")).toBe("2026-12-01");
    expect(await planned()).toEqual(["2026-12-01", "2026-12-01"]);
    await sim.setClockOffset(86_400_000);
    expect(await sim.setPlannedDate(null)).toBe(localToday(86_400_000));
    await expect(sim.setPlannedDate("14/12/2026")).rejects.toThrow("HTTP 400");
    const onlyInPerson = await signIn(sim, "24681357928", "presencial123");
    const batch = await call(`${sim.baseUrl()}/consultarLoteOfflineCorretor`, { token: onlyInPerson });
    expect(batch.json.listaProvas.map((e: any) => [e.idprovaenvelope, e.numposicao])).toEqual([
      [700351, 1],
      [700352, 2],
      [700353, 3],
    ]);
  });

  it("gives the online-only grader an envelope of three online exams", async () => {
    const sim = new SimScope();
    const token = await signIn(sim, "35792468109", "online123");
    const batch = await call(`${sim.baseUrl()}/consultarLoteOfflineCorretor`, { token });
    expect(batch.json.listaProvas.map((e: any) => e.idprovaenvelope)).toEqual([700101, 700102, 700103]);
  });

  it("replaces a user's batch by a synthetic one in one scope only", async () => {
    const sim = new SimScope();
    const ids = await sim.syntheticBatch({
      usuarioId: "usr-101",
      modalidade: "presencial",
      envelopes: 2,
      porEnvelope: 3,
    });
    expect(ids).toHaveLength(6);
    const token = await signIn(sim, "52998224725", "corretor123");
    const batch = await call(`${sim.baseUrl()}/consultarLoteOfflineCorretor`, { token });
    expect(batch.json.listaProvas.map((e: any) => e.idprovaenvelope)).toEqual(ids);
    const today = localToday();
    expect(batch.json.listaProvas[0]).toMatchObject({
      numavaliador: 1,
      dataprevista: today,
      presente: "S",
      envelope: 501,
    });
    const payload = await call(`${sim.baseUrl()}/consultarListasCorrecao?idProvaEnvelope=${ids[0]}&numAvaliador=1`, {
      token,
    });
    expect(payload.json.dadosProva).toMatchObject({ idprovaenvelope: ids[0], dataprevista: today });
    const online = await sim.syntheticBatch({
      usuarioId: "usr-111",
      modalidade: "online",
      envelopes: 1,
      porEnvelope: 1,
    });
    const other = await signIn(sim, "11144477735", "corretor456");
    const doc = await call(`${sim.baseUrl()}/consultarDocumentoProva?idProvaEnvelope=${online[0]}&numAvaliador=1`, {
      token: other,
    });
    expect([doc.status, doc.headers["content-type"]]).toEqual([200, "application/pdf"]);
    const elsewhere = new SimScope();
    const plain = await call(`${elsewhere.baseUrl()}/consultarLoteOfflineCorretor`, {
      token: await signIn(elsewhere, "52998224725", "corretor123"),
    });
    expect(plain.json.listaProvas).toHaveLength(11);
  });

  it("keeps rules, clock and log apart per scope", async () => {
    const a = new SimScope();
    const b = new SimScope();
    await a.addRules({ path: "/health", status: 503, times: 1, rawBody: "fora do ar" });
    await a.setClockOffset(-86_400_000);
    expect((await call(`${a.baseUrl()}/health`)).status).toBe(503);
    const second = await call(`${a.baseUrl()}/health`);
    expect(second.status).toBe(200);
    expect(Date.parse(String(second.headers.date))).toBeLessThan(Date.now() - 86_000_000);
    expect((await call(`${b.baseUrl()}/health`)).status).toBe(200);
    expect((await a.log()).map((e) => e.status)).toEqual([503, 200]);
    expect((await b.log()).length).toBe(1);
  });

  it("serves the batch, exam payloads on the station's grading scale and the bench credentials", async () => {
    const sim = new SimScope();
    const token = await signIn(sim, "52998224725", "corretor123");
    const batch = await call(`${sim.baseUrl("central", "/api/v1/")}consultarLoteOfflineCorretor`, { token });
    expect(batch.json.listaProvas).toHaveLength(11);
    for (const entry of batch.json.listaProvas) {
      const url = `${sim.baseUrl()}/consultarListasCorrecao?idProvaEnvelope=${entry.idprovaenvelope}&numAvaliador=${entry.numavaliador}`;
      const payload = (await call(url, { token })).json;
      expect(payload.dadosProva).toMatchObject({
        idprovaenvelope: entry.idprovaenvelope,
        numavaliador: entry.numavaliador,
      });
      expect(payload.listaJustificativasZeroInicial.length).toBeGreaterThan(0);
      for (const q of payload.listaQuestoes) {
        expect([0.25, 0.5, 1]).toContain(q.fracao_minima);
        expect(q.lista_opcoes.at(-1)).toBe(q.nota_maxima);
        q.lista_opcoes.forEach((v: number, k: number) => expect(v).toBe(k * q.fracao_minima));
      }
      if (entry.numavaliador === 3) expect(payload.avaliacoesAnteriores).toHaveLength(2);
      if (entry.numavaliador === 4) expect(payload.notasHomologadas.fonte).toBe("AV3");
    }
    const bench = (
      await call(`${sim.baseUrl()}/consultarListasCorrecao?idProvaEnvelope=700341&numAvaliador=1`, { token })
    ).json.listaSupervisoresBanca;
    expect(await bcrypt.compare("chefe123", bench.find((m: any) => m.perfil === "Chefe de Banca").senha_cript)).toBe(
      true,
    );
    const foreign = await call(`${sim.baseUrl()}/consultarListasCorrecao?idProvaEnvelope=700341&numAvaliador=2`, {
      token,
    });
    expect(foreign.status).toBe(404);
  });

  it("answers sends idempotently with receipts, conflicts and rejections", async () => {
    const sim = new SimScope();
    const token = await signIn(sim, "52998224725", "corretor123");
    const url = `${sim.baseUrl()}/salvarRespostasCorrecao`;
    const body = {
      listaRespostas: [{ id: 1501, resposta: 1.5 }],
      idProvaEnvelope: "700341",
      numAvaliador: 1,
      idJustificativaZero: null,
    };
    const send = (key: string | undefined, b: unknown = body, t: string | undefined = token) =>
      call(url, { token: t, body: b, headers: key ? { "X-Idempotency-Key": key } : {} });

    const first = await send("av-1");
    expect(first.status).toBe(200);
    expect(first.json.recibo).toMatchObject({ id: "av-1" });
    const repeat = await send("av-1");
    expect(repeat.json).toEqual(first.json);
    expect((await send("av-1", { ...body, listaRespostas: [{ id: 1501, resposta: 2 }] })).status).toBe(409);
    expect((await send("av-2")).status).toBe(409);
    expect((await send(undefined)).status).toBe(400);
    expect((await send("av-3", { ...body, listaRespostas: [{ id: 1501, resposta: "x" }] })).status).toBe(422);
    expect((await send("av-4", body, "invalido")).status).toBe(401);

    const admin = await signIn(sim, "84629013598", "admin123");
    const rep = await call(`${sim.baseUrl()}/auth/representacoes`, {
      token: admin,
      body: { targetUserId: "usr-111", motivo: "Apoio", representacaoId: "3f0c1a52-7d7e-4b8e-9c55-1d2e3f4a5b6c" },
    });
    expect(rep.json).toMatchObject({
      representacaoId: "3f0c1a52-7d7e-4b8e-9c55-1d2e3f4a5b6c",
      usuario: { id: "usr-111" },
    });
    const repBody = { ...body, numAvaliador: 2 };
    const receipt = (
      await call(url, { token: rep.json.token, body: repBody, headers: { "X-Idempotency-Key": "av-5" } })
    ).json.recibo;
    expect(receipt).toMatchObject({
      id: "av-5",
      operadorRealId: "usr-107",
      representacaoId: "3f0c1a52-7d7e-4b8e-9c55-1d2e3f4a5b6c",
    });
  });
});

it("answers the station's addresses built from a base that ends in a slash", async () => {
  // A separate instance on free ports, so that the code under test is this checkout's.
  const sim = await startSimulator({ certsDir: CERTS_DIR, ports: { central: 0, admissions: 0, staging: 0 } });
  try {
    const base = `${sim.origin("central")}/api/`;
    const [user] = SAMPLE_USERS;
    // the sign-in appends "/auth/login" to the base exactly as configured
    const login = await call(`${base}/auth/login`, { body: { cpf: user.cpf, senha: user.senha } });
    expect(login.status).toBe(200);
    expect((await call(`${base}/health`)).status).toBe(200);
    expect(
      (await call(`${sim.origin("central")}/api/v1//consultarLoteOfflineCorretor`, { token: login.json.token })).status,
    ).toBe(200);
  } finally {
    await sim.close();
  }
});

it("scripts one request among many by its query parameters, and answers binary bodies given as Base64", async () => {
  const sim = await startSimulator({ certsDir: CERTS_DIR, ports: { central: 0, admissions: 0, staging: 0 } });
  try {
    const origin = sim.origin("central");
    const base = `${origin}/s/q1/api`;
    const [user] = SAMPLE_USERS;
    const token = (await call(`${base}/auth/login`, { body: { cpf: user.cpf, senha: user.senha } })).json.token;
    const bytes = Buffer.from([0x49, 0x49, 0x2a, 0x00, 0xff, 0x00, 0x80]);
    const rules = [
      { path: "/consultarListasCorrecao", query: { idProvaEnvelope: "700082", numAvaliador: "1" }, body: { x: 1 } },
      { path: "/consultarDocumentoProva", query: { caminho: "b.tif" }, rawBodyBase64: bytes.toString("base64") },
    ];
    expect((await call(`${origin}/__control/q1/rules`, { body: { rules } })).status).toBe(200);
    const payload = (id: number, ev: number) =>
      call(`${base}/consultarListasCorrecao?idProvaEnvelope=${id}&numAvaliador=${ev}`, { token });
    expect((await payload(700082, 1)).json).toEqual({ x: 1 });
    // the same route with other values gets the normal answer
    expect((await payload(700081, 1)).json.dadosProva.idprovaenvelope).toBe(700081);
    const binary = await new Promise<{ type?: string; body: Buffer }>((resolve, reject) => {
      request(
        `${base}/consultarDocumentoProva?idProvaEnvelope=700083&caminho=b.tif`,
        { headers: { Authorization: `Bearer ${token}` }, agent: devAgent() },
        (res) => {
          const chunks: Buffer[] = [];
          res.on("data", (c: Buffer) => chunks.push(c));
          res.on("end", () => resolve({ type: res.headers["content-type"], body: Buffer.concat(chunks) }));
        },
      )
        .on("error", reject)
        .end();
    });
    expect(binary.type).toBe("application/octet-stream");
    expect(binary.body.equals(bytes)).toBe(true);
  } finally {
    await sim.close();
  }
});
