// Timing of the document vault against the real native core (the headless
// harness), run by hand:
//
//   MIRTANDEX_HARNESS=build/main/mirtandex-harness npx vite-node bench/vault-bench.ts
//
// 200 documents of 1.5 MB are stored with `armazenarDocumento` and read back
// with `obterDocumento`, beside the same bytes as Base64 inserted and selected
// as plain TEXT through the same handle (the plain path: no digest, no
// cipher, no session check or guard). Both paths alternate per document, so
// that the machine's load falls on both alike. One `desbloquear` (the key
// derivation of a sign-in, once per sign-in) is timed on its own.
import { randomBytes } from "node:crypto";
import { performance } from "node:perf_hooks";
import { installHarnessBridge, startHarness } from "../webclient/test/harness";
import { initDatabase } from "../webclient/database/client";
import { DocumentVault } from "../webclient/services/vault/DocumentVault";
import { bytesToBase64, base64ToBytes } from "../webclient/services/vault/base64";

const DOCUMENTS = 200;
const SIZE = 1_536 * 1024;
const OWNER = "usr-101";
const SERVER = "https://central.example/api";
const SESSION = "sessao-bench";

async function main() {
  const harness = await startHarness();
  const uninstall = installHarnessBridge(harness);
  try {
    const db = await initDatabase();
    await db.transaction([
      {
        query:
          "INSERT INTO usuarios (id, cpf, nome, email, perfil, senha_hash, criado_em, servidor_url) VALUES (?, '52998224725', 'Ana', 'a@x', 'Corretor', '', 'x', ?)",
        bindValues: [OWNER, SERVER],
      },
      {
        query:
          "INSERT INTO sessao_usuario (id, usuario_id, token, perfil, data_login, ttl_expiracao, offline_valido, servidor_url) VALUES (?, ?, 't', 'Corretor', ?, ?, 1, ?)",
        bindValues: [SESSION, OWNER, new Date().toISOString(), Date.now() + 3_600_000, SERVER],
      },
      { query: "CREATE TABLE bench_plain (id TEXT PRIMARY KEY, conteudo TEXT NOT NULL)" },
    ]);

    const vault = new DocumentVault();
    const t0 = performance.now();
    await vault.desbloquear(db, OWNER, SERVER, "corretor123");
    const unlockMs = performance.now() - t0;
    await vault.iniciarSessao(db, { donoUsuarioId: OWNER, servidorUrl: SERVER, sessaoId: SESSION });

    const document = new Uint8Array(randomBytes(SIZE));
    let vaultMs = 0;
    let plainMs = 0;
    for (let i = 0; i < DOCUMENTS; i++) {
      const address = `${SERVER}/consultarDocumentoProva?idProvaEnvelope=${700000 + i}&numAvaliador=1`;

      let start = performance.now();
      await vault.armazenarDocumento(db, address, document.slice());
      const back = await vault.obterDocumento(db, address);
      vaultMs += performance.now() - start;
      if (back.length !== SIZE || back[SIZE - 1] !== document[SIZE - 1]) throw new Error("documento divergente");

      start = performance.now();
      await db.execute("INSERT INTO bench_plain (id, conteudo) VALUES (?, ?)", [address, bytesToBase64(document)]);
      const rows = await db.select<{ conteudo: string }>("SELECT conteudo FROM bench_plain WHERE id = ?", [address]);
      const plain = base64ToBytes(rows[0].conteudo);
      plainMs += performance.now() - start;
      if (plain.length !== SIZE) throw new Error("texto divergente");
    }

    const per = (ms: number) => (ms / DOCUMENTS).toFixed(1);
    console.log(`documents: ${DOCUMENTS} x ${(SIZE / 1024 / 1024).toFixed(1)} MiB`);
    console.log(`vault store + read:  ${per(vaultMs)} ms per document (${(vaultMs / 1000).toFixed(1)} s)`);
    console.log(`plain TEXT insert + select: ${per(plainMs)} ms per document (${(plainMs / 1000).toFixed(1)} s)`);
    console.log(`ratio vault/plain: ${(vaultMs / plainMs).toFixed(2)} (target <= 1.5)`);
    console.log(`desbloquear (600,000 PBKDF2 iterations, new key stored): ${unlockMs.toFixed(0)} ms`);
    await db.execute("DROP TABLE bench_plain");
  } finally {
    uninstall();
    await harness.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
