// The station side of the crash test: one process (this runner and the
// headless native core it starts) that signs in, pre-loads the batch, saves
// some evaluations and sends them, over the database in one fixed folder.
// Each acknowledged save has its id appended and flushed to a journal before
// the next step, so the checker knows what the station promised. Progress is
// written to stdout one line per step ("fase ..."), for the checker to aim its
// kill at.
//
//   MX_CRASH_HOME=folder MX_CRASH_SERVER=url MX_CRASH_JOURNAL=file MX_CRASH_SAVES=n \
//     npx vite-node tests/crash/station.ts
import { closeSync, fsyncSync, openSync, writeSync } from "node:fs";
import { installHarnessBridge, startHarness } from "../../webclient/test/harness";
import { initDatabase } from "../../webclient/database/client";
import { AuthService } from "../../webclient/services/auth/AuthService";
import "../../webclient/services/vault";
import { listPendingExams, preloadBatch } from "../../webclient/services/preload";
import { saveEvaluation } from "../../webclient/services/grading/EvaluationStore";
import { runSync } from "../../webclient/services/sync/SyncEngine";

const home = required("MX_CRASH_HOME");
const server = required("MX_CRASH_SERVER");
const journal = required("MX_CRASH_JOURNAL");
const saves = Number(process.env.MX_CRASH_SAVES ?? "2");
const ANA = { id: "usr-101", cpf: "52998224725", senha: "corretor123" };

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} não definido`);
  return value;
}

function step(text: string): void {
  writeSync(1, `fase ${text}\n`);
}

function acknowledge(id: string): void {
  const fd = openSync(journal, "a");
  try {
    writeSync(fd, `${id}\n`);
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
}

interface Question {
  numero_questao: number;
  nota_maxima: number;
}

async function main(): Promise<void> {
  const harness = await startHarness({ configHome: home });
  installHarnessBridge(harness);
  try {
    const db = await initDatabase();
    step("login");
    const auth = new AuthService(Promise.resolve(db), { baseUrlServidor: server, timeoutSessaoMinutos: 480 });
    auth.configured = true;
    await auth.login({ cpf: ANA.cpf, senha: ANA.senha });
    let pending = await listPendingExams(db);
    if (pending.length < saves || process.env.MX_CRASH_PRELOAD === "1") {
      step("pre-carga");
      await preloadBatch(db, server);
      pending = await listPendingExams(db);
    }
    for (const exam of pending.slice(0, saves)) {
      const questions = JSON.parse(String(exam.questoes_json)) as Question[];
      const notas: Record<number, number> = {};
      let soma = 0;
      for (const q of questions) {
        notas[q.numero_questao] = q.nota_maxima;
        soma += q.nota_maxima;
      }
      step(`gravando ${String(exam.id_prova_envelope)}`);
      const saved = await saveEvaluation(db, {
        disciplinaId: String(exam.disciplina_id),
        corretorId: ANA.id,
        notas,
        somaDasNotas: soma,
        provaCacheId: String(exam.id),
        idProvaEnvelope: String(exam.id_prova_envelope),
        numAvaliador: Number(exam.num_avaliador),
      });
      acknowledge(saved.id);
      step(`gravada ${saved.id}`);
    }
    step("envio");
    await runSync(db, server);
    step("fim");
  } finally {
    await harness.stop();
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    process.stderr.write(`${error instanceof Error ? (error.stack ?? error.message) : String(error)}\n`);
    process.exit(1);
  },
);
