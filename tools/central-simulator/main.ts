// Starts the development central grading service.
//
//   npx tsx tools/central-simulator/main.ts --certs build/dev-certs
//       [--central-port 47443] [--admissions-port 47444] [--staging-port 47445] [--verbose]
//       [--idle-exit SECONDS]   end after that long without any request
//
// The certificates come from tools/dev-certs/make-certs.sh; the simulator
// listens on 127.0.0.1 only.

import { resolve } from "node:path";
import { startSimulator, DEFAULT_PORTS, type OriginLabel } from "./server";

function usage(message?: string): never {
  if (message) process.stderr.write(`${message}\n`);
  process.stderr.write(
    "Uso: tsx tools/central-simulator/main.ts --certs DIR [--central-port N] [--admissions-port N] [--staging-port N] [--verbose] [--idle-exit S]\n",
  );
  process.exit(2);
}

const args = process.argv.slice(2);
let certs = "";
let verbose = false;
let idleExitMs = 0;
const ports: Record<OriginLabel, number> = { ...DEFAULT_PORTS };
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  const value = () => {
    const v = args[++i];
    if (v === undefined) usage(`Falta o valor de ${a}`);
    return v;
  };
  const port = () => {
    const n = Number(value());
    if (!Number.isInteger(n) || n < 0 || n > 65535) usage(`Porta inválida em ${a}`);
    return n;
  };
  if (a === "--certs") certs = value();
  else if (a === "--central-port") ports.central = port();
  else if (a === "--admissions-port") ports.admissions = port();
  else if (a === "--staging-port") ports.staging = port();
  else if (a === "--verbose") verbose = true;
  else if (a === "--idle-exit") {
    idleExitMs = Number(value()) * 1000;
    if (!Number.isFinite(idleExitMs) || idleExitMs <= 0) usage("Tempo inválido em --idle-exit");
  } else if (a === "--help" || a === "-h") usage();
  else usage(`Opção desconhecida: ${a}`);
}
if (!certs) usage("Informe --certs com a pasta de tools/dev-certs/make-certs.sh");

let lastRequest = Date.now();
startSimulator({
  certsDir: resolve(certs),
  ports,
  verbose,
  onRequest: () => {
    lastRequest = Date.now();
  },
})
  .then((sim) => {
    process.stderr.write(
      `[simulador] central ${sim.origin("central")}  admissions ${sim.origin("admissions")}  staging ${sim.origin("staging")}\n`,
    );
    const stop = () => {
      sim.close().then(() => process.exit(0));
    };
    if (idleExitMs > 0) {
      setInterval(
        () => {
          if (Date.now() - lastRequest > idleExitMs) stop();
        },
        Math.min(idleExitMs, 5000),
      ).unref();
    }
    process.on("SIGINT", stop);
    process.on("SIGTERM", stop);
  })
  .catch((e: Error) => {
    process.stderr.write(`[simulador] não foi possível iniciar: ${e.message}\n`);
    process.exit(1);
  });
