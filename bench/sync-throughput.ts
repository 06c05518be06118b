// Throughput of sending pending evaluations, run by hand:
//
//   MIRTANDEX_HARNESS=build/main/mirtandex-harness npx vite-node bench/sync-throughput.ts [1000 5000]
//
// For each size N, N pending evaluations of an in-person synthetic batch are
// sent by runSync through the native core (HTTP bridge, real HTTPS to the
// simulator). Beside it, in the same run, one curl process posts the same
// bodies with the same headers to a twin scope of the same simulator, one
// request after another over a kept connection (--next per request, one -K
// config file). Prints evaluations per second of both and their ratio.
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { CERTS_DIR, SimScope, nodeRequest } from "../tools/central-simulator/control";
import { setup as startSimulator } from "../tools/central-simulator/global-setup";
import { installHarnessBridge, startHarness } from "../webclient/test/harness";
import { initDatabase } from "../webclient/database/client";
import type { DatabaseHandle } from "../webclient/database/types";
import { AuthService } from "../webclient/services/auth/AuthService";
import { runSync } from "../webclient/services/sync/SyncEngine";

const ANA = { id: "usr-101", cpf: "52998224725", senha: "corretor123" };
const sizes = process.argv.slice(2).map(Number).filter(Boolean);

async function batch(sim: SimScope, n: number): Promise<number[]> {
  const envelopes = Math.ceil(n / 99);
  const ids = await sim.syntheticBatch({ usuarioId: ANA.id, modalidade: "presencial", envelopes, porEnvelope: 99 });
  return ids.slice(0, n);
}

async function pending(db: DatabaseHandle, server: string, ids: number[]): Promise<void> {
  const t0 = Date.parse("2026-12-13T10:00:00.000Z");
  const ops = ids.map((exam, i) => ({
    query:
      "INSERT INTO avaliacoes_locais (id, disciplina_id, corretor_id, notas_json, soma_das_notas, status, criado_em, " +
      "num_avaliador, id_prova_envelope, cod_evento, cod_disciplina, lista_respostas_json, servidor_url) " +
      "VALUES (?, 'd15', ?, '[]', 10, 'PENDENTE', ?, 1, ?, '2026', '15', ?, ?)",
    bindValues: [
      crypto.randomUUID(),
      ANA.id,
      new Date(t0 + i * 1000).toISOString(),
      String(exam),
      JSON.stringify([1501, 1502, 1503, 1504, 1505].map((q) => ({ id: String(q), resposta: 2 }))),
      server,
    ],
  }));
  for (let i = 0; i < ops.length; i += 500) await db.transaction(ops.slice(i, i + 500));
}

function quoted(text: string): string {
  return `"${text.replace(/\\/g, "\\\\").replace(/"/g, '\\"')}"`;
}

/** One curl process posting every body in order over a kept connection; answers the seconds taken. */
function curlRun(twin: SimScope, token: string, sends: { key: string; body: string }[]): number {
  const dir = mkdtempSync(join(tmpdir(), "mx-sync-bench-"));
  const url = `${twin.baseUrl()}/salvarRespostasCorrecao`;
  const config = sends
    .map((s) =>
      [
        `url = ${quoted(url)}`,
        `request = "POST"`,
        `header = "Content-Type: application/json"`,
        `header = ${quoted(`Authorization: Bearer ${token}`)}`,
        `header = ${quoted(`X-Idempotency-Key: ${s.key}`)}`,
        `data-binary = ${quoted(s.body)}`,
        `cacert = ${quoted(join(CERTS_DIR, "ca.pem"))}`,
        `output = "/dev/null"`,
        `silent`,
        `write-out = "%{http_code}\\n"`,
      ].join("\n"),
    )
    .join("\nnext\n");
  const file = join(dir, "envios.cfg");
  writeFileSync(file, config);
  const start = performance.now();
  const out = execFileSync("curl", ["-K", file], { encoding: "utf8", maxBuffer: 64 << 20 });
  const seconds = (performance.now() - start) / 1000;
  const codes = out.trim().split("\n");
  const bad = codes.filter((c) => c !== "200");
  if (codes.length !== sends.length || bad.length) throw new Error(`curl: ${bad.length} respostas não 200 (${bad[0]})`);
  return seconds;
}

async function main(): Promise<void> {
  await startSimulator();
  const harness = await startHarness();
  installHarnessBridge(harness);
  try {
    const db = await initDatabase();
    await db.transaction([
      {
        query:
          "INSERT OR IGNORE INTO disciplinas (id, codigo, nome, total_questoes) VALUES ('d15', '15', 'Matemática', 5)",
      },
    ]);
    for (const n of sizes.length ? sizes : [1000, 5000]) {
      const sim = new SimScope();
      const twin = new SimScope();
      const ids = await batch(sim, n);
      const twinIds = await batch(twin, n);
      if (ids.join() !== twinIds.join()) throw new Error("os dois escopos geraram provas diferentes");
      const server = sim.baseUrl();
      const auth = new AuthService(Promise.resolve(db), { baseUrlServidor: server, timeoutSessaoMinutos: 480 });
      auth.configured = true;
      await auth.login({ cpf: ANA.cpf, senha: ANA.senha });
      await db.transaction([{ query: "DELETE FROM avaliacoes_locais" }, { query: "DELETE FROM tentativas_envio" }]);
      await pending(db, server, ids);

      const start = performance.now();
      await runSync(db, server);
      const stationSeconds = (performance.now() - start) / 1000;
      const rows = await db.select<{ id: string; status: string; corpo_envio_json: string }>(
        "SELECT id, status, corpo_envio_json FROM avaliacoes_locais ORDER BY criado_em",
      );
      const sent = rows.filter((r) => r.status === "SINCRONIZADO").length;
      if (sent !== n) throw new Error(`runSync enviou ${sent} de ${n}`);

      const login = await nodeRequest(`${twin.baseUrl()}/auth/login`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ cpf: ANA.cpf, senha: ANA.senha }),
      });
      const token = JSON.parse(login.body).token as string;
      const curlSeconds = curlRun(
        twin,
        token,
        rows.map((r) => ({ key: r.id, body: r.corpo_envio_json })),
      );
      const twinRecords = ((await twin.state()).evaluations ?? []).length;
      if (twinRecords !== n) throw new Error(`curl: ${twinRecords} registros de ${n}`);

      const station = n / stationSeconds;
      const reference = n / curlSeconds;
      console.log(
        `n=${String(n).padStart(5)}  runSync ${station.toFixed(1).padStart(7)} aval/s (${stationSeconds.toFixed(2)} s)` +
          `  | curl keep-alive ${reference.toFixed(1).padStart(7)} aval/s (${curlSeconds.toFixed(2)} s)` +
          `  | razão ${(station / reference).toFixed(2)}x`,
      );
    }
  } finally {
    await harness.stop();
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
