// The document vault in the real window of the test build (the web view's own
// cryptography), joined to the session service: Ana signs in online and her
// key row unwraps with her password; out and in again leaves the row as it
// was; Otávio's sign-in removes Ana's row; Gabriela represents Otávio and
// nothing of his documents is stored; offline, Gabriela's row stays and no
// vault failure is logged. Rows are read with sqlite3 and checked with
// node:crypto; a screenshot per step in e2e/output/.
import { createDecipheriv, pbkdf2Sync } from "node:crypto";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { describe, expect, it, onTestFinished } from "vitest";
import { sqlite, startStation, type Station } from "./driver";
import { SimScope } from "../tools/central-simulator/control";

interface Answer {
  ok: boolean;
  value?: any;
  error?: string;
}

/** Runs `body` in the page with `h` (the page handle) and `args`; resolves its value or its failure text. */
function page(station: Station, body: string, ...args: unknown[]): Promise<Answer> {
  return station.executeAsync<Answer>(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
     const h = window.__MIRTANDEX_TEST__;
     (async () => { ${body} })().then(
       (value) => done({ ok: true, value: value ?? null }),
       (error) => done({ ok: false, error: String(error && error.message !== undefined ? error.message : error) }),
     );`,
    ...args,
  );
}

const login = (station: Station, cpf: string, senha: string) =>
  page(station, "return h.authService.login({ cpf: args[0], senha: args[1] });", cpf, senha);
const logout = (station: Station) => page(station, "await h.authService.logout();");

function gcmOpen(key: Buffer, sealed: Buffer): Buffer {
  const decipher = createDecipheriv("aes-256-gcm", key, sealed.subarray(0, 12));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(12, sealed.length - 16)), decipher.final()]);
}

describe("document vault in the station window", () => {
  it("follows sign-in, sign-out, another user, a representation and an offline sign-in", async () => {
    const sim = new SimScope();
    const configHome = mkdtempSync(path.join(tmpdir(), "mx-e2e-vault-"));
    const db = path.join(configHome, "br.org.orvane.mirtande", "mirtande.sqlite");
    const station = await startStation({ configHome });
    onTestFinished(() => station.stop());
    await station.waitFor(
      () => station.execute<boolean>("return !!(window.__MIRTANDEX_TEST__ && window.__MIRTANDEX_TEST__.documentVault)"),
      20000,
      "page handle with the vault",
    );
    expect(
      (await page(station, "await h.authService.updateConfig({ baseUrlServidor: args[0] }, true);", sim.baseUrl())).ok,
    ).toBe(true);
    const keyRow = (owner: string) =>
      sqlite(
        db,
        `SELECT chave_id || '|' || salt || '|' || iteracoes || '|' || chave_embrulhada FROM cofre_chaves WHERE dono_usuario_id = '${owner}'`,
      );

    // 1. Ana online: her key row unwraps with her password; a document stored in the window decrypts with it
    const ana = await login(station, "529.982.247-25", "corretor123");
    expect(ana).toMatchObject({ ok: true, value: { isOffline: false, usuario: { id: "usr-101" } } });
    const anaRow = keyRow("usr-101");
    const [chaveId, salt, iterations, wrapped] = anaRow.split("|");
    expect(iterations).toBe("600000");
    expect(salt).toHaveLength(24);
    expect(wrapped).toHaveLength(80);
    const dataKey = gcmOpen(
      pbkdf2Sync("corretor123", Buffer.from(salt, "base64"), 600000, 32, "sha256"),
      Buffer.from(wrapped, "base64"),
    );
    const stored = await page(
      station,
      `const v = h.documentVault;
       const s = (await h.authService.validateSession()).sessao;
       const db = await h.authService.getDb();
       await v.iniciarSessao(db, { donoUsuarioId: s.usuario_id, servidorUrl: s.servidor_url, sessaoId: s.id });
       const bytes = new TextEncoder().encode("página digitalizada de teste");
       await v.armazenarDocumento(db, args[0], bytes.slice());
       return new TextDecoder().decode(await v.obterDocumento(db, args[0]));`,
      `${sim.baseUrl()}/consultarDocumentoProva?idProvaEnvelope=700081&numAvaliador=1`,
    );
    expect(stored).toEqual({ ok: true, value: "página digitalizada de teste" });
    const [docKey, content] = sqlite(db, "SELECT sessao_chave || '|' || conteudo FROM documentos_cifrados").split("|");
    expect(docKey).toBe(chaveId);
    expect(gcmOpen(dataKey, Buffer.from(content, "base64")).toString("utf8")).toBe("página digitalizada de teste");
    await station.screenshot("vault-1-ana-online");

    // 2. out and in again: the row is unchanged and the document still reads
    expect((await logout(station)).ok).toBe(true);
    expect((await page(station, "return h.documentVault.ativo;")).value).toBe(false);
    expect((await login(station, "52998224725", "corretor123")).ok).toBe(true);
    expect(keyRow("usr-101")).toBe(anaRow);
    expect(sqlite(db, "SELECT COUNT(*) FROM documentos_cifrados")).toBe("1");
    await station.screenshot("vault-2-ana-again");

    // 3. Otávio signs in: Ana's row and documents are gone
    expect((await logout(station)).ok).toBe(true);
    expect((await login(station, "111.444.777-35", "corretor456")).ok).toBe(true);
    expect(sqlite(db, "SELECT dono_usuario_id FROM cofre_chaves")).toBe("usr-111");
    expect(sqlite(db, "SELECT COUNT(*) FROM documentos_cifrados")).toBe("0");
    await station.screenshot("vault-3-otavio");

    // 4. Gabriela represents Otávio: only her own row; a document read during the representation is never stored
    expect((await logout(station)).ok).toBe(true);
    expect((await login(station, "846.290.135-98", "admin123")).ok).toBe(true);
    const gabrielaRow = keyRow("usr-107");
    expect(sqlite(db, "SELECT dono_usuario_id FROM cofre_chaves")).toBe("usr-107");
    const represented = await page(
      station,
      "return h.authService.startImpersonation('usr-111', 'Conferência de lote do corretor');",
    );
    expect(represented).toMatchObject({ ok: true, value: { isImpersonated: true, usuario: { id: "usr-111" } } });
    const transient = await page(
      station,
      `const v = h.documentVault;
       const s = (await h.authService.validateSession()).sessao;
       const db = await h.authService.getDb();
       await v.iniciarSessao(db, { donoUsuarioId: s.usuario_id, servidorUrl: s.servidor_url, sessaoId: s.id, transitorio: true });
       const fetched = await v.obterDocumento(db, args[0], async () => new Uint8Array([1, 2, 3]));
       let offline = "";
       try { await v.obterDocumento(db, args[0]); } catch (e) { offline = e.message; }
       return { fetched: Array.from(fetched), offline };`,
      `${sim.baseUrl()}/consultarDocumentoProva?idProvaEnvelope=700081&numAvaliador=2`,
    );
    expect(transient).toEqual({
      ok: true,
      value: {
        fetched: [1, 2, 3],
        offline: "Documento digitalizado não disponível offline durante a representação de usuário",
      },
    });
    expect(sqlite(db, "SELECT COUNT(*) FROM documentos_cifrados")).toBe("0");
    expect(sqlite(db, "SELECT group_concat(dono_usuario_id) FROM cofre_chaves")).toBe("usr-107");
    await station.screenshot("vault-4-gabriela-represents-otavio");

    // 5. the central service unreachable: Gabriela signs in offline, her row unchanged, no vault failure
    expect((await page(station, "return h.authService.stopImpersonation();")).ok).toBe(true);
    expect((await logout(station)).ok).toBe(true);
    await sim.addRules({ path: "*", dropConnection: true });
    const offline = await login(station, "84629013598", "admin123");
    expect(offline).toMatchObject({ ok: true, value: { isOffline: true, usuario: { id: "usr-107" } } });
    expect(keyRow("usr-107")).toBe(gabrielaRow);
    await station.screenshot("vault-5-gabriela-offline");
    expect(station.output()).not.toContain("[AuthService:Cofre]");
    expect(station.output()).not.toContain("Falha ao preparar o cofre de documentos da sessão:");
    for (const secret of ["corretor123", "corretor456", "admin123"]) expect(station.output()).not.toContain(secret);
  });
});
