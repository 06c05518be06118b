// Crash consistency of saving and sending: the station (tests/crash/station.ts
// and the native core under it, one process group) is killed with SIGKILL at a
// random moment of each cycle, and after every kill the database and the
// simulator must agree: the file passes integrity_check, every acknowledged
// save has its row, every row is pending or synchronised with a receipt of its
// own id, every record at the simulator is one row's frozen body byte for
// byte, and the simulator never answered 409. A last clean run drains the
// queue. Kills are aimed by turns at a save's transaction, at the span between
// the simulator recording a send and the station reading the reply (held open
// by a late reply), and at any moment.
//
//   npx vite-node tests/crash/run.ts                 (100 cycles)
//   MX_CRASH_CYCLES=1000 MX_CRASH_SEED=42 npx vite-node tests/crash/run.ts
//
// Closes with "crash: N passed, N failed" (a cycle is a test); MX_CRASH_REPORT
// names a JSON report in the form the test summary reads.
import { spawn, execFileSync, type ChildProcess } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync, existsSync } from "node:fs";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { build } from "esbuild";
import { SimScope } from "../../tools/central-simulator/control";
import { setup as startSimulator } from "../../tools/central-simulator/global-setup";

const ROOT = resolve(__dirname, "..", "..");
const cycles = Number(process.env.MX_CRASH_CYCLES ?? "100");
const seed = Number(process.env.MX_CRASH_SEED ?? Math.floor(Math.random() * 2 ** 31));
const workDir = resolve(process.env.MX_CRASH_DIR ?? join(ROOT, "build", "crash"));
const home = join(workDir, "estacao");
const journal = join(workDir, "gravadas.txt");
const stationScript = join(workDir, "station.mjs");
const SEND_ROUTE = "/salvarRespostasCorrecao";
const MAX_SAVES = 3;

// mulberry32: a small seeded generator, so that a failing run can be replayed
let state = seed >>> 0;
function random(): number {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}

type Aim = "gravacao" | "resposta" | "aleatorio";

interface Station {
  child: ChildProcess;
  lines: string[];
  stderr: string;
  exited: Promise<number | null>;
  waitFor(predicate: (line: string) => boolean): Promise<boolean>;
}

function startStation(server: string, saves: number, extra: Record<string, string> = {}): Station {
  const child = spawn(process.execPath, [stationScript], {
    cwd: ROOT,
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
    env: {
      ...process.env,
      MX_CRASH_HOME: home,
      MX_CRASH_SERVER: server,
      MX_CRASH_JOURNAL: journal,
      MX_CRASH_SAVES: String(saves),
      ...extra,
    },
  });
  const lines: string[] = [];
  const waiters: { predicate: (l: string) => boolean; resolve: (ok: boolean) => void }[] = [];
  let stderr = "";
  child.stderr!.setEncoding("utf8");
  child.stderr!.on("data", (c: string) => (stderr += c));
  createInterface({ input: child.stdout! }).on("line", (line) => {
    if (!line.startsWith("fase ")) return;
    const text = line.slice(5);
    lines.push(text);
    for (const w of [...waiters]) {
      if (w.predicate(text)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(true);
      }
    }
  });
  const exited = new Promise<number | null>((r) => child.on("exit", (code) => r(code)));
  const station: Station = {
    child,
    lines,
    get stderr() {
      return stderr;
    },
    exited,
    waitFor(predicate) {
      if (lines.some(predicate)) return Promise.resolve(true);
      return new Promise((resolveWait) => {
        waiters.push({ predicate, resolve: resolveWait });
        void exited.then(() => resolveWait(false));
      });
    },
  };
  return station;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function groupAlive(pgid: number): boolean {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

async function killGroup(station: Station): Promise<void> {
  const pgid = station.child.pid!;
  try {
    process.kill(-pgid, "SIGKILL");
  } catch {
    // already gone
  }
  await station.exited;
  for (let i = 0; i < 500 && groupAlive(pgid); i++) await sleep(10);
}

function databaseFile(): string {
  const found: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const full = join(dir, name);
      if (statSync(full).isDirectory()) walk(full);
      else if (/\.(db|sqlite3?)$/.test(name)) found.push(full);
    }
  };
  walk(home);
  if (found.length !== 1) throw new Error(`banco da estação não encontrado: ${found.join(", ")}`);
  return found[0];
}

function sql<T>(file: string, query: string): T[] {
  const out = execFileSync("sqlite3", ["-json", file, query], { encoding: "utf8" }).trim();
  return out ? (JSON.parse(out) as T[]) : [];
}

interface Row {
  id: string;
  status: string;
  recibo_json: string | null;
  corpo_envio_json: string | null;
}

interface Record_ {
  key: string;
  body: string;
}

/** Everything that must hold after any kill; answers the faults found. */
async function check(sim: SimScope, drained: boolean): Promise<string[]> {
  const faults: string[] = [];
  const file = databaseFile();
  const integrity = execFileSync("sqlite3", [file, "PRAGMA integrity_check"], { encoding: "utf8" }).trim();
  if (integrity !== "ok") faults.push(`integrity_check: ${integrity}`);
  const rows = sql<Row>(file, "SELECT id, status, recibo_json, corpo_envio_json FROM avaliacoes_locais");
  const byId = new Map(rows.map((r) => [r.id, r]));
  const acknowledged = existsSync(journal) ? readFileSync(journal, "utf8").split("\n").filter(Boolean) : [];
  for (const id of acknowledged) if (!byId.has(id)) faults.push(`gravação confirmada sem linha: ${id}`);
  for (const r of rows) {
    if (r.status === "SINCRONIZADO") {
      let receiptId: unknown;
      try {
        receiptId = JSON.parse(String(r.recibo_json)).id;
      } catch {
        receiptId = undefined;
      }
      if (receiptId !== r.id) faults.push(`${r.id}: recibo de outra avaliação (${r.recibo_json})`);
    } else if (r.status !== "PENDENTE" || drained) {
      faults.push(`${r.id}: status ${r.status}`);
    }
  }
  const records = ((await sim.state()).evaluations ?? []) as Record_[];
  for (const record of records) {
    const row = byId.get(record.key);
    if (!row) faults.push(`registro sem linha: ${record.key}`);
    else if (row.corpo_envio_json !== record.body) faults.push(`${record.key}: corpo enviado difere do congelado`);
  }
  if (drained && records.length !== rows.length) {
    faults.push(`${records.length} registros para ${rows.length} linhas`);
  }
  const conflicts = (await sim.log()).filter((e) => e.status === 409);
  for (const e of conflicts) faults.push(`409 em ${e.route}`);
  await sim.clearLog();
  return faults;
}

async function main(): Promise<void> {
  await startSimulator();
  rmSync(workDir, { recursive: true, force: true });
  mkdirSync(home, { recursive: true });
  // One bundle of the station's services, so that each cycle starts in a fraction of a second.
  await build({
    entryPoints: [join(ROOT, "tests", "crash", "station.ts")],
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    outfile: stationScript,
    loader: { ".png": "dataurl", ".jpg": "dataurl", ".svg": "dataurl", ".css": "empty", ".woff2": "dataurl" },
    banner: {
      js: "import { createRequire } from 'node:module'; const require = createRequire(import.meta.url); const __dirname = import.meta.dirname;",
    },
    logLevel: "warning",
  });
  console.log(`crash: semente ${seed}, ${cycles} ciclos (MX_CRASH_SEED=${seed} repete)`);
  const sim = new SimScope();
  const envelopes = Math.min(500, Math.ceil((cycles * MAX_SAVES) / 99) + 1);
  await sim.syntheticBatch({ usuarioId: "usr-101", modalidade: "presencial", envelopes, porEnvelope: 99 });
  const server = sim.baseUrl();

  // Sign-in and pre-load once, without a kill: the cycles grade cached exams.
  const prep = startStation(server, 0, { MX_CRASH_PRELOAD: "1" });
  const prepStart = Date.now();
  if ((await prep.exited) !== 0) throw new Error(`preparação falhou:\n${prep.stderr}`);
  console.log(`crash: lote de ${envelopes * 99} provas pré-carregado em ${Date.now() - prepStart} ms`);

  let passed = 0;
  let failed = 0;
  const kills = new Map<string, number>();
  const count = (span: string) => kills.set(span, (kills.get(span) ?? 0) + 1);
  let typicalMs = 4000;

  for (let cycle = 1; cycle <= cycles; cycle++) {
    const aim: Aim = (["gravacao", "resposta", "aleatorio"] as const)[cycle % 3];
    const saves = 1 + Math.floor(random() * MAX_SAVES);
    await sim.clearRules();
    const lateReplyMs = 200 + Math.floor(random() * 400);
    if (aim === "resposta") {
      await sim.addRules({ method: "POST", path: SEND_ROUTE, afterRecord: { delayMs: lateReplyMs }, times: 1 });
    }
    const before = aim === "resposta" ? ((await sim.state()).evaluations ?? []).length : 0;
    const started = Date.now();
    const station = startStation(server, saves);
    let span = "sem morte";
    if (aim === "gravacao") {
      const target = Math.floor(random() * saves);
      const delay = random() * 25;
      let seen = 0;
      if (await station.waitFor((l) => l.startsWith("gravando") && ++seen === target + 1)) {
        await sleep(delay);
        span = station.lines.at(-1)!.startsWith("gravando") ? "transação de gravação" : "após gravação";
        await killGroup(station);
      }
    } else if (aim === "resposta") {
      const delay = random() * lateReplyMs;
      if (await station.waitFor((l) => l === "envio")) {
        let recorded = false;
        while (!recorded && station.child.exitCode === null) {
          recorded = ((await sim.state()).evaluations ?? []).length > before;
          if (!recorded) await sleep(5);
        }
        if (recorded && station.child.exitCode === null) {
          await sleep(delay);
          span = station.lines.at(-1) === "fim" ? "sem morte" : "registro até a resposta";
          if (span !== "sem morte") await killGroup(station);
        }
      }
    } else {
      const at = random() * typicalMs;
      await Promise.race([station.exited, sleep(at)]);
      if (station.child.exitCode === null) {
        span = `aleatória (${(station.lines.at(-1) ?? "partida").split(" ")[0]})`;
        await killGroup(station);
      }
    }
    const timeout = setTimeout(() => void killGroup(station), 60_000);
    const code = await station.exited;
    clearTimeout(timeout);
    for (let i = 0; i < 500 && groupAlive(station.child.pid!); i++) await sleep(10);
    if (span === "sem morte") {
      typicalMs = Math.max(1000, Math.round(0.8 * typicalMs + 0.2 * (Date.now() - started)));
    }
    count(span);
    const faults = await check(sim, false);
    if (span === "sem morte" && code !== 0) faults.push(`a estação terminou com ${code}: ${station.stderr.trim()}`);
    if (faults.length === 0) passed++;
    else {
      failed++;
      console.log(`crash: ciclo ${cycle} (${aim}, ${span}) FALHOU:\n  ${faults.join("\n  ")}`);
    }
    if (cycle % 50 === 0) {
      const spans = [...kills].sort().map(([name, n]) => `${name}: ${n}`);
      console.log(`crash: ${cycle} de ${cycles} ciclos, ${failed} com falha; ${spans.join("; ")}`);
    }
  }

  await sim.clearRules();
  const last = startStation(server, 0);
  const lastCode = await last.exited;
  const faults = await check(sim, true);
  if (lastCode !== 0) faults.push(`execução limpa terminou com ${lastCode}: ${last.stderr.trim()}`);
  if (faults.length === 0) passed++;
  else {
    failed++;
    console.log(`crash: execução final FALHOU:\n  ${faults.join("\n  ")}`);
  }
  const rows = sql<{ n: number }>(databaseFile(), "SELECT COUNT(*) AS n FROM avaliacoes_locais")[0].n;
  console.log(`crash: ${rows} avaliações enviadas; mortes por trecho:`);
  for (const [span, n] of [...kills].sort()) console.log(`  ${span}: ${n}`);
  if (process.env.MX_CRASH_REPORT) {
    writeFileSync(
      process.env.MX_CRASH_REPORT,
      JSON.stringify({ numPassedTests: passed, numFailedTests: failed, numPendingTests: 0 }),
    );
  }
  console.log(`crash: ${passed} passed, ${failed} failed (semente ${seed})`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
