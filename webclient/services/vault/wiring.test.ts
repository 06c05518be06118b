// The vault joined to the real session service, against the simulator: every
// successful sign-in unlocks it, a sign-out forgets its keys, a new user's
// session removes the previous user's key row, and a failed unlock is only
// logged.
import { createDecipheriv, pbkdf2Sync } from "node:crypto";
import { describe, expect, it, vi } from "vitest";
import { authStationForFile, freshService, USERS } from "../auth/test/authStation";
import { documentVault } from "./index";

const fixture = authStationForFile();

async function keyRows() {
  return fixture.db().select<Record<string, any>>("SELECT * FROM cofre_chaves ORDER BY dono_usuario_id");
}

function unwraps(row: Record<string, any>, password: string): boolean {
  const kek = pbkdf2Sync(password, Buffer.from(row.salt, "base64"), row.iteracoes, 32, "sha256");
  const sealed = Buffer.from(row.chave_embrulhada, "base64");
  const decipher = createDecipheriv("aes-256-gcm", kek, sealed.subarray(0, 12));
  decipher.setAuthTag(sealed.subarray(44));
  return Buffer.concat([decipher.update(sealed.subarray(12, 44)), decipher.final()]).length === 32;
}

describe("vault and session service", () => {
  it("unlocks at every sign-in, keeps the row for the same password, forgets at sign-out, drops another user's row", async () => {
    const db = fixture.db();
    const { svc } = await freshService(db);
    const ana = USERS.corretor;
    const state = await svc.login({ cpf: ana.cpf, senha: ana.senha });
    const [row] = await keyRows();
    expect(row).toMatchObject({ dono_usuario_id: ana.id, servidor_url: state.sessao.servidor_url, iteracoes: 600000 });
    expect(row.salt).toHaveLength(24);
    expect(row.chave_embrulhada).toHaveLength(80);
    expect(unwraps(row, ana.senha)).toBe(true);

    const identity = {
      donoUsuarioId: ana.id,
      servidorUrl: String(state.sessao.servidor_url),
      sessaoId: state.sessao.id,
    };
    await documentVault.iniciarSessao(db, identity);
    expect(documentVault.ativo).toBe(true);
    await svc.logout();
    expect(documentVault.ativo).toBe(false);

    const again = await svc.login({ cpf: ana.cpf, senha: ana.senha });
    expect(await keyRows()).toEqual([row]);
    await documentVault.iniciarSessao(db, { ...identity, sessaoId: again.sessao.id });
    expect(documentVault.identidadeAtual?.sessaoId).toBe(again.sessao.id);
    await svc.logout();

    const otavio = USERS.corretor2;
    await svc.login({ cpf: otavio.cpf, senha: otavio.senha });
    const rows = await keyRows();
    expect(rows.map((r) => r.dono_usuario_id)).toEqual([otavio.id]);
    expect(unwraps(rows[0], otavio.senha)).toBe(true);
    await svc.logout();
  });

  it("a failed unlock is written under AuthService:Cofre and does not stop the sign-in", async () => {
    const db = fixture.db();
    const { svc } = await freshService(db);
    const station = fixture.station();
    station.hook = (cmd, args, forward) =>
      cmd === "plugin:sql|select" && String(args.query).includes("FROM cofre_chaves")
        ? Promise.reject("error returned from database: (code: 10) disk I/O error")
        : forward();
    const lines: string[] = [];
    const spy = vi.spyOn(console, "log").mockImplementation((line: unknown) => void lines.push(String(line)));
    try {
      const state = await svc.login({ cpf: USERS.corretor.cpf, senha: USERS.corretor.senha });
      expect(state.usuario.id).toBe(USERS.corretor.id);
    } finally {
      spy.mockRestore();
      station.hook = (_c, _a, forward) => forward();
    }
    expect(lines.filter((l) => l.includes("[AuthService:Cofre]"))).toHaveLength(1);
    expect(await keyRows()).toEqual([]);
    await svc.logout();
  });
});
