// The synchronisation engine against the real native core (SQLite and the
// HTTP bridge) and the HTTPS simulator, one simulator scope per test.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { SimScope, nodeRequest } from "../../../tools/central-simulator/control";
import type { Rule } from "../../../tools/central-simulator/server";
import { run, startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle } from "../../database/types";
import type { Clock } from "../central/retry";

type Engine = typeof import("./SyncEngine");
type Receipts = typeof import("./receipts");

let station: Station;
let db: DatabaseHandle;
let engine: Engine;
let receipts: Receipts;

const ANA = { id: "usr-101", cpf: "52998224725", senha: "corretor123" };
const T0 = "2026-12-13T10:00:00.000Z";

beforeAll(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
  engine = await import("./SyncEngine");
  receipts = await import("./receipts");
  await run(
    db,
    `INSERT INTO usuarios (id, cpf, nome, email, perfil, senha_hash, criado_em) VALUES
       ('usr-101', '${ANA.cpf}', 'Ana', 'a@x', 'Corretor', '', '${T0}')`,
    `INSERT INTO disciplinas (id, codigo, nome, total_questoes) VALUES ('d12', '12', 'Língua Portuguesa', 3)`,
  );
});
afterAll(() => station?.stop());

let sim: SimScope;
let token: string;

async function signIn(s: SimScope): Promise<string> {
  const reply = await nodeRequest(`${s.baseUrl()}/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ cpf: ANA.cpf, senha: ANA.senha }),
  });
  return JSON.parse(reply.body).token;
}

async function session(overrides: Record<string, string | number | null> = {}) {
  const row: Record<string, string | number | null> = {
    id: "s1",
    usuario_id: ANA.id,
    token,
    perfil: "Corretor",
    data_login: T0,
    ttl_expiracao: Date.now() + 8 * 3_600_000,
    offline_valido: 0,
    servidor_url: sim.baseUrl(),
    versao: 1,
    ...overrides,
  };
  const columns = Object.keys(row);
  await db.transaction([
    { query: "DELETE FROM sessao_usuario" },
    {
      query: `INSERT INTO sessao_usuario (${columns.join(", ")}) VALUES (${columns.map(() => "?").join(", ")})`,
      bindValues: Object.values(row),
    },
  ]);
}

let seq = 0;
async function evaluation(exam: string, extra: Record<string, string | number | null> = {}): Promise<string> {
  const id = (extra.id as string | undefined) ?? crypto.randomUUID();
  const row: Record<string, string | number | null> = {
    id,
    disciplina_id: "d12",
    corretor_id: ANA.id,
    notas_json: "[]",
    soma_das_notas: 3,
    status: "PENDENTE",
    criado_em: new Date(Date.parse(T0) + ++seq * 1000).toISOString(),
    num_avaliador: 1,
    id_prova_envelope: exam,
    cod_evento: "2026",
    cod_disciplina: "12",
    lista_respostas_json: JSON.stringify([
      { id: "1201", resposta: 1 },
      { id: "1202", resposta: 2 },
    ]),
    servidor_url: sim.baseUrl(),
    ...extra,
  };
  const columns = Object.keys(row);
  await db.transaction([
    {
      query: `INSERT INTO avaliacoes_locais (${columns.join(", ")}) VALUES (${columns.map(() => "?").join(", ")})`,
      bindValues: Object.values(row),
    },
  ]);
  return id;
}

async function row(id: string) {
  return (await db.select<Record<string, unknown>>("SELECT * FROM avaliacoes_locais WHERE id = ?", [id]))[0];
}

async function attempts(id: string) {
  return db.select<{ resultado: string; detalhe: string | null }>(
    "SELECT resultado, detalhe FROM tentativas_envio WHERE avaliacao_id = ? ORDER BY iniciado_em",
    [id],
  );
}

async function setting(key: string) {
  return (await db.select<{ valor: string }>("SELECT valor FROM configuracoes_locais WHERE chave = ?", [key]))[0]
    ?.valor;
}

async function sends() {
  return (await sim.log()).filter((e) => e.route.startsWith("/salvar"));
}

const sendRoute = (rule: Partial<Rule>): Rule => ({ method: "POST", path: "/salvarRespostasCorrecao", ...rule });

beforeEach(async () => {
  sim = new SimScope();
  token = await signIn(sim);
  await run(
    db,
    "DELETE FROM tentativas_envio",
    "DELETE FROM avaliacoes_locais",
    "DELETE FROM configuracoes_locais WHERE chave LIKE 'sync_%'",
  );
  await session();
});

describe("one run", () => {
  it("sends each pending evaluation once with its id as key and stores the receipt", async () => {
    const a = await evaluation("700081");
    const b = await evaluation("700082");
    await engine.runSync(db, sim.baseUrl());
    const posts = await sends();
    expect(posts.map((e) => e.headers["x-idempotency-key"])).toEqual([a, b]);
    expect(posts[0].headers.authorization).toBe(`Bearer ${token}`);
    expect(JSON.parse(posts[0].body)).toEqual({
      listaRespostas: [
        { id: "1201", resposta: 1 },
        { id: "1202", resposta: 2 },
      ],
      idProvaEnvelope: "700081",
      numAvaliador: 1,
      idJustificativaZero: null,
    });
    const first = await row(a);
    expect(first).toMatchObject({
      status: "SINCRONIZADO",
      tentativas: 1,
      ultimo_erro: null,
      proxima_tentativa_em: null,
    });
    expect(JSON.parse(String(first.recibo_json)).id).toBe(a);
    expect(first.sincronizado_em).toBe(JSON.parse(String(first.recibo_json)).recebidoEm);
    expect(first.corpo_envio_json).toBe(posts[0].body);
    expect(await attempts(a)).toEqual([{ resultado: "SINCRONIZADO", detalhe: null }]);
    const queue = await engine.readSyncQueue(db);
    expect(queue.pendentes).toBe(0);
    expect(queue.bloqueio).toBeUndefined();
  });

  it.each<[string, Partial<Rule>, Record<string, unknown>, string | undefined, boolean]>([
    [
      "409",
      { status: 409, body: { mensagem: "já corrigida" } },
      { status: "CONFLITO", ultimo_erro: "já corrigida" },
      undefined,
      false,
    ],
    [
      "422",
      { status: 422, body: { erro: "inválida" } },
      { status: "QUARENTENA", ultimo_erro: "inválida" },
      undefined,
      false,
    ],
    [
      "403 without text",
      { status: 403, rawBody: "" },
      { status: "QUARENTENA", ultimo_erro: "HTTP 403" },
      undefined,
      false,
    ],
    [
      "401",
      { status: 401 },
      {
        status: "PENDENTE",
        ultimo_erro: "HTTP 401: sessão rejeitada. Faça login online para retomar os envios.",
        proxima_tentativa_em: null,
      },
      '{"motivo":"401"}',
      true,
    ],
    [
      "a receipt of another id",
      { status: 200, body: { success: true, recibo: { id: "outro", recebidoEm: "2026-12-13T10:00:00Z" } } },
      { status: "PENDENTE", proxima_tentativa_em: null },
      '{"motivo":"CONTRATO"}',
      true,
    ],
    ["success false", { status: 200, body: { success: false } }, { status: "PENDENTE" }, '{"motivo":"CONTRATO"}', true],
    ["a body that is not JSON", { status: 200, rawBody: "ok" }, { status: "PENDENTE" }, '{"motivo":"CONTRATO"}', true],
  ])("reply %s", async (_label, rule, expected, block, stops) => {
    await sim.addRules(sendRoute({ ...rule, times: 1 }));
    const a = await evaluation("700081");
    const b = await evaluation("700082");
    await engine.runSync(db, sim.baseUrl());
    expect(await row(a)).toMatchObject({ ...expected, tentativas: 1 });
    expect(await setting("sync_reautenticacao:s1")).toBe(block);
    expect((await row(b)).status).toBe(stops ? "PENDENTE" : "SINCRONIZADO");
  });

  it("a broken receipt time is a contract failure", async () => {
    expect(receipts.isValidReceiptTime("2026-02-30T10:00:00Z")).toBe(false);
    expect(receipts.isValidReceiptTime("2026-02-28T23:59:59.123-03:00")).toBe(true);
    expect(receipts.isValidReceiptTime("2026-02-28T24:00:00Z")).toBe(false);
    expect(receipts.isValidReceiptTime("2026-02-28 10:00:00Z")).toBe(false);
  });

  it("503 with Retry-After 120 keeps it pending, pauses the server and schedules the next attempt 120–135 s ahead", async () => {
    await sim.addRules(sendRoute({ status: 503, headers: { "Retry-After": "120" } }));
    const a = await evaluation("700081");
    const b = await evaluation("700082");
    const before = Date.now();
    await engine.runSync(db, sim.baseUrl());
    const failed = await row(a);
    expect(failed).toMatchObject({ status: "PENDENTE", ultimo_erro: "HTTP 503", tentativas: 1 });
    const next = Date.parse(String(failed.proxima_tentativa_em));
    expect(next - before).toBeGreaterThanOrEqual(120_000);
    expect(next - Date.now()).toBeLessThan(135_000);
    expect((await row(b)).tentativas).toBe(0);
    const pause = JSON.parse(String(await setting(receipts.syncPauseKey(sim.baseUrl()))));
    expect(pause).toEqual({ ate: failed.proxima_tentativa_em, falhas: 1 });
    const queue = await engine.readSyncQueue(db);
    expect(queue.proximaTentativaEm).toBe(next);
    expect(queue.falhasNoDestino).toBe(1);
    // nothing goes out before the pause ends
    await engine.runSync(db, sim.baseUrl());
    expect(await sends()).toHaveLength(1);
  });

  it("a Retry-After of years pauses the server for one hour at most; a stored pause of years is read and stored as one hour from now", async () => {
    const HOUR = 3_600_000;
    await sim.addRules(sendRoute({ status: 503, headers: { "Retry-After": "99999999" }, times: 1 }));
    const a = await evaluation("700081");
    const before = Date.now();
    await engine.runSync(db, sim.baseUrl());
    const next = Date.parse(String((await row(a)).proxima_tentativa_em));
    expect(next).toBeGreaterThanOrEqual(before + HOUR);
    expect(next).toBeLessThanOrEqual(Date.now() + HOUR);
    expect(JSON.parse(String(await setting(receipts.syncPauseKey(sim.baseUrl())))).ate).toBe(
      new Date(next).toISOString(),
    );

    // a pause, a next attempt and an unexpected-status block stored years ahead (before the limit existed)
    const years = "+275760-09-13T00:00:00.000Z";
    await run(
      db,
      `UPDATE avaliacoes_locais SET proxima_tentativa_em = '${years}'`,
      `UPDATE configuracoes_locais SET valor = '{"ate":"${years}","falhas":3}' WHERE chave = '${receipts.syncPauseKey(sim.baseUrl())}'`,
      `INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES ('sync_reautenticacao:s1', '{"motivo":"HTTP_INESPERADO","status":302,"ate":"${years}"}', '${T0}')`,
    );
    const now = Date.now();
    const clockAt = (t: number): Clock => ({ agora: () => t, aleatorio: () => 0.5 });
    const queue = await engine.readSyncQueue(db, clockAt(now));
    expect(queue.proximaTentativaEm).toBe(now + HOUR);
    expect(queue.falhasNoDestino).toBe(3);
    const stored = new Date(now + HOUR).toISOString();
    expect((await row(a)).proxima_tentativa_em).toBe(stored);
    expect(JSON.parse(String(await setting(receipts.syncPauseKey(sim.baseUrl()))))).toEqual({ ate: stored, falhas: 3 });
    expect(JSON.parse(String(await setting("sync_reautenticacao:s1")))).toEqual({
      motivo: "HTTP_INESPERADO",
      status: 302,
      ate: stored,
    });
    // a later read does not move it on, and once the hour is over the evaluation goes out
    expect((await engine.readSyncQueue(db, clockAt(now + 60_000))).proximaTentativaEm).toBe(now + HOUR);
    await engine.runSync(db, sim.baseUrl(), false, clockAt(now + HOUR - 1));
    expect(await sends()).toHaveLength(1);
    await engine.runSync(db, sim.baseUrl(), false, clockAt(now + HOUR + 1));
    expect(await sends()).toHaveLength(2);
    expect((await row(a)).status).toBe("SINCRONIZADO");
  });

  it("a 302 is recorded as an unexpected status with a timed block", async () => {
    await sim.addRules(sendRoute({ status: 302, headers: { Location: "https://127.0.0.1:1/x" } }));
    const a = await evaluation("700081");
    await engine.runSync(db, sim.baseUrl());
    expect(await row(a)).toMatchObject({ status: "PENDENTE", ultimo_erro: "HTTP 302" });
    expect(await attempts(a)).toEqual([{ resultado: "ERRO", detalhe: "HTTP 302" }]);
    const block = JSON.parse(String(await setting("sync_reautenticacao:s1")));
    expect(block).toMatchObject({ motivo: "HTTP_INESPERADO", status: 302 });
    const queue = await engine.readSyncQueue(db);
    expect(queue.bloqueio).toBe(
      "A central respondeu com HTTP 302 inesperado. Uma nova tentativa ocorrerá automaticamente.",
    );
    expect(queue.proximaTentativaEm).toBe(Date.parse(block.ate));
  });

  it.each(["missing", "other-id", "bad-time", "success-false"] as const)(
    "a recorded send answered with receipt %s blocks the session",
    async (receipt) => {
      await sim.addRules(sendRoute({ afterRecord: { receipt }, times: 1 }));
      const a = await evaluation("700081");
      await engine.runSync(db, sim.baseUrl());
      expect(await row(a)).toMatchObject({ status: "PENDENTE", ultimo_erro: receipts.CONTRACT_MESSAGE });
      expect(await setting("sync_reautenticacao:s1")).toBe('{"motivo":"CONTRATO"}');
      expect((await sim.state()).evaluations).toHaveLength(1);
    },
  );

  it("a request delivered twice makes one record and the station keeps its receipt", async () => {
    await sim.addRules(sendRoute({ duplicateDelivery: true, times: 1 }));
    const a = await evaluation("700081");
    await engine.runSync(db, sim.baseUrl());
    const records = (await sim.state()).evaluations;
    expect(records.map((r: { key: string; count: number }) => [r.key, r.count])).toEqual([[a, 2]]);
    expect(JSON.parse(String((await row(a)).recibo_json))).toEqual(records[0].recibo);
  });

  it("a question that is not of the exam's subject is refused and quarantined", async () => {
    const a = await evaluation("700081", { lista_respostas_json: '[{"id":"1801","resposta":1}]' });
    await engine.runSync(db, sim.baseUrl());
    expect(await row(a)).toMatchObject({
      status: "QUARENTENA",
      ultimo_erro: "Questão não pertence à disciplina da prova.",
    });
  });

  it("a lost reply is sent again with the same bytes and key and gets the first receipt", async () => {
    await sim.addRules(sendRoute({ afterRecord: { dropConnection: true }, times: 1 }));
    const a = await evaluation("700081");
    await engine.runSync(db, sim.baseUrl());
    expect((await row(a)).status).toBe("PENDENTE");
    // the retry time has come
    await run(
      db,
      "UPDATE avaliacoes_locais SET proxima_tentativa_em = NULL",
      "DELETE FROM configuracoes_locais WHERE chave LIKE 'sync_pausa:%'",
    );
    await engine.runSync(db, sim.baseUrl());
    const posts = await sends();
    expect(posts).toHaveLength(2);
    expect(posts[1].body).toBe(posts[0].body);
    expect(posts[1].headers["x-idempotency-key"]).toBe(a);
    expect(await row(a)).toMatchObject({ status: "SINCRONIZADO", tentativas: 2 });
    expect((await attempts(a)).map((x) => x.resultado)).toEqual(["ERRO", "SINCRONIZADO"]);
    const records = (await sim.state()).evaluations;
    expect(records).toHaveLength(1);
    expect(records[0].count).toBe(2);
    expect(JSON.parse(String((await row(a)).recibo_json))).toEqual(records[0].recibo);
  });

  it("quarantines legacy rows and unbuildable bodies without stopping the run", async () => {
    const legacy = await evaluation("700081", { id: "legado-1" });
    const broken = await evaluation("700082", { lista_respostas_json: '[{"id":"1201","resposta":"x"}]' });
    const good = await evaluation("700083");
    await engine.runSync(db, sim.baseUrl());
    expect(await row(legacy)).toMatchObject({ status: "QUARENTENA", tentativas: 0, ultimo_erro: engine.LEGACY_TEXT });
    expect(await attempts(legacy)).toEqual([]);
    expect(await row(broken)).toMatchObject({
      status: "QUARENTENA",
      ultimo_erro: "Questões locais incompletas para o envio.",
    });
    expect((await row(good)).status).toBe("SINCRONIZADO");
  });

  it("holds contingency ids, and counts them as pending but never sends them", async () => {
    const held = await evaluation("CONTINGENCIA:d12:34:2");
    await engine.runSync(db, sim.baseUrl());
    expect(await sends()).toHaveLength(0);
    expect((await row(held)).status).toBe("PENDENTE");
    expect((await engine.readSyncQueue(db)).pendentes).toBe(1);
  });

  it("ends silently when the session changed before the send, and refuses to run offline", async () => {
    const a = await evaluation("700081");
    await session({ offline_valido: 1 });
    await engine.runSync(db, sim.baseUrl());
    expect((await engine.readSyncQueue(db)).bloqueio).toBe("Faça login online para enviar as avaliações pendentes.");
    await session({ versao: 2 });
    await sim.addRules(sendRoute({ status: 401, times: 1 }));
    await engine.runSync(db, sim.baseUrl());
    expect(await setting("sync_reautenticacao:s1:v2")).toBe('{"motivo":"401"}');
    expect(await setting("sync_reautenticacao:s1")).toBeUndefined();
    expect((await row(a)).tentativas).toBe(1);
  });

  it("after three failures at a server, an evaluation never tried uses failure number four", async () => {
    const clock: Clock = { agora: () => Date.now(), aleatorio: () => 0 };
    await run(
      db,
      `INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES ('${receipts.syncPauseKey(sim.baseUrl())}', '{"ate":"2000-01-01T00:00:00.000Z","falhas":3}', '${T0}')`,
    );
    await sim.addRules(sendRoute({ status: 500 }));
    const a = await evaluation("700081");
    const before = Date.now();
    await engine.runSync(db, sim.baseUrl(), false, clock);
    // failure 4: base 4 s × 2³ = 32 s, half of it without jitter
    const next = Date.parse(String((await row(a)).proxima_tentativa_em));
    expect(next - before).toBeGreaterThanOrEqual(16_000);
    expect(next - Date.now()).toBeLessThanOrEqual(16_000);
    expect(JSON.parse(String(await setting(receipts.syncPauseKey(sim.baseUrl())))).falhas).toBe(4);
  });

  it("a recording transaction that failed is replayed first, counts once and holds the server until its pause ends", async () => {
    await sim.addRules(sendRoute({ status: 503, headers: { "Retry-After": "60" }, times: 1 }));
    const a = await evaluation("700081");
    let failOnce = true;
    station.hook = (cmd, args, forward) => {
      const ops = (args as { operations?: { query: string }[] }).operations ?? [];
      if (cmd === "execute_sqlite_transaction" && failOnce && ops.some((o) => o.query.includes("tentativas_envio"))) {
        failOnce = false;
        return Promise.reject(new Error("disco cheio"));
      }
      return forward();
    };
    try {
      await expect(engine.runSync(db, sim.baseUrl())).rejects.toThrow("disco cheio");
      expect((await row(a)).tentativas).toBe(0);
      const queue = await engine.readSyncQueue(db);
      expect(queue.proximaTentativaEm).toBeGreaterThan(Date.now() + 50_000);
      await engine.runSync(db, sim.baseUrl());
      expect(await row(a)).toMatchObject({ tentativas: 1, ultimo_erro: "HTTP 503" });
      expect(await attempts(a)).toHaveLength(1);
      await engine.runSync(db, sim.baseUrl());
      expect(await sends()).toHaveLength(1);
      expect(await row(a)).toMatchObject({ tentativas: 1 });
    } finally {
      station.hook = (_c, _a, forward) => forward();
    }
  });

  it("two runs at once make one request per evaluation", async () => {
    const a = await evaluation("700081");
    await Promise.all([engine.runSync(db, sim.baseUrl()), engine.runSync(db, sim.baseUrl())]);
    expect(await sends()).toHaveLength(1);
    expect((await row(a)).tentativas).toBe(1);
  });
});

describe("representation", () => {
  function tokenWith(claims: Record<string, unknown>): string {
    const b64 = (o: unknown) => Buffer.from(JSON.stringify(o)).toString("base64url");
    return `${b64({ alg: "HS256" })}.${b64(claims)}.sig`;
  }
  const rep = "0f8fad5b-d9cb-469f-a165-70867728950e";

  it.each([
    [{ representacaoId: rep, sub: "101", operadorRealId: 107 }, "usr-107"],
    [{ representacaoId: rep.toUpperCase(), sub: 101, operadorRealId: "107" }, null],
    [{ representacaoId: rep, sub: "0101", operadorRealId: 107 }, null],
    [{ representacaoId: rep, sub: "101" }, null],
  ])("reads the real operator of %o", (claims, expected) => {
    const session = { token: tokenWith(claims), representacao_id: rep };
    if (expected) expect(receipts.realOperatorOf(session)).toBe(expected);
    else expect(() => receipts.realOperatorOf(session)).toThrow(receipts.CONTRACT_MESSAGE);
  });

  it("a receipt naming another real operator is a contract failure", () => {
    const receipt = { id: "e1", recebidoEm: "2026-12-13T10:00:00Z", representacaoId: rep };
    expect(
      receipts.checkReceipt({ recibo: { ...receipt, operadorRealId: "usr-107" } }, "e1", "usr-107"),
    ).not.toBeNull();
    expect(receipts.checkReceipt({ recibo: { ...receipt, operadorRealId: "usr-108" } }, "e1", "usr-107")).toBeNull();
    expect(
      receipts.checkReceipt(
        { recibo: { ...receipt, operadorRealId: "usr-107", representacaoId: "x" } },
        "e1",
        "usr-107",
      ),
    ).toBeNull();
  });
});
