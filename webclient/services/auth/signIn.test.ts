// Online and offline sign-in against the simulator over real HTTPS through the
// real HTTP bridge and database of the headless native core.
import { describe, expect, it } from "vitest";
import type { Rule } from "../../../tools/central-simulator/server";
import { CLOCK_MOVED_BACK } from "../central/clock";
import { AuthBlockedError, ClockGuardError, CredentialRejectedError, StaleAuthResultError } from "../central/errors";
import { MSG, PENDING_PREFIX } from "./messages";
import {
  authStationForFile,
  failure,
  freshService,
  pendingRows,
  sessionRows,
  setSetting,
  userRow,
  USERS,
} from "./test/authStation";

const fx = authStationForFile();
const { corretor } = USERS;

function loginRule(rule: Omit<Rule, "path" | "method">): Rule {
  return { method: "POST", path: "/auth/login", ...rule };
}

const validUser = { id: "usr-101", cpf: "529.982.247-25", nome: "Ana", email: "a@x.br", perfil: "Corretor", ativo: 1 };

describe("online sign-in replies", () => {
  // Each case starts with no local user, so an offline attempt ends in "CPF ou senha inválidos".
  const cases: {
    name: string;
    user?: { cpf: string; senha: string };
    rules?: Rule[];
    message: string | null;
    kind?: unknown;
    offline: boolean;
    pending: number;
    rejected?: boolean;
    status?: number;
  }[] = [
    { name: "200", message: null, offline: false, pending: 0, status: 200 },
    {
      name: "500",
      rules: [loginRule({ status: 500, body: {} })],
      message: MSG.wrongCredentials,
      offline: true,
      pending: 0,
      status: 500,
    },
    {
      name: "401",
      user: { cpf: corretor.cpf, senha: "errada" },
      message: MSG.wrongCredentials,
      kind: CredentialRejectedError,
      offline: false,
      pending: 1,
      rejected: true,
      status: 401,
    },
    {
      name: "403",
      rules: [loginRule({ status: 403, body: {} })],
      message: MSG.wrongCredentials,
      kind: CredentialRejectedError,
      offline: false,
      pending: 1,
      rejected: true,
    },
    {
      name: "inactive",
      user: USERS.inativo,
      message: MSG.inactiveUser,
      kind: CredentialRejectedError,
      offline: false,
      pending: 1,
      rejected: true,
    },
    {
      name: "Visitante",
      user: USERS.visitante,
      message: MSG.profileRefused,
      kind: CredentialRejectedError,
      offline: false,
      pending: 1,
      rejected: true,
    },
    {
      name: "blank token",
      rules: [loginRule({ body: { token: "  ", usuario: validUser } })],
      message: MSG.wrongCredentials,
      offline: true,
      pending: 0,
    },
    {
      name: "CPF mismatch",
      rules: [loginRule({ body: { token: "t", usuario: { ...validUser, cpf: "111.444.777-35" } } })],
      message: MSG.wrongCredentials,
      offline: true,
      pending: 0,
    },
    {
      name: "not JSON",
      rules: [loginRule({ rawBody: "<html>oi</html>" })],
      message: MSG.wrongCredentials,
      offline: true,
      pending: 0,
    },
    {
      name: "dropped connection",
      rules: [loginRule({ dropConnection: true })],
      message: MSG.wrongCredentials,
      offline: true,
      pending: 0,
    },
    {
      name: "307",
      rules: [loginRule({ status: 307, redirectTo: "https://127.0.0.1:47444/api/auth/login" })],
      message: MSG.wrongCredentials,
      offline: true,
      pending: 0,
      status: 307,
    },
  ];

  it.each(cases)("$name", async (c) => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    if (c.rules) await sim.addRules(...c.rules);
    const user = c.user ?? corretor;
    const attempt = svc.login({ cpf: user.cpf, senha: user.senha });
    if (c.message === null) {
      const state = await attempt;
      expect(state.isOffline).toBe(false);
      expect(state.usuario.id).toBe("usr-101");
    } else {
      const error = await failure(attempt);
      expect(error.message).toBe(c.message);
      if (c.kind) expect(error).toBeInstanceOf(c.kind);
    }
    const diagnostic = svc.getLastDiagnostic()!;
    expect(diagnostic.online?.attempted).toBe(true);
    expect(diagnostic.cpf).toBe(`***.***.***-${user.cpf.slice(-2)}`);
    if (c.status) expect(diagnostic.online?.status).toBe(c.status);
    expect(Boolean(diagnostic.offline?.attempted)).toBe(c.offline);
    const pending = await pendingRows(db);
    expect(pending).toHaveLength(c.pending);
    if (c.rejected) expect(JSON.parse(pending[0].valor)).toMatchObject({ state: "rejected", serverUrl: sim.baseUrl() });
    // the station never sent the password to another origin
    expect((await sim.log()).filter((e) => e.origin !== "central")).toHaveLength(0);
  });

  it("stores the user, the session, the clock reference and a forced watermark", async () => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    // the watermark ahead of the central time is lowered by a reply with a Date header
    await setSetting(db, "ultimo_instante_visto", String(Date.now() + 3_600_000));
    const state = await svc.login({ cpf: "529.982.247-25", senha: corretor.senha });
    const row = (await userRow(db, "usr-101"))!;
    expect(row).toMatchObject({ servidor_url: sim.baseUrl(), ativo: 1, perfil: "Corretor", salt: null });
    expect(row.senha_hash).toMatch(/^\$2[aby]\$10\$/);
    expect(row.senha_cript).toBe(row.senha_hash);
    const [session] = await sessionRows(db);
    expect(session).toMatchObject({
      id: state.sessao.id,
      usuario_id: "usr-101",
      offline_valido: 0,
      versao: 1,
      servidor_url: sim.baseUrl(),
      impersonated_by_usuario_id: null,
      representacao_id: null,
    });
    expect(Number(session.ttl_expiracao) - Date.parse(String(session.data_login))).toBe(480 * 60_000);
    const settings = await db.select<{ chave: string; valor: string }>(
      "SELECT chave, valor FROM configuracoes_locais WHERE chave IN ('referencia_relogio_central', 'ultimo_instante_visto')",
    );
    const watermark = Number(settings.find((s) => s.chave === "ultimo_instante_visto")!.valor);
    expect(watermark).toBeLessThan(Date.now() + 60_000);
    expect(JSON.parse(settings.find((s) => s.chave === "referencia_relogio_central")!.valor)).toMatchObject({
      central: expect.any(Number),
      local: expect.any(Number),
    });
    expect(await pendingRows(db)).toHaveLength(0);
  });

  it("keeps a stored hash that verifies and replaces one that does not", async () => {
    const db = fx.db();
    const { svc } = await freshService(db);
    await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
    const first = (await userRow(db, "usr-101"))!.senha_hash;
    await svc.logout();
    await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
    expect((await userRow(db, "usr-101"))!.senha_hash).toBe(first);
    await db.execute("UPDATE usuarios SET senha_hash = ?, senha_cript = NULL WHERE id = 'usr-101'", ["$2b$03$short"]);
    await svc.logout();
    await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
    const replaced = (await userRow(db, "usr-101"))!.senha_hash;
    expect(replaced).not.toBe(first);
    expect(replaced).toMatch(/^\$2[aby]\$10\$/);
  });

  it("a reply without Date while the watermark is ahead fails on the clock and does not go offline", async () => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    await sim.addRules(loginRule({ date: null }));
    await setSetting(db, "ultimo_instante_visto", String(Date.now() + 3_600_000));
    const error = await failure(svc.login({ cpf: corretor.cpf, senha: corretor.senha }));
    expect(error).toBeInstanceOf(ClockGuardError);
    expect(error.message).toBe(CLOCK_MOVED_BACK);
    expect(svc.getLastDiagnostic()!.offline).toBeUndefined();
    expect(await pendingRows(db)).toHaveLength(0);
    expect(await sessionRows(db)).toHaveLength(0);
  });

  it("a reply slower than 8 s lets the offline sign-in run at once", async () => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    await sim.addRules(loginRule({ delayMs: 9_000 }));
    const started = Date.now();
    const error = await failure(svc.login({ cpf: corretor.cpf, senha: corretor.senha }));
    expect(Date.now() - started).toBeLessThan(8_900);
    expect(error.message).toBe(MSG.wrongCredentials);
    expect(svc.getLastDiagnostic()!.offline?.attempted).toBe(true);
  }, 20_000);

  it("a network failure through an address holding a blocking word still lets the offline sign-in run", async () => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    await svc.updateConfig({ baseUrlServidor: sim.baseUrl("central", "/ambiente-producao/api") });
    await sim.addRules({ path: "*", dropConnection: true });
    const error = await failure(svc.login({ cpf: corretor.cpf, senha: corretor.senha }));
    expect(error.message).toBe(MSG.wrongCredentials);
    expect(svc.getLastDiagnostic()!.offline?.attempted).toBe(true);
  });

  it("an address outside the bridge's allow-list ends the sign-in with the bridge's refusal", async () => {
    const db = fx.db();
    const { svc } = await freshService(db);
    await svc.updateConfig({ baseUrlServidor: "https://127.0.0.1:1/api" });
    const error = await failure(svc.login({ cpf: corretor.cpf, senha: corretor.senha }));
    expect(error.message).toMatch(/^url not allowed on the configured scope: /);
    expect(svc.getLastDiagnostic()!.offline).toBeUndefined();
    // the pending record stays: offline access of this CPF stays blocked
    expect(await pendingRows(db)).toHaveLength(1);
  });
});

describe("rejection and the offline sign-in", () => {
  it("500 signs in offline; 401 invalidates the rows and blocks offline until an online sign-in", async () => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
    await svc.logout();

    await sim.addRules(loginRule({ status: 500, body: { mensagem: "fora" }, times: 1 }));
    const offline = await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
    expect(offline.isOffline).toBe(true);
    expect(offline.sessao.offline_valido).toBe(1);
    expect(svc.getLastDiagnostic()).toMatchObject({
      online: { attempted: true, status: 500, error: "HTTP 500" },
      offline: { attempted: true, matchedUser: { ativo: 1 } },
    });

    // a wrong password at the central service rejects the CPF and ends that session
    const rejected = await failure(svc.login({ cpf: corretor.cpf, senha: "outra-senha" }));
    expect(rejected).toBeInstanceOf(CredentialRejectedError);
    expect(await userRow(db, "usr-101")).toMatchObject({
      ativo: 0,
      senha_hash: "",
      senha_cript: null,
      autorizacao_offline_ate: null,
    });
    expect(await sessionRows(db)).toHaveLength(0);

    await sim.addRules({ path: "*", dropConnection: true });
    const blocked = await failure(svc.login({ cpf: corretor.cpf, senha: corretor.senha }));
    expect(blocked).toBeInstanceOf(CredentialRejectedError);
    expect(blocked.message).toBe(MSG.wrongCredentials);

    // a fresh service (next start) still refuses: the record says "rejected"
    const { svc: next } = await freshServiceKeeping(db, sim);
    expect((await failure(next.login({ cpf: corretor.cpf, senha: corretor.senha }))).message).toBe(
      MSG.wrongCredentials,
    );

    await sim.clearRules();
    const online = await next.login({ cpf: corretor.cpf, senha: corretor.senha });
    expect(online.isOffline).toBe(false);
    expect(await pendingRows(db)).toHaveLength(0);
    expect(await userRow(db, "usr-101")).toMatchObject({ ativo: 1 });
  });

  it("refuses the offline sign-in in each of these states", async () => {
    const db = fx.db();
    type Setup = (ctx: { sim: string }) => Promise<void>;
    const later = new Date(Date.now() + 2 * 3_600_000).toISOString();
    const cases: { name: string; setup: Setup; message: string; kind?: unknown; senha?: string }[] = [
      {
        name: "pending record left by an interrupted sign-in",
        setup: ({ sim }) =>
          setSetting(db, `${PENDING_PREFIX}x`, JSON.stringify({ cpf: corretor.cpf, serverUrl: sim, state: "pending" })),
        message: MSG.pendingBlock,
        kind: AuthBlockedError,
      },
      {
        name: "unreadable record of any CPF",
        setup: () => setSetting(db, `${PENDING_PREFIX}y`, "{não é json"),
        message: MSG.invalidPending,
        kind: AuthBlockedError,
      },
      {
        name: "clock behind the watermark",
        setup: () => setSetting(db, "ultimo_instante_visto", String(Date.now() + 3_600_000)),
        message: CLOCK_MOVED_BACK,
        kind: ClockGuardError,
      },
      {
        name: "no offline authorisation",
        setup: async () => {
          await db.execute("UPDATE usuarios SET autorizacao_offline_ate = NULL");
        },
        message: MSG.noOfflineAuthorisation,
      },
      {
        name: "offline authorisation past",
        setup: async () => {
          await db.execute("UPDATE usuarios SET autorizacao_offline_ate = ?", [
            new Date(Date.now() - 1000).toISOString(),
          ]);
        },
        message: MSG.offlineExpired,
      },
      {
        name: "offline authorisation unreadable",
        setup: async () => {
          await db.execute("UPDATE usuarios SET autorizacao_offline_ate = 'amanhã'");
        },
        message: MSG.offlineExpired,
      },
      { name: "wrong password", setup: async () => {}, message: MSG.wrongCredentials, senha: "errada1" },
      {
        name: "user of another server",
        setup: async () => {
          await db.execute("UPDATE usuarios SET servidor_url = 'https://127.0.0.1:47444/api'");
        },
        message: MSG.wrongCredentials,
      },
    ];
    for (const c of cases) {
      const { svc, sim } = await freshService(db);
      await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
      await svc.logout();
      await sim.addRules({ path: "*", dropConnection: true });
      await c.setup({ sim: sim.baseUrl() });
      const error = await failure(svc.login({ cpf: corretor.cpf, senha: c.senha ?? corretor.senha }));
      expect(error.message, c.name).toBe(c.message);
      if (c.kind) expect(error, c.name).toBeInstanceOf(c.kind);
      expect(await sessionRows(db), c.name).toHaveLength(0);
    }
    // the offline session ends with the offline authorisation when that comes first
    const { svc, sim } = await freshService(db);
    await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
    await svc.logout();
    await db.execute("UPDATE usuarios SET autorizacao_offline_ate = ?", [later]);
    await sim.addRules({ path: "*", dropConnection: true });
    const state = await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
    expect(state.sessao.ttl_expiracao).toBe(Date.parse(later));
  });

  it("a successful online sign-in removes an unreadable record", async () => {
    const db = fx.db();
    const { svc } = await freshService(db);
    await setSetting(db, `${PENDING_PREFIX}z`, "[[[");
    await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
    expect(await pendingRows(db)).toHaveLength(0);
  });
});

describe("stale results", () => {
  it.each([
    ["sign-out", (svc: import("./AuthService").AuthService) => svc.logout()],
    [
      "server change",
      (svc: import("./AuthService").AuthService) =>
        svc.updateConfig({ baseUrlServidor: "https://127.0.0.1:47444/api" }),
    ],
  ])("%s while the reply is held discards it and writes nothing", async (_name, interrupt) => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    await sim.addRules(loginRule({ delayMs: 1_500, times: 1 }));
    const attempt = failure(svc.login({ cpf: corretor.cpf, senha: corretor.senha }));
    await new Promise((r) => setTimeout(r, 500));
    await interrupt(svc);
    const error = await attempt;
    expect(error).toBeInstanceOf(StaleAuthResultError);
    expect(error.message).toBe(MSG.staleBeforeHash);
    expect(await userRow(db, "usr-101")).toBeUndefined();
    expect(await sessionRows(db)).toHaveLength(0);
    expect(await pendingRows(db)).toHaveLength(0);
  });
});

/** A new service (as after a restart) over the same database and scope, without emptying anything. */
async function freshServiceKeeping(
  db: import("../../database/types").DatabaseHandle,
  sim: import("../../../tools/central-simulator/control").SimScope,
) {
  const { AuthService } = await import("./AuthService");
  const svc = new AuthService(Promise.resolve(db), { baseUrlServidor: sim.baseUrl() });
  svc.configured = true;
  return { svc };
}
