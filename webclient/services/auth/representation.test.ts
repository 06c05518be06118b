// Representation online (against the simulator's delegations) and offline
// (local switch of the session row), with the records of log_representacoes.
import { describe, expect, it, vi } from "vitest";
import type { DatabaseHandle } from "../../database/types";
import { MSG } from "./messages";
import { authStationForFile, failure, freshService, sessionRows, USERS } from "./test/authStation";

const fx = authStationForFile();
const { admin, corretor, coordenador } = USERS;

async function records(db: DatabaseHandle) {
  return db.select<Record<string, unknown>>("SELECT * FROM log_representacoes ORDER BY iniciado_em, rowid");
}

describe("online representation", () => {
  it("limits the represented session to the delegation and restores the administrator's at the end", async () => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    const adminState = await svc.login({ cpf: admin.cpf, senha: admin.senha });
    const adminTtl = adminState.sessao.ttl_expiracao;
    await sim.setDelegation({ expiresInMs: 60 * 60_000 });

    const rep = await svc.startImpersonation(corretor.id, "  conferência de notas  ");
    expect(rep).toMatchObject({ isImpersonated: true, isOffline: false, usuario: { id: corretor.id } });
    expect(rep.impersonatedBy?.id).toBe(admin.id);
    const [row] = await sessionRows(db);
    expect(row).toMatchObject({
      usuario_id: corretor.id,
      perfil: "Corretor",
      impersonated_by_usuario_id: admin.id,
      versao: 2,
      autorizacao_offline_ate: null,
    });
    expect(row.token).not.toBe(adminState.sessao.token);
    expect(Number(row.ttl_expiracao)).toBeLessThan(adminTtl - 6 * 3_600_000);
    const [record] = await records(db);
    expect(record).toMatchObject({
      id: row.representacao_id,
      admin_usuario_id: admin.id,
      representado_usuario_id: corretor.id,
      motivo: "conferência de notas",
      finalizado_em: null,
    });
    const start = (await sim.log()).find((e) => e.route === "/auth/representacoes")!;
    expect(JSON.parse(start.body)).toEqual({
      targetUserId: corretor.id,
      motivo: "conferência de notas",
      representacaoId: row.representacao_id,
    });
    // the represented user was not known to the station: stored without a password
    expect((await db.select("SELECT senha_hash, ativo FROM usuarios WHERE id = ?", [corretor.id]))[0]).toEqual({
      senha_hash: "",
      ativo: 1,
    });
    expect((await svc.validateSession())?.isImpersonated).toBe(true);

    const back = await svc.stopImpersonation();
    expect(back.usuario.id).toBe(admin.id);
    const [restored] = await sessionRows(db);
    expect(restored).toMatchObject({
      usuario_id: admin.id,
      token: adminState.sessao.token,
      ttl_expiracao: adminTtl,
      representacao_id: null,
      impersonated_by_usuario_id: null,
      versao: 3,
    });
    expect((await records(db))[0].finalizado_em).not.toBeNull();
    expect((await sim.state()).representations[0].closed).toBe(true);
    expect((await svc.validateSession())?.usuario.id).toBe(admin.id);
  });

  it.each([
    ["the administrator's own token", { reuseAdminToken: true }, MSG.invalidDelegation],
    ["an end before the central time", { expiresInMs: -60_000 }, MSG.delegationExpired],
  ])("a delegation with %s is refused and closed remotely", async (_name, delegation, message) => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    await svc.login({ cpf: admin.cpf, senha: admin.senha });
    await sim.setDelegation(delegation);
    const error = await failure(svc.startImpersonation(corretor.id, "suporte"));
    expect(error.message).toBe(message);
    const log = await sim.log();
    const id = JSON.parse(log.find((e) => e.route === "/auth/representacoes")!.body).representacaoId;
    expect(log.some((e) => e.route === `/auth/representacoes/${id}/encerrar`)).toBe(true);
    expect(await records(db)).toHaveLength(0);
    expect((await sessionRows(db))[0]).toMatchObject({ usuario_id: admin.id, versao: 1 });
  });

  it("an unconfirmed closing keeps the representation; a failed start's closing is retried before the next start", async () => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    await svc.login({ cpf: admin.cpf, senha: admin.senha });
    await svc.startImpersonation(corretor.id, "primeira");
    await sim.addRules({ method: "POST", path: "/auth/representacoes/*", times: 1, body: { success: false } });
    expect((await failure(svc.stopImpersonation())).message).toBe(MSG.closingNotConfirmed);
    expect((await svc.validateSession())?.isImpersonated).toBe(true);
    await svc.stopImpersonation();

    // a refused delegation whose closing is not confirmed either stays queued
    await sim.setDelegation({ reuseAdminToken: true });
    await sim.addRules({ method: "POST", path: "/auth/representacoes/*", times: 1, status: 503, body: {} });
    expect((await failure(svc.startImpersonation(corretor.id, "segunda"))).message).toBe(MSG.invalidDelegation);
    const refused = JSON.parse((await sim.log()).filter((e) => e.route === "/auth/representacoes").at(-1)!.body);
    await sim.setDelegation({});
    await sim.clearLog();
    await svc.startImpersonation(corretor.id, "terceira");
    const routes = (await sim.log()).map((e) => e.route);
    expect(routes).toEqual([`/auth/representacoes/${refused.representacaoId}/encerrar`, "/auth/representacoes"]);
    expect(svc.pendingRepresentationClosures.size).toBe(0);
  });

  it("a refused delegation whose closing the central service does not know is counted as closed", async () => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    await svc.login({ cpf: admin.cpf, senha: admin.senha });
    const logged = vi.spyOn(console, "log");
    try {
      // the central service opens the delegation under an id of its own: the station refuses the reply, and
      // the closing of the id the station chose is answered 404
      await sim.setDelegation({ ownId: true });
      expect((await failure(svc.startImpersonation(corretor.id, "primeira"))).message).toBe(MSG.invalidDelegation);
      const chosen = JSON.parse((await sim.log()).find((e) => e.route === "/auth/representacoes")!.body);
      const closing = (await sim.log()).find(
        (e) => e.route === `/auth/representacoes/${chosen.representacaoId}/encerrar`,
      );
      expect(closing?.status).toBe(404);
      expect(svc.pendingRepresentationClosures.size).toBe(0);
      expect(logged.mock.calls.flat().join("\n")).toContain(
        `Encerramento da representação ${chosen.representacaoId}: a central não a conhece (HTTP 404)`,
      );

      // a closing left queued from a failed start and answered 404 on its retry does not stop the next start
      await sim.addRules({ method: "POST", path: "/auth/representacoes/*", times: 1, status: 503, body: {} });
      expect((await failure(svc.startImpersonation(corretor.id, "segunda"))).message).toBe(MSG.invalidDelegation);
      expect(svc.pendingRepresentationClosures.size).toBe(1);

      await sim.setDelegation({});
      await sim.clearLog();
      const rep = await svc.startImpersonation(corretor.id, "terceira");
      expect(rep).toMatchObject({ isImpersonated: true, usuario: { id: corretor.id } });
      expect((await sim.log()).map((e) => [e.route.replace(/[0-9a-f-]{36}/, "<id>"), e.status])).toEqual([
        ["/auth/representacoes/<id>/encerrar", 404],
        ["/auth/representacoes", 200],
      ]);
      expect(svc.pendingRepresentationClosures.size).toBe(0);
      expect(await records(db)).toMatchObject([{ motivo: "terceira", finalizado_em: null }]);
      // a stop whose closing finds nothing open at the central service ends the representation here too
      await sim.addRules({
        method: "POST",
        path: "/auth/representacoes/*",
        times: 1,
        status: 404,
        body: { mensagem: "Representação não encontrada." },
      });
      expect((await svc.stopImpersonation()).usuario.id).toBe(admin.id);
      expect(svc.pendingRepresentationClosures.size).toBe(0);
      expect((await records(db))[0].finalizado_em).not.toBeNull();
    } finally {
      logged.mockRestore();
    }
  });

  it("a start the central service refuses does not hold back the next one", async () => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    await svc.login({ cpf: admin.cpf, senha: admin.senha });
    await sim.patchUser(corretor.id, { ativo: 0 });
    expect((await failure(svc.startImpersonation(corretor.id, "x"))).message).toBe(
      "Usuário alvo não pode ser representado.",
    );
    expect(svc.pendingRepresentationClosures.size).toBe(0);
    await sim.patchUser(corretor.id, { ativo: 1 });
    expect((await svc.startImpersonation(corretor.id, "x")).isImpersonated).toBe(true);
  });

  it("refuses a whole catalogue for one bad entry and lists the good one", async () => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    await svc.login({ cpf: admin.cpf, senha: admin.senha });
    const list = await svc.getRepresentableUsers();
    expect(list.map((u) => u.perfil)).not.toContain("Administrador");
    expect(list.length).toBeGreaterThan(3);
    await sim.addRules({
      method: "GET",
      path: "/auth/representacoes/usuarios",
      body: { usuarios: [...list, { ...list[0], id: "usr-104", perfil: "Coordenador" }] },
    });
    expect((await failure(svc.getRepresentableUsers())).message).toBe(MSG.invalidRemoteUser);
  });

  it("only an administrator may represent", async () => {
    const db = fx.db();
    const { svc } = await freshService(db);
    await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
    expect((await failure(svc.startImpersonation("usr-111", "x"))).message).toBe(MSG.adminOnly);
    expect((await failure(svc.getRepresentableUsers())).message).toBe(MSG.adminsOnlyCatalogue);
  });
});

describe("offline representation", () => {
  it("switches the row, records it, lists the server's active non-administrators and switches back", async () => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    for (const u of [corretor, coordenador, admin]) {
      await svc.login({ cpf: u.cpf, senha: u.senha });
      await svc.logout();
    }
    await sim.addRules({ path: "*", dropConnection: true });
    const adminState = await svc.login({ cpf: admin.cpf, senha: admin.senha });
    expect(adminState.isOffline).toBe(true);

    const list = await svc.getRepresentableUsers();
    expect(list.map((u) => u.id).sort()).toEqual(["usr-101", "usr-104"]);
    const names = list.map((u) => u.nome);
    expect(names).toEqual([...names].sort());

    const rep = await svc.startImpersonation(corretor.id, "");
    expect(rep).toMatchObject({ isImpersonated: true, isOffline: true, usuario: { id: corretor.id } });
    let [row] = await sessionRows(db);
    expect(row).toMatchObject({ usuario_id: corretor.id, impersonated_by_usuario_id: admin.id, versao: 2 });
    expect(row.token).toBe(adminState.sessao.token);
    expect(await records(db)).toMatchObject([{ motivo: MSG.defaultReason, finalizado_em: null }]);

    // another start while representing closes the first record in the same transaction
    await svc.startImpersonation(coordenador.id, "troca");
    const both = await records(db);
    expect(both).toHaveLength(2);
    expect(both.filter((r) => r.finalizado_em === null)).toMatchObject([{ representado_usuario_id: coordenador.id }]);

    const back = await svc.stopImpersonation();
    expect(back.usuario.id).toBe(admin.id);
    [row] = await sessionRows(db);
    expect(row).toMatchObject({ usuario_id: admin.id, impersonated_by_usuario_id: null, versao: 4 });
    expect((await records(db)).every((r) => r.finalizado_em !== null)).toBe(true);
    expect((await failure(svc.stopImpersonation())).message).toBe(MSG.noRepresentation);

    // refusals of the target
    for (const [target, message] of [
      ["usr-999", MSG.targetMissing],
      [admin.id, MSG.targetAdmin],
    ] as const) {
      expect((await failure(svc.startImpersonation(target, "x"))).message).toBe(message);
    }
    await db.execute("UPDATE usuarios SET servidor_url = 'https://127.0.0.1:47444/api' WHERE id = ?", [corretor.id]);
    expect((await failure(svc.startImpersonation(corretor.id, "x"))).message).toBe(MSG.targetOtherServer);
    await db.execute("UPDATE usuarios SET ativo = 0 WHERE id = ?", [corretor.id]);
    expect((await failure(svc.startImpersonation(corretor.id, "x"))).message).toBe(MSG.targetInactive);
  });

  it("sign-out and sign-in close open records", async () => {
    const db = fx.db();
    const { svc, sim } = await freshService(db);
    await svc.login({ cpf: corretor.cpf, senha: corretor.senha });
    await svc.logout();
    await svc.login({ cpf: admin.cpf, senha: admin.senha });
    await svc.logout();
    await sim.addRules({ path: "*", dropConnection: true });
    await svc.login({ cpf: admin.cpf, senha: admin.senha });
    await svc.startImpersonation(corretor.id, "x");
    await svc.logout();
    expect(await sessionRows(db)).toHaveLength(0);
    const [record] = await records(db);
    expect(Date.parse(String(record.finalizado_em))).toBeGreaterThanOrEqual(Date.parse(String(record.iniciado_em)));
  });
});
