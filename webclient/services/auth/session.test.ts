// Validation of the session row on a controlled central clock (the stored
// clock reference is edited), grace for a deferred session, sign-out and the
// response to a change of the configured server.
import { describe, expect, it } from "vitest";
import { CLOCK_MOVED_BACK } from "../central/clock";
import { ClockGuardError } from "../central/errors";
import { PENDING_PREFIX } from "./messages";
import {
  authStationForFile,
  failure,
  freshService,
  sessionRows,
  setCentralTime,
  setSetting,
  USERS,
} from "./test/authStation";

const fx = authStationForFile();
const { corretor } = USERS;
const MIN = 60_000;

describe("validation", () => {
  it("runs on grace only for the deferred session, 15 minutes from the first deferred validation past the end", async () => {
    const db = fx.db();
    const { svc } = await freshService(db);
    const { sessao } = await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
    const end = sessao.ttl_expiracao;

    await setCentralTime(db, end - MIN);
    expect((await svc.validateSession())?.ttlExpired).toBe(false);

    await setCentralTime(db, end + 10 * MIN);
    const onGrace = await svc.validateSession({ adiarTTLDeSessao: sessao.id });
    expect(onGrace?.ttlExpired).toBe(true);
    expect(await svc.validateSession({ adiarTTLDeSessao: "outra" })).toBeNull();
    expect(await sessionRows(db)).toHaveLength(0);

    // again: the grace runs out 15 minutes after the first deferred validation (a minute of margin each side,
    // since the effective time also moves with the real time between the steps)
    const second = await freshService(db);
    const row = (await second.svc.login({ cpf: corretor.cpf, senha: corretor.senha })).sessao;
    await setCentralTime(db, row.ttl_expiracao + 10 * MIN);
    expect((await second.svc.validateSession({ adiarTTLDeSessao: row.id }))?.ttlExpired).toBe(true);
    await setCentralTime(db, row.ttl_expiracao + 24 * MIN);
    expect((await second.svc.validateSession({ adiarTTLDeSessao: row.id }))?.ttlExpired).toBe(true);
    await setCentralTime(db, row.ttl_expiracao + 26 * MIN);
    expect(await second.svc.validateSession({ adiarTTLDeSessao: row.id })).toBeNull();
  });

  it("signs out on each of these rules", async () => {
    const db = fx.db();
    const cases: [string, (ctx: { server: string; id: string }) => Promise<unknown>][] = [
      [
        "24 h after sign-in",
        async ({ id }) => {
          const [row] = await db.select<{ data_login: string }>("SELECT data_login FROM sessao_usuario WHERE id = ?", [
            id,
          ]);
          await db.execute("UPDATE sessao_usuario SET ttl_expiracao = ?", [Date.now() + 48 * 60 * MIN]);
          await setCentralTime(db, Date.parse(row.data_login) + 1_440 * MIN);
        },
      ],
      ["unreadable data_login", () => db.execute("UPDATE sessao_usuario SET data_login = 'ontem'")],
      [
        "row of another server",
        () => db.execute("UPDATE sessao_usuario SET servidor_url = 'https://127.0.0.1:47444/api'"),
      ],
      ["user inactive", () => db.execute("UPDATE usuarios SET ativo = 0")],
      ["user of another server", () => db.execute("UPDATE usuarios SET servidor_url = 'https://127.0.0.1:47444/api'")],
      [
        "offline authorisation unreadable",
        () => db.execute("UPDATE sessao_usuario SET autorizacao_offline_ate = 'logo'"),
      ],
      [
        "online representation unknown to the service",
        () => db.execute("UPDATE sessao_usuario SET representacao_id = 'r-1'"),
      ],
      [
        "pending record of the CPF",
        ({ server }) =>
          setSetting(
            db,
            `${PENDING_PREFIX}v`,
            JSON.stringify({ cpf: corretor.cpf, serverUrl: server, state: "pending" }),
          ),
      ],
    ];
    for (const [name, change] of cases) {
      const { svc, sim } = await freshService(db);
      const { sessao } = await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
      await change({ server: sim.baseUrl(), id: sessao.id });
      expect(await svc.validateSession(), name).toBeNull();
      expect(await sessionRows(db), name).toHaveLength(0);
    }
  });

  it("a clock behind the watermark signs out with the clock failure", async () => {
    const db = fx.db();
    const { svc } = await freshService(db);
    await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
    await setSetting(db, "ultimo_instante_visto", String(Date.now() + 3_600_000));
    const error = await failure(svc.validateSession());
    expect(error).toBeInstanceOf(ClockGuardError);
    expect(error.message).toBe(CLOCK_MOVED_BACK);
    expect(await sessionRows(db)).toHaveLength(0);
  });

  it("stores the validated time as the watermark", async () => {
    const db = fx.db();
    const { svc } = await freshService(db);
    await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
    const t = Date.now() + 5 * MIN;
    await setCentralTime(db, t);
    await svc.validateSession();
    const [{ valor }] = await db.select<{ valor: string }>(
      "SELECT valor FROM configuracoes_locais WHERE chave = 'ultimo_instante_visto'",
    );
    expect(Number(valor)).toBeGreaterThanOrEqual(t);
  });
});

describe("configuration", () => {
  it("a change of server ends the session; at the first boot configuration only the epochs move", async () => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
    const epochs = [svc.serverEpoch, svc.authEpoch];
    await svc.updateConfig({ baseUrlServidor: sim.baseUrl("admissions") });
    expect([svc.serverEpoch, svc.authEpoch]).toEqual([epochs[0] + 1, epochs[1] + 1]);
    expect(await sessionRows(db)).toHaveLength(0);

    const boot = await freshService(db);
    const fresh = new (await import("./AuthService")).AuthService(Promise.resolve(db));
    await boot.svc.login({ cpf: corretor.cpf, senha: corretor.senha });
    await fresh.updateConfig({ baseUrlServidor: boot.sim.baseUrl(), timeoutSessaoMinutos: 2_000 }, true);
    expect([fresh.serverEpoch, fresh.authEpoch, fresh.config.timeoutSessaoMinutos]).toEqual([1, 1, 1_440]);
    expect(await sessionRows(db)).toHaveLength(1);
    // the same values again change nothing
    await fresh.updateConfig({ baseUrlServidor: boot.sim.baseUrl(), timeoutSessaoMinutos: 1_440 });
    expect([fresh.serverEpoch, fresh.authEpoch]).toEqual([1, 1]);
  });

  it("the lock runs tasks one after the other, whatever the earlier one's outcome", async () => {
    const db = fx.db();
    const { svc } = await freshService(db);
    const order: string[] = [];
    const a = svc.runWithTransactionLock(async () => {
      await new Promise((r) => setTimeout(r, 50));
      order.push("a");
      throw new Error("a falhou");
    });
    const b = svc.runWithTransactionLock(async () => {
      order.push("b");
      return 2;
    });
    await expect(a).rejects.toThrow("a falhou");
    await expect(b).resolves.toBe(2);
    expect(order).toEqual(["a", "b"]);
  });
});
