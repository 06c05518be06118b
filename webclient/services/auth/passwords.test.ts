// Password recovery and change against the simulator, and what each outcome
// does to the offline sign-in of that CPF on that server.
import { afterEach, describe, expect, it } from "vitest";
import { PasswordChangeConfirmedError, PasswordRequestRejectedError } from "../central/errors";
import { verifyPassword } from "../central/passwords";
import { MSG, passwordNotConfirmed } from "./messages";
import { setOnlineProbe } from "./online";
import { authStationForFile, failure, freshService, pendingRows, userRow, USERS } from "./test/authStation";

const fx = authStationForFile();
const { corretor } = USERS;
const email = "ana.souza@orvane.edu.br";
const change = (novaSenha: string, senhaAtual: string = corretor.senha) => ({
  cpf: corretor.cpf,
  email,
  senhaAtual,
  novaSenha,
});

afterEach(() => setOnlineProbe(null));

/** A service whose user signed in online once and then out, ready for an offline sign-in. */
async function signedInOnce() {
  const db = fx.db();
  const { svc, sim } = await freshService(db);
  const user = (await sim.state()).users.find((u: { id: string }) => u.id === corretor.id);
  await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
  await svc.logout();
  return { db, svc, sim, email: user.email as string };
}

async function offlineSignIn(
  svc: import("./AuthService").AuthService,
  sim: import("../../../tools/central-simulator/control").SimScope,
  senha: string,
) {
  await sim.addRules({ path: "/auth/login", dropConnection: true });
  try {
    return await svc.login({ cpf: corretor.cpf, senha });
  } finally {
    await sim.clearRules();
  }
}

describe("password change", () => {
  it.each([
    {
      name: "500",
      reply: { status: 500, body: {} },
      message: passwordNotConfirmed(500),
      kind: Error,
      offline: MSG.pendingBlock,
    },
    {
      name: "200 with an empty body",
      reply: { status: 200, body: {} },
      message: passwordNotConfirmed(200),
      kind: Error,
      offline: MSG.pendingBlock,
    },
    {
      name: "400 with mensagem",
      reply: { status: 400, body: { mensagem: "Senha atual não confere." } },
      message: "Senha atual não confere.",
      kind: PasswordRequestRejectedError,
      offline: null,
    },
    {
      name: "200 with success false",
      reply: { status: 200, body: { success: false } },
      message: passwordNotConfirmed(200),
      kind: PasswordRequestRejectedError,
      offline: null,
    },
  ])("answered $name", async (c) => {
    const { db, svc, sim, email: mail } = await signedInOnce();
    await sim.addRules({ method: "POST", path: "/auth/alterar-senha", ...c.reply });
    const error = await failure(svc.alterarSenha({ ...change("nova-senha-1"), email: mail }));
    expect(error.message).toBe(c.message);
    expect(error).toBeInstanceOf(c.kind);
    expect(await pendingRows(db)).toHaveLength(c.offline ? 1 : 0);
    await sim.clearRules();
    if (c.offline) {
      expect((await failure(offlineSignIn(svc, sim, corretor.senha))).message).toBe(c.offline);
    } else {
      expect((await offlineSignIn(svc, sim, corretor.senha)).isOffline).toBe(true);
    }
  });

  it("a confirmed change replaces this station's hash and keeps a rejected record", async () => {
    const { db, svc, sim, email: mail } = await signedInOnce();
    await sim.addRules({ method: "POST", path: "/auth/alterar-senha", status: 204, times: 1 });
    await db.execute("INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES (?, ?, ?)", [
      "auth_verificacao_pendente:outro",
      JSON.stringify({ cpf: corretor.cpf, serverUrl: "https://127.0.0.1:47444/api", state: "rejected" }),
      new Date().toISOString(),
    ]);
    const before = svc.authEpoch;
    await svc.alterarSenha({ ...change("nova-senha-2"), email: mail });
    expect(svc.authEpoch).toBe(before + 1);
    const row = (await userRow(db, corretor.id))!;
    expect(await verifyPassword("nova-senha-2", String(row.senha_hash))).toBe(true);
    expect(row.senha_cript).toBe(row.senha_hash);
    expect((await pendingRows(db)).map((r) => r.chave)).toEqual(["auth_verificacao_pendente:outro"]);
    expect((await offlineSignIn(svc, sim, "nova-senha-2")).isOffline).toBe(true);
  });

  it("a change confirmed after the server changed is reported and leaves the record in place", async () => {
    const { db, svc, sim, email: mail } = await signedInOnce();
    await sim.addRules({ method: "POST", path: "/auth/alterar-senha", delayMs: 1_000, times: 1 });
    const pending = failure(svc.alterarSenha({ ...change("nova-senha-3"), email: mail }));
    await new Promise((r) => setTimeout(r, 300));
    await svc.updateConfig({ baseUrlServidor: sim.baseUrl("admissions") });
    const error = await pending;
    expect(error).toBeInstanceOf(PasswordChangeConfirmedError);
    expect(error.message).toBe(MSG.changedReplyDiscarded);
    expect(await pendingRows(db)).toHaveLength(1);
  });

  it("checks the input in order and refuses while the web view is offline, without a request", async () => {
    const { svc, sim } = await signedInOnce();
    await sim.clearLog();
    const cases: [Parameters<typeof svc.alterarSenha>[0], string][] = [
      [{ ...change("abcdef"), cpf: "529.982.247-24" }, MSG.invalidCpf],
      [{ ...change("abcdef"), email: "sem-arroba" }, MSG.invalidEmail],
      [change("abcdef", ""), MSG.currentPasswordRequired],
      [change("abc"), "A nova senha deve conter pelo menos seis caracteres."],
    ];
    for (const [input, message] of cases) expect((await failure(svc.alterarSenha(input))).message).toBe(message);
    setOnlineProbe(() => false);
    expect((await failure(svc.alterarSenha(change("abcdef")))).message).toBe(MSG.passwordOffline);
    expect((await failure(svc.esqueciSenha(corretor.cpf))).message).toBe(MSG.passwordOffline);
    expect(await sim.log()).toHaveLength(0);
  });
});

describe("password recovery", () => {
  it("sends the CPF digits and refuses a second one for the same CPF while the first runs", async () => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    await sim.addRules({ method: "POST", path: "/auth/esqueci-senha", delayMs: 500, times: 1 });
    const first = svc.esqueciSenha("529.982.247-25");
    expect((await failure(svc.esqueciSenha(corretor.cpf))).message).toBe(MSG.recoveryRunning);
    await first;
    expect((await sim.state()).passwordResets).toEqual([corretor.cpf]);
    await sim.addRules({ method: "POST", path: "/auth/esqueci-senha", dropConnection: true });
    expect((await failure(svc.esqueciSenha(corretor.cpf))).message).toBe(MSG.passwordTransport);
  });
});
