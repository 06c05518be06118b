// Supervisor release of a divergent exam: the immutable, hashed record of
// `log_liberacoes_prova`. One function gives the record's canonical text and
// hash, used both when it is written and whenever a save re-verifies it.
import type { DatabaseHandle } from "../../database/types";
import { executeTransaction } from "../../database/transaction";
import { centralNow, checkTimeWatermark, timeWatermarkOp } from "../central/clock";
import { toHex } from "../central/ids";
import { isConsentCandidate } from "./consent";
import {
  DIVERGENCE_CODES,
  findPriorEvaluations,
  identifyExam,
  resolveDiscipline,
  type DivergenceCode,
  type IdentifiedExam,
} from "./identification";
import { type ExamLabel } from "./label";
import { pad, readLatestSession } from "./records";

/** A row of `log_liberacoes_prova`. */
export interface ReleaseRecord {
  id: string;
  corretor_id: string;
  supervisor_id: string;
  disciplina_id: string;
  prova_envelope_id: string | null;
  id_prova_envelope: string | null;
  num_envelope: number;
  num_posicao: number;
  num_avaliador: number;
  motivo: string;
  criado_em: string;
  servidor_url: string | null;
  codigo_lido: string | null;
  identificacao_json: string | null;
  detalhes_json: string | null;
  hash_sha256: string | null;
}

/** The version of the record format, first element of the canonical text. */
export const RELEASE_FORMAT_VERSION = 2;

const orNull = (v: unknown) => (v === undefined ? null : v);

/** The canonical text of a record: a compact JSON array of its fields in a fixed order. */
export function releaseCanonicalText(r: Omit<ReleaseRecord, "hash_sha256">): string {
  return JSON.stringify(
    [
      RELEASE_FORMAT_VERSION,
      r.id,
      r.corretor_id,
      r.supervisor_id,
      r.servidor_url,
      r.disciplina_id,
      r.prova_envelope_id,
      r.num_envelope,
      r.num_posicao,
      r.num_avaliador,
      r.motivo,
      r.criado_em,
      r.codigo_lido,
      r.identificacao_json,
      r.detalhes_json,
      r.id_prova_envelope,
    ].map(orNull),
  );
}

/** The lower-case hexadecimal SHA-256 of the record's canonical text. */
export async function releaseHash(r: Omit<ReleaseRecord, "hash_sha256">): Promise<string> {
  const bytes = new TextEncoder().encode(releaseCanonicalText(r));
  return toHex(await crypto.subtle.digest("SHA-256", bytes));
}

/** The label as stored: keys in the label's own order. */
export function labelJson(label: ExamLabel): string {
  return JSON.stringify({
    codAvaliacao: label.codAvaliacao,
    codDisciplina: label.codDisciplina,
    numEnvelope: label.numEnvelope,
    numPosicao: label.numPosicao,
    numAvaliador: label.numAvaliador,
    digitoControle: label.digitoControle,
    origem: label.origem,
  });
}

/** The 12 digits a reader read, again; null for a typed identification. */
export function labelDigits(label: ExamLabel): string | null {
  if (label.origem !== "leitor") return null;
  return (
    pad(label.codAvaliacao, 2) +
    pad(label.codDisciplina, 2) +
    pad(label.numEnvelope, 4) +
    pad(label.numPosicao, 2) +
    String(label.numAvaliador) +
    String(label.digitoControle ?? "")
  );
}

export interface ReleaseInput {
  corretorId: string;
  supervisorId: string;
  disciplinaId: string;
  prova: IdentifiedExam;
  motivo: string;
  identificacao: ExamLabel;
  agora?: number | Date;
}

const RELEASE_CHANGED = "Divergências da prova mudaram. Identifique a prova novamente.";

/** Splits a motivo into its codes. */
export function releaseCodes(motivo: string | null | undefined): string[] {
  return (motivo ?? "").split(",").filter((c) => c !== "");
}

/** Writes the release record of a divergent exam after checking everything again; returns its id. */
export async function registerRelease(db: DatabaseHandle, input: ReleaseInput): Promise<string> {
  const { corretorId, supervisorId, disciplinaId, prova, motivo, identificacao } = input;
  if (!corretorId || !supervisorId || !disciplinaId || !motivo) {
    throw new Error("Corretor, supervisor, disciplina e motivo são obrigatórios para registrar a liberação.");
  }
  if (
    identificacao.numEnvelope !== prova.numEnvelope ||
    identificacao.numPosicao !== prova.numPosicao ||
    identificacao.numAvaliador !== prova.numAvaliador
  ) {
    throw new Error("Identificação lida não corresponde à prova liberada.");
  }
  const session = await readLatestSession(db);
  if (!session || !session.servidor_url || session.usuario_id !== corretorId) {
    throw new Error("Sessão indisponível para registrar a liberação.");
  }
  const server = session.servidor_url;
  const codes = releaseCodes(motivo);
  const regrading = codes.includes("JA_CORRIGIDA");
  const sameSubject = await resolveDiscipline(db, identificacao, server).then(
    (d) => d.id === disciplinaId,
    () => false,
  );
  if (
    !sameSubject ||
    !(await isConsentCandidate(db, { corretorId, disciplinaId, supervisorId, recorrecao: regrading }))
  ) {
    throw new Error("Disciplina ou supervisor inválido para registrar a liberação.");
  }
  if (
    codes.length === 0 ||
    new Set(codes).size !== codes.length ||
    !codes.every((c) => (DIVERGENCE_CODES as readonly string[]).includes(c))
  ) {
    throw new Error("Divergências inválidas.");
  }

  const localNow =
    input.agora === undefined ? Date.now() : input.agora instanceof Date ? input.agora.getTime() : input.agora;
  const trusted = await centralNow(db, localNow);
  await checkTimeWatermark(db, trusted);
  const again = await identifyExam(db, corretorId, identificacao, localNow);
  const identity = (p: IdentifiedExam) => p.idProvaEnvelope ?? p.provaEnvelopeId;
  if (
    again.tipo !== "divergente" ||
    again.disciplina.id !== disciplinaId ||
    again.prova.provaEnvelopeId !== prova.provaEnvelopeId ||
    identity(again.prova) !== identity(prova) ||
    again.motivo !== motivo
  ) {
    throw new Error(RELEASE_CHANGED);
  }

  let previousId: string | null = null;
  if (regrading) {
    const prior = await findPriorEvaluations(db, {
      corretorId,
      servidorUrl: server,
      disciplinaId,
      numEnvelope: prova.numEnvelope,
      numPosicao: prova.numPosicao,
      numAvaliador: prova.numAvaliador,
      idProvaEnvelope: again.prova.idProvaEnvelope,
    });
    previousId = prior[0]?.id ?? null;
  }
  const detalhes = again.divergencias.map((d) =>
    d.codigo === ("JA_CORRIGIDA" satisfies DivergenceCode) ? { ...d, avaliacao_anterior_id: previousId } : d,
  );
  const record: Omit<ReleaseRecord, "hash_sha256"> = {
    id: crypto.randomUUID(),
    corretor_id: corretorId,
    supervisor_id: supervisorId,
    disciplina_id: disciplinaId,
    prova_envelope_id: again.prova.provaEnvelopeId,
    id_prova_envelope: identity(again.prova),
    num_envelope: prova.numEnvelope,
    num_posicao: prova.numPosicao,
    num_avaliador: prova.numAvaliador,
    motivo,
    criado_em: new Date(trusted).toISOString(),
    servidor_url: server,
    codigo_lido: labelDigits(identificacao),
    identificacao_json: labelJson(identificacao),
    detalhes_json: JSON.stringify(detalhes),
  };
  const hash = await releaseHash(record);
  await executeTransaction(db, [
    timeWatermarkOp(trusted),
    {
      query: `INSERT INTO log_liberacoes_prova
        (id, corretor_id, supervisor_id, disciplina_id, prova_envelope_id, id_prova_envelope, num_envelope,
         num_posicao, num_avaliador, motivo, criado_em, servidor_url, codigo_lido, identificacao_json,
         detalhes_json, hash_sha256)
        VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
      bindValues: [
        record.id,
        record.corretor_id,
        record.supervisor_id,
        record.disciplina_id,
        record.prova_envelope_id,
        record.id_prova_envelope,
        record.num_envelope,
        record.num_posicao,
        record.num_avaliador,
        record.motivo,
        record.criado_em,
        record.servidor_url,
        record.codigo_lido,
        record.identificacao_json,
        record.detalhes_json,
        hash,
      ],
      expectedRowsAffected: 1,
    },
  ]);
  return record.id;
}
