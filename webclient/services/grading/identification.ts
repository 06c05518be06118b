// Exam identification: which subject, envelope and position a label names,
// and whether this grader may grade it now ("autorizada"), only after a
// supervisor's release ("divergente", with its divergence codes) or not at
// all ("erro"). Reads the distribution; the only write is the time
// watermark, raised in a transaction of its own.
import type { DatabaseHandle } from "../../database/types";
import { executeTransaction } from "../../database/transaction";
import { centralNow, checkTimeWatermark, timeWatermarkOp } from "../central/clock";
import { assertNotWithdrawn } from "../exams/withdrawn";
import { codigoBelongsToServer, codigoEventCode, compareEventCodes, type ExamLabel } from "./label";
import {
  formatLocalDate,
  formatStoredDate,
  isReviewWithHomologated,
  messageOf,
  pad,
  readLatestSession,
  timeOf,
  type CachedExamRow,
  type EvaluationRow,
} from "./records";

export type DivergenceCode =
  | "PROVA_AUSENTE"
  | "FORA_DA_DISTRIBUICAO"
  | "OUTRO_DIA"
  | "OUTRA_ATRIBUICAO"
  | "DISCIPLINA_NAO_ATRIBUIDA"
  | "JA_CORRIGIDA";

/** The codes in the order they are listed. */
export const DIVERGENCE_CODES: readonly DivergenceCode[] = [
  "PROVA_AUSENTE",
  "FORA_DA_DISTRIBUICAO",
  "OUTRO_DIA",
  "OUTRA_ATRIBUICAO",
  "DISCIPLINA_NAO_ATRIBUIDA",
  "JA_CORRIGIDA",
];

export interface Divergence {
  codigo: DivergenceCode;
  mensagem: string;
}

export interface IdentifiedDiscipline {
  id: string;
  codigo: string;
  nome: string;
  codAvaliacao: number | null;
  codDisciplina: number;
}

export interface IdentifiedExam {
  provaEnvelopeId: string | null;
  idProvaEnvelope: string | null;
  numEnvelope: number;
  numPosicao: number;
  numAvaliador: number;
}

export type IdentificationResult =
  | { tipo: "autorizada"; mensagem: string; disciplina: IdentifiedDiscipline; prova: IdentifiedExam }
  | {
      tipo: "divergente";
      mensagem: string;
      disciplina: IdentifiedDiscipline;
      prova: IdentifiedExam;
      divergencias: Divergence[];
      motivo: string;
    }
  | { tipo: "erro"; mensagem: string };

export const SESSION_MISMATCH = "Sessão não corresponde ao corretor e servidor da prova.";
export const NOT_IN_CACHE = "Prova presencial indisponível no cache desta sessão. Pré-carregue o envelope completo.";
export const CONFLICT_NOT_REGRADABLE =
  "Avaliação em conflito não pode ser recorrigida antes da conciliação com a central.";
export const SEVERAL_HISTORICAL = "Mais de uma avaliação histórica possui esta identidade. Requer conciliação.";
export const KEEP_CONFLICT_NOT_RECOVERABLE =
  "Atualize a prova na central antes de recuperar o conflito de Manter Notas.";
export const IDENTITY_CONFLICT = "Identidade central e física da avaliação divergem. Requer conciliação.";

interface DisciplineRow {
  id: string;
  codigo: string;
  nome: string;
  cod_avaliacao: number | null;
  cod_disciplina: number;
}

/** The subject a label names on the session's server; throws the refusal text. */
export async function resolveDiscipline(
  db: DatabaseHandle,
  label: ExamLabel,
  servidorUrl: string | null | undefined,
): Promise<IdentifiedDiscipline> {
  const hasExamination = label.codAvaliacao !== null && label.codAvaliacao !== undefined;
  const rows = await db.select<DisciplineRow>(
    `SELECT id, codigo, nome, cod_avaliacao, cod_disciplina FROM disciplinas
      WHERE ativa = 1 AND cod_disciplina = ?${hasExamination ? " AND cod_avaliacao = ?" : ""}
      ORDER BY rowid`,
    hasExamination ? [label.codDisciplina, label.codAvaliacao] : [label.codDisciplina],
  );
  const candidates = rows.filter((r) => codigoBelongsToServer(r.codigo, servidorUrl));
  const toResult = (r: DisciplineRow): IdentifiedDiscipline => ({
    id: r.id,
    codigo: r.codigo,
    nome: r.nome,
    codAvaliacao: typeof r.cod_avaliacao === "number" ? r.cod_avaliacao : null,
    codDisciplina: r.cod_disciplina,
  });
  if (candidates.length === 0) {
    throw new Error(
      label.origem === "manual"
        ? "Disciplina não encontrada nesta avaliação. Confira a avaliação escolhida."
        : "Disciplina não encontrada",
    );
  }
  if (candidates.length === 1) return toResult(candidates[0]);
  if (hasExamination) {
    const holders: DisciplineRow[] = [];
    const withEnvelopes: DisciplineRow[] = [];
    for (const candidate of candidates) {
      const envelopes = await db.select<{ num_envelope: number; status: string; servidor_url: string | null }>(
        "SELECT num_envelope, status, servidor_url FROM envelopes WHERE disciplina_id = ?",
        [candidate.id],
      );
      const usable = envelopes.filter(
        (e) => e.status !== "revogado" && (e.servidor_url === null || !servidorUrl || e.servidor_url === servidorUrl),
      );
      if (usable.length > 0) withEnvelopes.push(candidate);
      if (usable.some((e) => Number(e.num_envelope) === label.numEnvelope)) holders.push(candidate);
    }
    if (holders.length === 1) return toResult(holders[0]);
    if (withEnvelopes.length === 1) return toResult(withEnvelopes[0]);
    const pool = holders.length > 1 ? holders : withEnvelopes.length > 1 ? withEnvelopes : candidates;
    const events = pool.map((c) => codigoEventCode(c.codigo));
    const allDistinct =
      events.every((e) => e !== null) &&
      events.every((a, i) => events.every((b, j) => i === j || compareEventCodes(a, b) !== 0));
    if (allDistinct) {
      let best = 0;
      for (let i = 1; i < pool.length; i++) if (compareEventCodes(events[i], events[best]) > 0) best = i;
      return toResult(pool[best]);
    }
    throw new Error("Disciplina não encontrada");
  }
  throw new Error("Há mais de uma disciplina ativa com este código. Use o leitor de código de barras.");
}

export interface PriorEvaluationQuery {
  corretorId: string;
  servidorUrl: string | null;
  disciplinaId: string;
  numEnvelope: number | null;
  numPosicao: number | null;
  numAvaliador: number;
  idProvaEnvelope: string | null;
}

const known = <T>(v: T | null | undefined): v is T => v !== null && v !== undefined;

/** The grader's earlier evaluations of this exam on this server; throws when their identities disagree. */
export async function findPriorEvaluations(db: DatabaseHandle, q: PriorEvaluationQuery): Promise<EvaluationRow[]> {
  const found = new Map<string, EvaluationRow>();
  if (known(q.numEnvelope) && known(q.numPosicao)) {
    const rows = await db.select<EvaluationRow>(
      `SELECT * FROM avaliacoes_locais
        WHERE corretor_id = ? AND disciplina_id = ? AND num_envelope = ? AND num_posicao = ? AND num_avaliador = ?
        ORDER BY rowid`,
      [q.corretorId, q.disciplinaId, q.numEnvelope, q.numPosicao, q.numAvaliador],
    );
    for (const row of rows) found.set(row.id, row);
  }
  if (known(q.idProvaEnvelope)) {
    const rows = await db.select<EvaluationRow>(
      `SELECT * FROM avaliacoes_locais WHERE corretor_id = ? AND id_prova_envelope = ? AND num_avaliador = ?
        ORDER BY rowid`,
      [q.corretorId, q.idProvaEnvelope, q.numAvaliador],
    );
    for (const row of rows) if (!found.has(row.id)) found.set(row.id, row);
  }
  const sameServer = [...found.values()].filter((r) => (r.servidor_url ?? null) === (q.servidorUrl ?? null));
  for (const r of sameServer) {
    const otherSubject = r.disciplina_id !== q.disciplinaId;
    const otherCentral =
      known(r.id_prova_envelope) &&
      known(q.idProvaEnvelope) &&
      String(r.id_prova_envelope) !== String(q.idProvaEnvelope);
    const otherEnvelope = known(r.num_envelope) && known(q.numEnvelope) && Number(r.num_envelope) !== q.numEnvelope;
    const otherPosition = known(r.num_posicao) && known(q.numPosicao) && Number(r.num_posicao) !== q.numPosicao;
    if (otherSubject || otherCentral || otherEnvelope || otherPosition) throw new Error(IDENTITY_CONFLICT);
  }
  return sameServer;
}

const RESENDABLE = new Set(["PENDENTE", "ERRO", "QUARENTENA"]);

/** Whether an earlier evaluation may be replaced (identification) or sent again. */
export function isResendable(
  row: Pick<EvaluationRow, "status" | "recibo_json" | "sincronizado_em" | "num_avaliador" | "flg_nota_mant">,
  identificacao: boolean,
): boolean {
  if (identificacao && row.status === "SINCRONIZADO") return true;
  const withoutReceipt = row.recibo_json === null && row.sincronizado_em === null;
  if (!identificacao && !withoutReceipt) return false;
  if (RESENDABLE.has(row.status)) return true;
  return row.status === "CONFLITO" && Number(row.num_avaliador) === 4 && row.flg_nota_mant === "S";
}

/**
 * A "Manter Notas" review in conflict may be graded again only after the
 * exam was refreshed from the central service: one active cached copy, not
 * graded centrally, made ready after the last send attempt, with a review
 * context that carries the homologated grades.
 */
export async function isRecoverableKeepConflict(db: DatabaseHandle, row: EvaluationRow): Promise<boolean> {
  if (row.status !== "CONFLITO") return false;
  const copies = await db.select<CachedExamRow>(
    `SELECT * FROM provas_cache WHERE ativo = 1 AND dono_usuario_id = ? AND servidor_url = ? AND disciplina_id = ?
        AND id_prova_envelope = ? AND num_avaliador = ?`,
    [row.corretor_id, row.servidor_url, row.disciplina_id, row.id_prova_envelope, row.num_avaliador],
  );
  if (copies.length !== 1) return false;
  const copy = copies[0];
  if (Number(copy.corrigida_central) === 1) return false;
  const attempts = await db.select<{ ultimo: string | null }>(
    "SELECT MAX(iniciado_em) AS ultimo FROM tentativas_envio WHERE avaliacao_id = ?",
    [row.id],
  );
  const lastSend = timeOf(attempts[0]?.ultimo ?? row.criado_em);
  const ready = timeOf(copy.pronto_em);
  if (!Number.isFinite(lastSend) || !Number.isFinite(ready) || ready <= lastSend) return false;
  return isReviewWithHomologated(copy.contexto_banca_json);
}

/** The divergence text of a code for this exam. */
function divergenceMessage(
  codigo: DivergenceCode,
  ctx: { envelope: number; posicao: number; avaliador: number; nome: string; data?: string; envelopeKnown?: boolean },
): string {
  const envelope = pad(ctx.envelope, 4);
  const posicao = pad(ctx.posicao, 2);
  switch (codigo) {
    case "PROVA_AUSENTE":
      return `Prova registrada como ausente: a posição ${posicao} do envelope ${envelope} consta como falta do candidato.`;
    case "FORA_DA_DISTRIBUICAO":
      return ctx.envelopeKnown
        ? `Prova fora da distribuição local: a posição ${posicao} do envelope ${envelope} não consta neste computador.`
        : `Prova fora da distribuição local: o envelope ${envelope} de ${ctx.nome} não consta neste computador.`;
    case "OUTRO_DIA":
      return `Prova distribuída para outro dia: o envelope ${envelope} está previsto para ${formatStoredDate(ctx.data)}.`;
    case "OUTRA_ATRIBUICAO":
      return `Outra atribuição: o envelope ${envelope} não foi distribuído a você como avaliador ${ctx.avaliador}.`;
    case "DISCIPLINA_NAO_ATRIBUIDA":
      return `Disciplina não atribuída: você não faz parte da banca de ${ctx.nome}.`;
    case "JA_CORRIGIDA":
      return `Prova já corrigida por você como avaliador ${ctx.avaliador}. Com a liberação, a nova avaliação substituirá a anterior.`;
  }
}

/** The trusted time: the central time for `now`, checked against the watermark, which is raised to it. */
export async function takeTrustedTime(db: DatabaseHandle, now: number): Promise<number> {
  const t = await centralNow(db, now);
  await checkTimeWatermark(db, t);
  await executeTransaction(db, [timeWatermarkOp(t)]);
  return t;
}

const toMs = (now: number | Date | undefined): number =>
  now === undefined ? Date.now() : now instanceof Date ? now.getTime() : now;

interface EnvelopeRow {
  id: string;
  servidor_url: string | null;
}

/** Identifies the exam a label names for this grader now. */
export async function identifyExam(
  db: DatabaseHandle,
  corretorId: string,
  label: ExamLabel,
  now?: number | Date,
): Promise<IdentificationResult> {
  const erro = (mensagem: string): IdentificationResult => ({ tipo: "erro", mensagem });

  const session = await readLatestSession(db);
  if (session && (session.usuario_id !== corretorId || !session.servidor_url)) return erro(SESSION_MISMATCH);
  const server = session?.servidor_url ?? null;

  let trusted: number;
  try {
    trusted = await takeTrustedTime(db, toMs(now));
  } catch (e) {
    return erro(messageOf(e));
  }

  let disciplina: IdentifiedDiscipline;
  try {
    disciplina = await resolveDiscipline(db, label, server);
  } catch (e) {
    return erro(messageOf(e));
  }

  try {
    await assertNotWithdrawn(db, {
      disciplinaId: disciplina.id,
      servidorUrl: server,
      numEnvelope: label.numEnvelope,
      numPosicao: label.numPosicao,
    });
  } catch (e) {
    return erro(messageOf(e));
  }

  const today = formatLocalDate(new Date(trusted));
  const codes = new Set<DivergenceCode>();
  const envelopes = await db.select<EnvelopeRow>(
    `SELECT id, servidor_url FROM envelopes
      WHERE disciplina_id = ? AND num_envelope = ? AND status <> 'revogado'
        AND (servidor_url IS NULL OR ? IS NULL OR servidor_url = ?)
      ORDER BY rowid LIMIT 1`,
    [disciplina.id, label.numEnvelope, server, server],
  );
  const envelope = envelopes[0];

  let provaEnvelopeId: string | null = null;
  let idProvaEnvelope: string | null = null;
  let gradedCentrally = false;
  let booklet: { id: string; presente: number | null; id_prova_envelope: string | null } | undefined;
  if (envelope) {
    const rows = await db.select<{ id: string; presente: number | null; id_prova_envelope: string | null }>(
      "SELECT id, presente, id_prova_envelope FROM provas_envelope WHERE envelope_id = ? AND num_posicao = ? ORDER BY rowid LIMIT 1",
      [envelope.id, label.numPosicao],
    );
    booklet = rows[0];
    if (booklet) {
      provaEnvelopeId = booklet.id;
      idProvaEnvelope = booklet.id_prova_envelope ?? null;
      if (booklet.presente !== null && Number(booklet.presente) === 0) codes.add("PROVA_AUSENTE");
    }
  }

  if (idProvaEnvelope !== null) {
    const copies = await db.select<{ corrigida_central: number }>(
      `SELECT corrigida_central FROM provas_cache
        WHERE ativo = 1 AND dono_usuario_id = ? AND servidor_url = ? AND disciplina_id = ? AND envelope_numero = ?
          AND id_prova_envelope = ? AND num_avaliador = ?`,
      [corretorId, server, disciplina.id, label.numEnvelope, idProvaEnvelope, label.numAvaliador],
    );
    if (copies.length !== 1) return erro(NOT_IN_CACHE);
    gradedCentrally = Number(copies[0].corrigida_central) === 1;
  }

  if (!booklet) codes.add("FORA_DA_DISTRIBUICAO");

  let benchLink = false;
  let plannedDate: string | undefined;
  if (envelope) {
    const assignments = await db.select<{ data_prevista: string }>(
      "SELECT data_prevista FROM correcoes WHERE envelope_id = ? AND usuario_id = ? AND num_avaliador = ? ORDER BY rowid LIMIT 1",
      [envelope.id, corretorId, label.numAvaliador],
    );
    if (assignments.length > 0) {
      plannedDate = assignments[0].data_prevista;
      if (plannedDate !== today) codes.add("OUTRO_DIA");
      benchLink = envelope.servidor_url === server;
    } else {
      codes.add("OUTRA_ATRIBUICAO");
    }
  }

  const bench = await db.select<{ id: string }>(
    "SELECT id FROM corretores WHERE usuario_id = ? AND disciplina_id = ? LIMIT 1",
    [corretorId, disciplina.id],
  );
  if (bench.length === 0 && !benchLink) codes.add("DISCIPLINA_NAO_ATRIBUIDA");

  const prior = await findPriorEvaluations(db, {
    corretorId,
    servidorUrl: server,
    disciplinaId: disciplina.id,
    numEnvelope: label.numEnvelope,
    numPosicao: label.numPosicao,
    numAvaliador: label.numAvaliador,
    idProvaEnvelope,
  });
  if (prior.some((row) => !isResendable(row, true))) return erro(CONFLICT_NOT_REGRADABLE);
  if (prior.length > 1) return erro(SEVERAL_HISTORICAL);
  if (prior.length === 1 && prior[0].status === "CONFLITO" && !(await isRecoverableKeepConflict(db, prior[0]))) {
    return erro(KEEP_CONFLICT_NOT_RECOVERABLE);
  }
  if (prior.length === 1 || gradedCentrally) codes.add("JA_CORRIGIDA");

  const prova: IdentifiedExam = {
    provaEnvelopeId,
    idProvaEnvelope,
    numEnvelope: label.numEnvelope,
    numPosicao: label.numPosicao,
    numAvaliador: label.numAvaliador,
  };
  const ctx = {
    envelope: label.numEnvelope,
    posicao: label.numPosicao,
    avaliador: label.numAvaliador,
    nome: disciplina.nome,
    data: plannedDate,
    envelopeKnown: envelope !== undefined,
  };
  const divergencias = DIVERGENCE_CODES.filter((c) => codes.has(c)).map((codigo) => ({
    codigo,
    mensagem: divergenceMessage(codigo, ctx),
  }));
  if (divergencias.length === 0) {
    return {
      tipo: "autorizada",
      mensagem: `${disciplina.nome} · Envelope ${pad(label.numEnvelope, 4)} · Posição ${pad(label.numPosicao, 2)} · Avaliador ${label.numAvaliador}`,
      disciplina,
      prova,
    };
  }
  return {
    tipo: "divergente",
    mensagem: divergencias.map((d) => d.mensagem).join("\n"),
    disciplina,
    prova,
    divergencias,
    motivo: divergencias.map((d) => d.codigo).join(","),
  };
}
