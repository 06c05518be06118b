// The document vault in the real window of the test build (the web view's own
// cryptography), joined to the session service and the shell, signing in on
// the sign-in card: Ana signs in online and her key row unwraps with her
// password; out and in again leaves the row as it was; Otávio's sign-in
// removes Ana's row; Gabriela represents Otávio and nothing of his documents
// is stored; offline, Gabriela's row stays and no vault failure is logged.
// Rows are read with sqlite3 and checked with node:crypto; a screenshot per
// step in e2e/output/.
import { createDecipheriv, pbkdf2Sync } from "node:crypto";
import path from "node:path";
import { describe, expect, it, onTestFinished } from "vitest";
import { sqlite, startStation, type Station, stationHome } from "./driver";
import { clickButton, exists, fill } from "./page";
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

const ENTER = "\uE007";
/** Signs in on the sign-in card and waits for the shell's vault session of that user. */
async function signIn(s: Station, cpf: string, senha: string, owner: string) {
  await s.waitFor(() => exists(s, "#login-cpf"), 30000, "the sign-in card");
  await fill(s, "#login-cpf", cpf);
  await fill(s, "#login-senha", senha + ENTER);
  const outcome = await s.waitFor(
    async () =>
      ((await exists(s, '[data-testid="pilula-usuario"]')) && "ok") || (await s.text('[data-testid="erro-login"] p')),
    60000,
    "the signed-in pill",
  );
  expect(outcome).toBe("ok");
  await vaultOpenFor(s, owner);
}

async function vaultOpenFor(s: Station, owner: string) {
  await s.waitFor(
    () =>
      s.execute<boolean>(
        "const v = window.__MIRTANDEX_TEST__.documentVault; return v.ativo && v.identidadeAtual.donoUsuarioId === arguments[0];",
        owner,
      ),
    20000,
    `the vault session of ${owner}`,
  );
}

async function signOut(s: Station) {
  await clickButton(s, "Sair");
  await s.waitFor(() => exists(s, "#login-cpf"), 20000, "the sign-in card again");
}

function gcmOpen(key: Buffer, sealed: Buffer): Buffer {
  const decipher = createDecipheriv("aes-256-gcm", key, sealed.subarray(0, 12));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(12, sealed.length - 16)), decipher.final()]);
}

describe("document vault in the station window", () => {
  it("follows sign-in, sign-out, another user, a representation and an offline sign-in", async () => {
    const sim = new SimScope();
    const { configHome, folder } = stationHome("vault", sim.baseUrl());
    const db = path.join(folder, "mirtande.sqlite");
    const station = await startStation({ configHome });
    onTestFinished(() => station.stop());
    const keyRow = (owner: string) =>
      sqlite(
        db,
        `SELECT chave_id || '|' || salt || '|' || iteracoes || '|' || chave_embrulhada FROM cofre_chaves WHERE dono_usuario_id = '${owner}'`,
      );
    const address = (evaluator: number) =>
      `${sim.baseUrl()}/consultarDocumentoProva?idProvaEnvelope=700081&numAvaliador=${evaluator}`;
    // a document the test itself stores: of no exam in the batch, so the grading
    // screen's automatic pre-load never writes over it
    const ownDocument = `${sim.baseUrl()}/consultarDocumentoProva?idProvaEnvelope=799981&numAvaliador=1`;

    // 1. Ana online: her key row unwraps with her password; a document stored in the window decrypts with it
    await signIn(station, "52998224725", "corretor123", "usr-101");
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
       const db = await h.authService.getDb();
       const bytes = new TextEncoder().encode("página digitalizada de teste");
       await v.armazenarDocumento(db, args[0], bytes.slice());
       return new TextDecoder().decode(await v.obterDocumento(db, args[0]));`,
      ownDocument,
    );
    expect(stored).toEqual({ ok: true, value: "página digitalizada de teste" });
    const [docKey, content] = sqlite(db, "SELECT sessao_chave || '|' || conteudo FROM documentos_cifrados").split("|");
    expect(docKey).toBe(chaveId);
    expect(gcmOpen(dataKey, Buffer.from(content, "base64")).toString("utf8")).toBe("página digitalizada de teste");
    await station.screenshot("vault-1-ana-online");

    // 2. out and in again: the row is unchanged and the document still reads from the vault alone
    await signOut(station);
    expect((await page(station, "return h.documentVault.ativo;")).value).toBe(false);
    await station.screenshot("vault-2-signed-out");
    await signIn(station, "52998224725", "corretor123", "usr-101");
    expect(keyRow("usr-101")).toBe(anaRow);
    const again = await page(
      station,
      `const db = await h.authService.getDb();
       return new TextDecoder().decode(await h.documentVault.obterDocumento(db, args[0]));`,
      ownDocument,
    );
    expect(again).toEqual({ ok: true, value: "página digitalizada de teste" });
    await station.screenshot("vault-3-ana-again");

    // 3. Otávio signs in: Ana's row and documents are gone
    await signOut(station);
    await signIn(station, "11144477735", "corretor456", "usr-111");
    expect(sqlite(db, "SELECT group_concat(dono_usuario_id) FROM cofre_chaves")).toBe("usr-111");
    expect(sqlite(db, "SELECT COUNT(*) FROM documentos_cifrados")).toBe("0");
    await station.screenshot("vault-4-otavio");

    // 4. Gabriela represents Otávio: only her own row; a document read meanwhile is fetched, never stored
    await signOut(station);
    await signIn(station, "84629013598", "admin123", "usr-107");
    const gabrielaRow = keyRow("usr-107");
    expect(sqlite(db, "SELECT group_concat(dono_usuario_id) FROM cofre_chaves")).toBe("usr-107");
    await clickButton(station, "Representar");
    await station.waitFor(() => exists(station, '[title="Representar Otávio Corretor"]'), 20000, "the picker");
    await station.click('[title="Representar Otávio Corretor"]');
    await station.waitFor(() => exists(station, '[data-testid="aviso-representacao"]'), 20000, "the banner");
    await vaultOpenFor(station, "usr-111");
    const transient = await page(
      station,
      `const v = h.documentVault;
       const db = await h.authService.getDb();
       const fetched = await v.obterDocumento(db, args[0], async () => new Uint8Array([1, 2, 3]));
       let offline = "";
       try { await v.obterDocumento(db, args[0]); } catch (e) { offline = e.message; }
       return { fetched: Array.from(fetched), offline };`,
      address(2),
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
    await station.screenshot("vault-5-gabriela-represents-otavio");

    // 5. the central service unreachable: Gabriela signs in offline, her row unchanged, no vault failure
    await clickButton(station, "Sair da Representação");
    await station.waitFor(
      async () => !(await exists(station, '[data-testid="aviso-representacao"]')),
      20000,
      "banner gone",
    );
    await signOut(station);
    await sim.addRules({ path: "*", dropConnection: true });
    await signIn(station, "84629013598", "admin123", "usr-107");
    expect(await station.text('[data-testid="barra-status-sessao"]')).toContain("Offline");
    expect(keyRow("usr-107")).toBe(gabrielaRow);
    await station.screenshot("vault-6-gabriela-offline");
    const output = station.output();
    expect(output).not.toContain("[AuthService:Cofre]");
    expect(output).not.toContain("Falha ao preparar o cofre de documentos da sessão:");
    for (const secret of ["corretor123", "corretor456", "admin123"]) expect(output).not.toContain(secret);
  });
});
