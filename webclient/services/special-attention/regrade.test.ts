// Assisted grading and re-grading against the real native core and the HTTPS
// simulator: withdrawal, publication, two-person conclusion, the
// synchronisation's sends, an authorised re-grade and the pair's send table.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { SimScope } from "../../../tools/central-simulator/control";
import type { Rule } from "../../../tools/central-simulator/server";
import { failureOf, startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle } from "../../database/types";
import type { Clock } from "../central/retry";
import type { SessionRow } from "../grading/records";
import { STAFF, SUBJECT, grades, signIn, stationRows } from "./test/fixture";

let station: Station;
let db: DatabaseHandle;
let sa: typeof import("./index");
let sync: typeof import("../sync/SyncEngine");
let sim: SimScope;

// a fresh station per test: the audit rows of withdrawals cannot be deleted
beforeEach(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
  sa = await import("./index");
  sync = await import("../sync/SyncEngine");
  sim = new SimScope();
  await db.transaction(stationRows(sim.baseUrl()));
});
afterEach(() => station?.stop());

const cred = (who: keyof typeof STAFF) => ({ cpf: STAFF[who].cpf, senha: STAFF[who].senha });
const all = (sql: string, values: (string | number | null)[] = []) => db.select<Record<string, unknown>>(sql, values);

/** usr-102 withdraws position 2 of envelope 34, publishes it and concludes it with usr-106. */
async function gradedWithdrawal() {
  const session = await signIn(db, sim, "carlos");
  const row = await sa.withdrawExam(db, {
    provaEnvelopeId: "pe-2",
    disciplinaId: SUBJECT,
    motivo: "Laudo de deficiência visual",
    tipoAtendimento: "Prova ampliada",
  });
  await sa.publishWithdrawals(db, session as unknown as SessionRow);
  const opened = await sa.openSpecialGrading(db, String(row.id));
  const written = await sa.concludeSpecialGrading(
    db,
    {
      atendimentoId: String(row.id),
      avaliacoes: [
        { notas: grades(2, 1.5, 1, 0.75, 2), idJustificativaZero: null },
        { notas: grades(2, 1.25, 1, 0.5, 2), idJustificativaZero: null },
      ],
      parecer: "  Leitura com lupa. ",
      pedagoga: cred("pedagoga"),
      coordenador: { cpf: "123.456.789-09", senha: STAFF.carlos.senha },
    },
    opened.autorizacaoConclusao,
  );
  return { session, row, written };
}

describe("withdrawal to re-grade", () => {
  it("publishes, concludes with two persons, sends both, then re-grades under an authority and sends the pair", async () => {
    const { row, written } = await gradedWithdrawal();
    const publish = (await sim.log()).filter((e) => e.route === "/atendimentos-especiais");
    expect(publish.map((e) => [e.method, JSON.parse(e.body).idProvaEnvelope])).toEqual([["POST", "700342"]]);
    expect((await all("SELECT publicado_em FROM atendimento_especial_provas"))[0].publicado_em).toBeTruthy();

    expect(written.map((w) => [w.num_avaliador, w.soma_das_notas, w.coordenador_id, w.pedagoga_id])).toEqual([
      [1, 7.25, STAFF.carlos.id, STAFF.pedagoga.id],
      [2, 6.75, STAFF.carlos.id, STAFF.pedagoga.id],
    ]);
    expect(written[0].parecer_pedagogico).toBe("Leitura com lupa.");
    expect(JSON.parse(String(written[0].lista_respostas_json))[0]).toEqual({ id: "1501", resposta: 2 });
    expect(await all("SELECT status, operador_id, coordenador_id FROM atendimento_especial_provas")).toEqual([
      { status: "CONCLUIDA", operador_id: STAFF.carlos.id, coordenador_id: STAFF.carlos.id },
    ]);
    // a second conclusion is refused
    expect(
      await failureOf(
        sa.concludeSpecialGrading(db, {
          atendimentoId: String(row.id),
          avaliacoes: [],
          parecer: "",
          pedagoga: cred("pedagoga"),
          coordenador: cred("carlos"),
        }),
      ),
    ).toBe("Atendimento já concluído.");

    await sync.runSync(db, sim.baseUrl());
    const saves = (await sim.log()).filter((e) => e.route === "/salvarAvaliacaoAtendimentoEspecial");
    expect(saves.map((e) => e.status)).toEqual([200, 200]);
    expect(await all("SELECT status FROM avaliacoes_locais ORDER BY num_avaliador")).toEqual([
      { status: "SINCRONIZADO" },
      { status: "SINCRONIZADO" },
    ]);

    // re-grade authorised by usr-103
    const plan = await sa.planRegrade(db, row);
    expect(plan.questoes.map((q) => q.id)).toEqual(["1501", "1502", "1503", "1504", "1505"]);
    expect(await failureOf(sa.authorizeRegrade(db, plan, cred("carlos")))).toBe(
      "Autoridade não habilitada para autorizar esta recorreção.",
    );
    const authorization = await sa.authorizeRegrade(db, plan, cred("chefe"));
    const opened = await sa.openSpecialGrading(db, String(row.id));
    const regraded = await sa.concludeSpecialGrading(
      db,
      {
        atendimentoId: String(row.id),
        recorrecao: authorization,
        avaliacoes: [
          { notas: grades(2, 2, 1, 0.75, 2), idJustificativaZero: null },
          { notas: grades(2, 2, 1, 0.5, 2), idJustificativaZero: null },
        ],
        parecer: "Revisto",
        pedagoga: cred("pedagoga"),
        coordenador: cred("carlos"),
      },
      opened.autorizacaoConclusao,
    );
    expect(regraded.map((r) => r.id)).toEqual(plan.avaliacaoIds);
    expect(
      await all("SELECT avaliacao_id, substituida_por FROM avaliacoes_substituidas ORDER BY avaliacao_id"),
    ).toEqual(
      written
        .map((w, i) => ({ avaliacao_id: w.id, substituida_por: plan.avaliacaoIds[i] }))
        .sort((a, b) => String(a.avaliacao_id).localeCompare(String(b.avaliacao_id))),
    );
    const [pair] = await all("SELECT * FROM recorrecoes_especiais");
    expect(pair.estado).toBe("PENDENTE");
    expect(Object.keys(JSON.parse(String(pair.corpo_envio_json)))).toEqual([
      "autorizacaoId",
      "conclusaoId",
      "versaoBase",
      "parecerPedagogico",
      "coautoria",
      "avaliacoes",
    ]);

    await sync.runSync(db, sim.baseUrl());
    const pairs = (await sim.log()).filter((e) => e.route.endsWith("/recorrecao/par"));
    expect(pairs).toHaveLength(1);
    expect(pairs[0].headers["x-idempotency-key"]).toBe(plan.conclusaoId);
    expect(pairs[0].body).toBe(pair.corpo_envio_json);
    expect(await all("SELECT estado, ultimo_erro FROM recorrecoes_especiais")).toEqual([
      { estado: "SINCRONIZADO", ultimo_erro: null },
    ]);
    const stored = await all("SELECT status, recibo_json FROM avaliacoes_locais ORDER BY num_avaliador");
    expect(stored.map((s) => [s.status, JSON.parse(String(s.recibo_json)).id])).toEqual([
      ["SINCRONIZADO", plan.avaliacaoIds[0]],
      ["SINCRONIZADO", plan.avaliacaoIds[1]],
    ]);
  });
});

describe("sendRegradePair", () => {
  const clock: Clock = { agora: () => Date.now(), aleatorio: () => 0 };
  const foreignReceipt = (ids: string[]) => ({
    success: true,
    conclusaoId: "K",
    versao: "a".repeat(64),
    recibos: [
      { id: ids[0], recebidoEm: "2026-12-14T10:00:00Z" },
      { id: crypto.randomUUID(), recebidoEm: "2026-12-14T10:00:00Z" },
    ],
  });

  async function storedPair() {
    const session = (await signIn(db, sim, "carlos")) as unknown as SessionRow;
    const ids = [crypto.randomUUID(), crypto.randomUUID()];
    const conclusao = crypto.randomUUID();
    await db.transaction([
      {
        query: `INSERT INTO atendimento_especial_provas (id, servidor_url, cod_evento, cod_disciplina, disciplina_id,
          id_prova_envelope, num_envelope, num_posicao, tipo_atendimento, status, questoes_json, documento_fixture, criado_em,
          concluido_em) VALUES ('ae', ?, '2026', '15', ?, '700342', 34, 2, 'x', 'CONCLUIDA', '[]', '', 'x', 'x')`,
        bindValues: [sim.baseUrl(), SUBJECT],
      },
      ...ids.map((id, i) => ({
        query: `INSERT INTO avaliacoes_locais (id, disciplina_id, corretor_id, notas_json, soma_das_notas, criado_em,
          num_avaliador, id_prova_envelope, cod_evento, cod_disciplina, servidor_url, origem, atendimento_especial_id,
          pedagoga_id, coordenador_id, lista_respostas_json)
          VALUES (?, ?, ?, '{}', 1, 'x', ?, '700342', '2026', '15', ?, 'ATENDIMENTO_ESPECIAL', 'ae', ?, ?, '[]')`,
        bindValues: [id, SUBJECT, STAFF.carlos.id, i + 1, sim.baseUrl(), STAFF.pedagoga.id, STAFF.carlos.id],
      })),
      {
        query: `INSERT INTO recorrecoes_especiais (conclusao_id, atendimento_id, servidor_url, operador_id, operador_real_id,
          autorizacao_id, versao_base, autorizacao_expira_em, avaliacao1_id, avaliacao2_id, corpo_envio_json, criado_em)
          VALUES (?, 'ae', ?, ?, ?, ?, ?, 'x', ?, ?, '{"corpo":1}', 'x')`,
        bindValues: [
          conclusao,
          sim.baseUrl(),
          STAFF.carlos.id,
          STAFF.carlos.id,
          crypto.randomUUID(),
          "a".repeat(64),
          ids[0],
          ids[1],
        ],
      },
    ]);
    const [pair] = await all("SELECT * FROM recorrecoes_especiais");
    return { session, ids, pair };
  }

  const options = {
    chavePausa: "sync_pausa:x",
    chaveBloqueio: "sync_reautenticacao:s",
    falhasDestino: 0,
    validarRecibo: () => true,
  };

  it.each<[string, Partial<Rule> | "valid" | "foreign", string, string, boolean, string | null]>([
    ["valid 200", "valid", "SINCRONIZADO", "SINCRONIZADO", false, null],
    ["200 with a foreign receipt", "foreign", "PENDENTE", "PENDENTE", true, "CONTRATO"],
    ["428", { status: 428, body: {} }, "AUTORIZACAO_EXPIRADA", "PENDENTE", false, null],
    ["409", { status: 409, body: { message: "Par divergente." } }, "CONFLITO", "CONFLITO", false, null],
    ["422", { status: 422, body: {} }, "QUARENTENA", "QUARENTENA", false, null],
    ["401", { status: 401, body: {} }, "PENDENTE", "PENDENTE", true, "401"],
    ["500", { status: 500, body: {} }, "PENDENTE", "PENDENTE", true, "pausa"],
    ["no reply", { dropConnection: true }, "PENDENTE", "PENDENTE", true, "pausa"],
  ])("%s", async (_name, reply, pairState, evaluationState, stops, mark) => {
    const { session, ids, pair } = await storedPair();
    const body =
      reply === "valid"
        ? {
            success: true,
            conclusaoId: pair.conclusao_id,
            versao: "b".repeat(64),
            recibos: ids.map((id) => ({ id, recebidoEm: "2026-12-14T10:00:00Z" })),
          }
        : reply === "foreign"
          ? { ...foreignReceipt(ids), conclusaoId: pair.conclusao_id }
          : undefined;
    await sim.addRules({
      method: "POST",
      path: "/atendimentos-especiais/*",
      ...(body ? { status: 200, body } : (reply as Partial<Rule>)),
    } as Rule);
    expect(await sa.sendRegradePair(db, session, pair, clock, options)).toBe(stops);
    expect(await all("SELECT estado FROM recorrecoes_especiais")).toEqual([{ estado: pairState }]);
    const evaluations = await all(
      "SELECT status, tentativas, proxima_tentativa_em FROM avaliacoes_locais ORDER BY num_avaliador",
    );
    expect(evaluations.map((e) => [e.status, e.tentativas])).toEqual([
      [evaluationState, 1],
      [evaluationState, 1],
    ]);
    expect(await all("SELECT resultado FROM tentativas_envio")).toHaveLength(2);
    const settings = await all("SELECT chave, valor FROM configuracoes_locais WHERE chave LIKE 'sync_%'");
    if (mark === null) expect(settings).toEqual([]);
    else if (mark === "pausa") {
      expect(settings.map((s) => s.chave)).toEqual(["sync_pausa:x"]);
      expect(evaluations[0].proxima_tentativa_em).toBeTruthy();
    } else expect(settings).toEqual([{ chave: "sync_reautenticacao:s", valor: JSON.stringify({ motivo: mark }) }]);
    const sent = (await sim.log()).filter((e) => e.route.endsWith("/recorrecao/par"));
    expect(sent.map((e) => [e.headers["x-idempotency-key"], e.body])).toEqual([[pair.conclusao_id, '{"corpo":1}']]);
  });

  it("retries the identical body under the same key, and skips an expired pair", async () => {
    const { session, pair } = await storedPair();
    await sim.addRules({ method: "POST", path: "/atendimentos-especiais/*", status: 503, body: {}, times: 1 });
    expect(await sa.sendRegradePair(db, session, pair, clock, options)).toBe(true);
    const later: Clock = { agora: () => Date.now() + 3_600_000, aleatorio: () => 0 };
    await sim.addRules({ method: "POST", path: "/atendimentos-especiais/*", status: 428, body: {} });
    expect(await sa.sendRegradePair(db, session, pair, later, options)).toBe(false);
    const sent = (await sim.log()).filter((e) => e.route.endsWith("/recorrecao/par"));
    expect(sent).toHaveLength(2);
    expect(sent[1].body).toBe(sent[0].body);
    expect(sent[1].headers["x-idempotency-key"]).toBe(sent[0].headers["x-idempotency-key"]);
    const [expired] = await all("SELECT * FROM recorrecoes_especiais");
    expect(expired.estado).toBe("AUTORIZACAO_EXPIRADA");
    expect(await sa.sendRegradePair(db, session, expired, later, options)).toBe(false);
    expect((await sim.log()).filter((e) => e.route.endsWith("/recorrecao/par"))).toHaveLength(2);
  });
});
