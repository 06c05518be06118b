// Authorised re-grading of a concluded special-attention exam: the check that
// the local pair is synchronised, the plan and the authorisation asked of the
// central service (the authority's CPF and password go only to the
// authorisation request and are never stored), the swap that moves the old
// pair aside and stores an immutable request body, its renewal, and the
// sending of a stored pair by the synchronisation (the same bytes under the
// same idempotency key on every attempt; one recording transaction per
// attempt; the outcome is recorded, never thrown).
import { executeTransaction } from "../../database/transaction";
import type { DatabaseHandle, SqlOperation, SqlValue } from "../../database/types";
import { readJson } from "../central/api";
import { centralNow } from "../central/clock";
import { retryPolicy, type Clock, type HeaderSource } from "../central/retry";
import { centralFetch, timeoutSignal } from "../central/transport";
import { normalizeQuestions, notifyExamsUpdated, questionRecord, zeroJustificationOps } from "../exams/ExamCache";
import type { SessionRow } from "../grading/records";
import { isUuidV4, type Receipt } from "../sync/receipts";
import { requireSpecialSession, sessionGuardOperation, type QuestionStructure, type Row } from "./domain";

export const REGRADE_MSG = {
  offline: "Entre online para conferir e autorizar a recorreção central.",
  notSynced:
    "Há avaliações locais ainda em envio, falha ou conflito. Preserve-as e conclua o envio/conciliação antes de recorrigir.",
  contract: "Contrato de reabertura incompatível. Atualize a central.",
  authorization: "Autorização central inválida ou vencida.",
  renewFirst: "Renove a autorização central sem descartar as novas notas.",
  justification: "Justificativa central indisponível.",
  otherContext: "A pendência pertence a outro operador/contexto.",
  renewal: "Renovação central incompatível.",
  incompletePair: "Par local incompleto. Preserve a pendência e solicite conciliação.",
  pairContract: "A central respondeu sem os dois recibos válidos. A recorreção foi preservada para conferência.",
  expired:
    "Autorização de recorreção expirada. Abra a prova na Correção especial e use Conferir ou renovar autorização de envio. As duas avaliações estão preservadas nesta estação.",
  noReply: "Conexão interrompida. O par está salvo nesta estação; a central ainda não foi confirmada.",
} as const;

const REGRADE_TIMEOUT_MS = 12_000;
const PAIR_TIMEOUT_MS = 8_000;
const VERSION_FORM = /^[0-9a-f]{64}$/;
const text = (v: unknown): string => (v === null || v === undefined ? "" : String(v));
const isObject = (v: unknown): v is Row => !!v && typeof v === "object" && !Array.isArray(v);
/** The reply's own `message` when it is a text. */
const replyMessage = (reply: unknown): string | undefined =>
  isObject(reply) && typeof reply.message === "string" ? reply.message : undefined;

export interface RegradePlan {
  atendimentoId: string;
  versao: string;
  conclusaoId: string;
  avaliacaoIds: [string, string];
  questoes: QuestionStructure[];
  justificativas: SqlOperation[];
}

export interface RegradeAuthorization extends RegradePlan {
  autorizacaoId: string;
  expiraEm: string;
  operadorId: string;
  realId: string;
  representacaoId: string | null;
  servidor: string;
}

/** Authorisations obtained in this page; a reload forgets them all. */
const issuedAuthorizations = new WeakSet<RegradeAuthorization>();

/** base = every trailing "/" then a trailing "/v1" removed. */
export function regradeUrl(server: string, examId: string, suffix = ""): string {
  const base = server.replace(/\/+$/, "").replace(/\/v1$/, "");
  return `${base}/atendimentos-especiais/${encodeURIComponent(examId)}/recorrecao${suffix}`;
}

/** The exam's local evaluations: none, or two synchronised ones with receipts. */
export async function assertSyncedPair(db: DatabaseHandle, examId: string): Promise<Row[]> {
  const rows = await db.select<Row>(
    "SELECT * FROM avaliacoes_locais WHERE atendimento_especial_id = ? ORDER BY num_avaliador",
    [examId],
  );
  if (rows.length === 0) return rows;
  const ok =
    rows.length === 2 &&
    rows.every((r) => r.status === "SINCRONIZADO" && !!r.recibo_json) &&
    Number(rows[0].num_avaliador) !== Number(rows[1].num_avaliador);
  if (!ok) throw new Error(REGRADE_MSG.notSynced);
  return rows;
}

/** One request to the re-grading endpoints of the exam. */
export async function regradeRequest(
  db: DatabaseHandle,
  examId: string,
  suffix: "" | "/autorizar",
  body?: unknown,
): Promise<unknown> {
  const { sessao } = await requireSpecialSession(db);
  if (Number(sessao.offline_valido) === 1 || !sessao.token) throw new Error(REGRADE_MSG.offline);
  const { signal, clear } = timeoutSignal(REGRADE_TIMEOUT_MS);
  let response: Response;
  let reply: unknown;
  try {
    const headers: Record<string, string> = { Authorization: `Bearer ${sessao.token}`, Accept: "application/json" };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    response = await centralFetch(regradeUrl(text(sessao.servidor_url), examId, suffix), {
      method: body !== undefined ? "POST" : "GET",
      headers,
      body: body !== undefined ? JSON.stringify(body) : undefined,
      redirect: "error",
      cache: "no-store",
      signal,
    });
    reply = await readJson(response);
  } finally {
    clear();
  }
  if (response.status < 200 || response.status > 299) {
    throw new Error(
      replyMessage(reply) ?? `Não foi possível conferir a recorreção na central (HTTP ${response.status}).`,
    );
  }
  return reply;
}

/** Asks the central service for the re-grade version and question structure. */
export async function planRegrade(db: DatabaseHandle, exam: Row): Promise<RegradePlan> {
  await assertSyncedPair(db, text(exam.id));
  const reply = await regradeRequest(db, text(exam.id), "");
  if (
    !isObject(reply) ||
    typeof reply.versao !== "string" ||
    !VERSION_FORM.test(reply.versao) ||
    !Array.isArray(reply.listaQuestoes) ||
    !Array.isArray(reply.listaJustificativasZeroInicial) ||
    ["avaliacoes", "parecerPedagogico", "nota", "total"].some((k) => k in reply)
  ) {
    throw new Error(REGRADE_MSG.contract);
  }
  const questoes = normalizeQuestions(reply).map((q) => questionRecord(q, text(exam.disciplina_id)));
  return {
    atendimentoId: text(exam.id),
    versao: reply.versao,
    conclusaoId: crypto.randomUUID(),
    avaliacaoIds: [crypto.randomUUID(), crypto.randomUUID()],
    questoes,
    justificativas: zeroJustificationOps(
      reply.listaJustificativasZeroInicial,
      text(exam.servidor_url),
      text(exam.cod_evento),
      text(exam.cod_disciplina),
    ),
  };
}

const realOf = (s: SessionRow) => s.impersonated_by_usuario_id ?? s.usuario_id;

/** The authority's online authorisation of a plan (or the renewal of the one the screen holds). */
export async function authorizeRegrade(
  db: DatabaseHandle,
  plan: RegradePlan,
  authority: { cpf: string; senha: string },
  held?: RegradeAuthorization | null,
): Promise<RegradeAuthorization> {
  const { sessao } = await requireSpecialSession(db);
  const body: Row = { versao: plan.versao, conclusaoId: plan.conclusaoId, cpf: authority.cpf, senha: authority.senha };
  if (held) body.autorizacaoId = held.autorizacaoId;
  const reply = await regradeRequest(db, plan.atendimentoId, "/autorizar", body);
  const expiry = isObject(reply) && typeof reply.expiraEm === "string" ? Date.parse(reply.expiraEm) : NaN;
  if (
    !isObject(reply) ||
    !isUuidV4(reply.autorizacaoId) ||
    reply.confirmada !== false ||
    reply.conclusaoId !== plan.conclusaoId ||
    reply.versao !== plan.versao ||
    !Number.isFinite(expiry) ||
    expiry <= (await centralNow(db))
  ) {
    throw new Error(REGRADE_MSG.authorization);
  }
  const authorization: RegradeAuthorization = {
    atendimentoId: plan.atendimentoId,
    versao: plan.versao,
    conclusaoId: plan.conclusaoId,
    avaliacaoIds: plan.avaliacaoIds,
    questoes: plan.questoes,
    justificativas: plan.justificativas,
    autorizacaoId: reply.autorizacaoId as string,
    expiraEm: reply.expiraEm as string,
    operadorId: sessao.usuario_id,
    realId: realOf(sessao),
    representacaoId: sessao.representacao_id ?? null,
    servidor: text(sessao.servidor_url),
  };
  issuedAuthorizations.add(authorization);
  await executeTransaction(db, [sessionGuardOperation(sessao), ...plan.justificativas]);
  return authorization;
}

/** Compares every column of a row as read with "IS ?". */
function everyColumn(row: Row): { where: string; values: SqlValue[] } {
  const columns = Object.keys(row);
  return {
    where: columns.map((c) => `${c} IS ?`).join(" AND "),
    values: columns.map((c) => row[c] as SqlValue),
  };
}

/** The operations that move the old pair aside and store the new pair with its immutable body. */
export async function regradeSwapOperations(
  db: DatabaseHandle,
  authorization: RegradeAuthorization,
  exam: Row,
  session: SessionRow,
  evaluations: readonly Record<string, SqlValue>[],
): Promise<SqlOperation[]> {
  const expiry = Date.parse(authorization.expiraEm);
  if (
    !issuedAuthorizations.has(authorization) ||
    authorization.atendimentoId !== exam.id ||
    authorization.operadorId !== session.usuario_id ||
    authorization.realId !== realOf(session) ||
    authorization.servidor !== session.servidor_url ||
    authorization.representacaoId !== (session.representacao_id ?? null) ||
    !Number.isFinite(expiry) ||
    expiry <= (await centralNow(db))
  ) {
    throw new Error(REGRADE_MSG.renewFirst);
  }
  const old = await assertSyncedPair(db, text(exam.id));
  const operations: SqlOperation[] = [];
  const createdAt = text(evaluations[0].criado_em);
  for (const row of old) {
    const attempts = await db.select<Row>(
      "SELECT * FROM tentativas_envio WHERE avaliacao_id = ? ORDER BY iniciado_em ASC",
      [text(row.id)],
    );
    const replacement = evaluations.find((e) => Number(e.num_avaliador) === Number(row.num_avaliador));
    operations.push({
      query:
        "INSERT INTO avaliacoes_substituidas (id,avaliacao_id,substituida_por,liberacao_id,avaliacao_json,tentativas_json,substituida_em) VALUES (?,?,?,?,?,?,?)",
      bindValues: [
        crypto.randomUUID(),
        text(row.id),
        text(replacement?.id),
        authorization.autorizacaoId,
        JSON.stringify(row),
        JSON.stringify(attempts),
        createdAt,
      ],
      expectedRowsAffected: 1,
    });
    const match = everyColumn(row);
    operations.push({
      query: `DELETE FROM avaliacoes_locais WHERE ${match.where}`,
      bindValues: match.values,
      expectedRowsAffected: 1,
    });
  }
  const items = [];
  for (const e of evaluations) {
    let central: string | null = null;
    if (e.id_justificativa_zero !== null && e.id_justificativa_zero !== undefined) {
      const found = await db.select<{ id_remoto: string }>(
        "SELECT id_remoto FROM justificativas_evento WHERE justificativa_id = ? AND servidor_url = ? AND cod_evento = ? AND cod_disciplina = ?",
        [e.id_justificativa_zero, text(exam.servidor_url), text(exam.cod_evento), text(exam.cod_disciplina)],
      );
      if (!found[0]) throw new Error(REGRADE_MSG.justification);
      central = found[0].id_remoto;
    }
    items.push({
      id: e.id,
      numAvaliador: e.num_avaliador,
      listaRespostas: JSON.parse(text(e.lista_respostas_json)),
      idJustificativaZero: central,
    });
  }
  const first = evaluations[0];
  const body: Row = {
    autorizacaoId: authorization.autorizacaoId,
    conclusaoId: authorization.conclusaoId,
    versaoBase: authorization.versao,
    parecerPedagogico: first.parecer_pedagogico ?? null,
  };
  if (first.coordenador_id) body.coautoria = { pedagogaId: first.pedagoga_id, coordenadorId: first.coordenador_id };
  body.avaliacoes = items;
  operations.push({
    query:
      "INSERT INTO recorrecoes_especiais (conclusao_id, atendimento_id, servidor_url, operador_id, operador_real_id, representacao_id, autorizacao_id, versao_base, autorizacao_expira_em, avaliacao1_id, avaliacao2_id, corpo_envio_json, criado_em) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    bindValues: [
      authorization.conclusaoId,
      text(exam.id),
      authorization.servidor,
      authorization.operadorId,
      authorization.realId,
      authorization.representacaoId,
      authorization.autorizacaoId,
      authorization.versao,
      authorization.expiraEm,
      text(evaluations[0].id),
      text(evaluations[1].id),
      JSON.stringify(body),
      createdAt,
    ],
    expectedRowsAffected: 1,
  });
  return operations;
}

/** The newest pair of the exam that is not synchronised, or null. */
export async function findPendingRegrade(db: DatabaseHandle, examId: string): Promise<Row | null> {
  const rows = await db.select<Row>(
    "SELECT * FROM recorrecoes_especiais WHERE atendimento_id = ? AND estado <> 'SINCRONIZADO' ORDER BY criado_em DESC LIMIT 1",
    [examId],
  );
  return rows[0] ?? null;
}

/** Renews the authorisation of a stored pair; its body stays byte for byte. */
export async function renewRegradeAuthorization(
  db: DatabaseHandle,
  pair: Row,
  authority: { cpf: string; senha: string },
): Promise<void> {
  const { sessao } = await requireSpecialSession(db);
  if (
    pair.operador_id !== sessao.usuario_id ||
    pair.operador_real_id !== realOf(sessao) ||
    pair.servidor_url !== sessao.servidor_url ||
    (pair.representacao_id ?? null) !== (sessao.representacao_id ?? null)
  ) {
    throw new Error(REGRADE_MSG.otherContext);
  }
  const reply = await regradeRequest(db, text(pair.atendimento_id), "/autorizar", {
    autorizacaoId: pair.autorizacao_id,
    conclusaoId: pair.conclusao_id,
    versao: pair.versao_base,
    cpf: authority.cpf,
    senha: authority.senha,
  });
  const confirmed = isObject(reply) && reply.confirmada === true;
  if (
    !confirmed &&
    (!isObject(reply) ||
      reply.autorizacaoId !== pair.autorizacao_id ||
      reply.conclusaoId !== pair.conclusao_id ||
      reply.versao !== pair.versao_base ||
      typeof reply.expiraEm !== "string" ||
      !Number.isFinite(Date.parse(reply.expiraEm)))
  ) {
    throw new Error(REGRADE_MSG.renewal);
  }
  const expiry = confirmed ? text(pair.autorizacao_expira_em) : text((reply as Row).expiraEm);
  await executeTransaction(db, [
    sessionGuardOperation(sessao),
    {
      query:
        "UPDATE recorrecoes_especiais SET autorizacao_expira_em = ?, estado = ?, ultimo_erro = NULL WHERE conclusao_id = ? AND corpo_envio_json = ?",
      bindValues: [expiry, "PENDENTE", text(pair.conclusao_id), text(pair.corpo_envio_json)],
      expectedRowsAffected: 1,
    },
    {
      query:
        "UPDATE avaliacoes_locais SET status = 'PENDENTE', proxima_tentativa_em = NULL, ultimo_erro = NULL WHERE id IN (?, ?)",
      bindValues: [text(pair.avaliacao1_id), text(pair.avaliacao2_id)],
      expectedRowsAffected: 2,
    },
  ]);
}

// ---------------------------------------------------------------- sending a pair

export interface PairSendOptions {
  chavePausa: string;
  chaveBloqueio: string;
  falhasDestino: number;
  validarRecibo: (receipt: Receipt) => boolean;
}

async function sessionStillCurrent(db: DatabaseHandle, session: SessionRow, now: number): Promise<boolean> {
  const rows = await db.select<SessionRow>("SELECT * FROM sessao_usuario ORDER BY data_login DESC LIMIT 1");
  const s = rows[0];
  const same = (a: unknown, b: unknown) => (a ?? null) === (b ?? null);
  if (!s) return false;
  if (
    !same(s.id, session.id) ||
    !same(s.token, session.token) ||
    !same(s.versao, session.versao) ||
    !same(s.usuario_id, session.usuario_id) ||
    !same(s.servidor_url, session.servidor_url) ||
    !same(s.impersonated_by_usuario_id, session.impersonated_by_usuario_id) ||
    !same(s.representacao_id, session.representacao_id) ||
    Number(s.offline_valido) === 1
  ) {
    return false;
  }
  return Number(s.ttl_expiracao) > (await centralNow(db, now));
}

const upsertSetting = (key: string, value: unknown, at: string): SqlOperation => ({
  query:
    "INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES (?, ?, ?) ON CONFLICT(chave) DO UPDATE SET valor = excluded.valor, atualizado_em = excluded.atualizado_em",
  bindValues: [key, JSON.stringify(value), at],
});

/** Sends one stored pair and records the outcome; true when the synchronisation run must stop. */
export async function sendRegradePair(
  db: DatabaseHandle,
  session: SessionRow,
  pair: Row,
  clock: Clock,
  options: PairSendOptions,
): Promise<boolean> {
  if (pair.estado === "AUTORIZACAO_EXPIRADA" || pair.estado === "SINCRONIZADO") return false;
  if (
    pair.operador_id !== session.usuario_id ||
    pair.operador_real_id !== realOf(session) ||
    (pair.representacao_id ?? null) !== (session.representacao_id ?? null) ||
    pair.servidor_url !== session.servidor_url
  ) {
    return false;
  }
  const evaluations = await db.select<Row>(
    "SELECT * FROM avaliacoes_locais WHERE id IN (?, ?) ORDER BY num_avaliador",
    [text(pair.avaliacao1_id), text(pair.avaliacao2_id)],
  );
  if (evaluations.length !== 2) throw new Error(REGRADE_MSG.incompletePair);
  const now = clock.agora();
  if (evaluations.some((e) => !!e.proxima_tentativa_em && Date.parse(text(e.proxima_tentativa_em)) > now)) {
    return false;
  }
  if (!(await sessionStillCurrent(db, session, now))) return true;

  let state = "PENDENTE";
  let result = "PENDENTE";
  let message: string | null = null;
  let block: string | null = null;
  let retry = false;
  let receipts: Receipt[] | null = null;
  let headers: HeaderSource | null = null;
  const { signal, clear } = timeoutSignal(PAIR_TIMEOUT_MS);
  try {
    const response = await centralFetch(regradeUrl(text(session.servidor_url), text(pair.atendimento_id), "/par"), {
      method: "POST",
      redirect: "manual",
      headers: {
        Authorization: `Bearer ${session.token}`,
        "Content-Type": "application/json",
        "X-Idempotency-Key": text(pair.conclusao_id),
      },
      body: text(pair.corpo_envio_json),
      signal,
    });
    headers = response.headers;
    const reply = await readJson(response);
    const status = response.status;
    if (status >= 200 && status <= 299) {
      const ids = [text(pair.avaliacao1_id), text(pair.avaliacao2_id)];
      const list = isObject(reply) && Array.isArray(reply.recibos) ? (reply.recibos as unknown[]) : null;
      const valid =
        isObject(reply) &&
        reply.success === true &&
        reply.conclusaoId === pair.conclusao_id &&
        typeof reply.versao === "string" &&
        VERSION_FORM.test(reply.versao) &&
        list !== null &&
        list.length === 2 &&
        list.every((r) => isObject(r) && ids.includes(text(r.id)) && options.validarRecibo(r as Receipt)) &&
        (list[0] as Row).id !== (list[1] as Row).id;
      if (valid) {
        receipts = list as Receipt[];
        state = "SINCRONIZADO";
        result = "SINCRONIZADO";
      } else {
        block = "CONTRATO";
        message = REGRADE_MSG.pairContract;
      }
    } else {
      message = replyMessage(reply) ?? `Recorreção não confirmada na central (HTTP ${status}).`;
      if (status === 428) {
        state = "AUTORIZACAO_EXPIRADA";
        message = REGRADE_MSG.expired;
      } else if (status === 409) {
        state = result = "CONFLITO";
      } else if ([400, 403, 404, 410, 422, 426].includes(status)) {
        state = result = "QUARENTENA";
      } else if (status === 401) {
        block = "401";
      } else {
        retry = true;
      }
    }
  } catch {
    retry = true;
    message = REGRADE_MSG.noReply;
  } finally {
    clear();
  }

  if (!(await sessionStillCurrent(db, session, clock.agora()))) return true;
  const attempt = Math.max(...evaluations.map((e) => Number(e.tentativas ?? 0) || 0)) + 1;
  const next = retry
    ? new Date(retryPolicy(Math.max(attempt, options.falhasDestino + 1), clock, headers)).toISOString()
    : null;
  const at = new Date(now).toISOString();
  const operations: SqlOperation[] = [
    {
      query:
        "UPDATE sessao_usuario SET versao = ? WHERE id = ? AND token = ? AND versao = ? AND usuario_id = ? AND servidor_url = ? AND representacao_id IS ? AND impersonated_by_usuario_id IS ?",
      bindValues: [
        session.versao,
        session.id,
        session.token,
        session.versao,
        session.usuario_id,
        session.servidor_url,
        session.representacao_id ?? null,
        session.impersonated_by_usuario_id ?? null,
      ],
      expectedRowsAffected: 1,
    },
  ];
  for (const e of evaluations) {
    const match = everyColumn(e);
    operations.push({
      query: `UPDATE avaliacoes_locais SET id = id WHERE ${match.where}`,
      bindValues: match.values,
      expectedRowsAffected: 1,
    });
  }
  for (const e of evaluations) {
    const receipt = receipts?.find((r) => r.id === e.id) ?? null;
    operations.push(
      {
        query: "INSERT INTO tentativas_envio (id,avaliacao_id,iniciado_em,resultado,detalhe) VALUES (?,?,?,?,?)",
        bindValues: [crypto.randomUUID(), text(e.id), at, result, message],
        expectedRowsAffected: 1,
      },
      {
        query:
          "UPDATE avaliacoes_locais SET status = ?, tentativas = ?, proxima_tentativa_em = ?, ultimo_erro = ?, recibo_json = ?, sincronizado_em = ? WHERE id = ?",
        bindValues: [
          result,
          (Number(e.tentativas ?? 0) || 0) + 1,
          next,
          message,
          receipt ? JSON.stringify(receipt) : null,
          receipt ? receipt.recebidoEm : null,
          text(e.id),
        ],
        expectedRowsAffected: 1,
      },
    );
  }
  operations.push({
    query:
      "UPDATE recorrecoes_especiais SET estado = ?, recibos_json = ?, ultimo_erro = ?, confirmado_em = ? WHERE conclusao_id = ? AND corpo_envio_json = ?",
    bindValues: [
      state,
      receipts ? JSON.stringify(receipts) : null,
      message,
      receipts ? at : null,
      text(pair.conclusao_id),
      text(pair.corpo_envio_json),
    ],
    expectedRowsAffected: 1,
  });
  if (block) operations.push(upsertSetting(options.chaveBloqueio, { motivo: block }, at));
  if (retry) operations.push(upsertSetting(options.chavePausa, { ate: next, falhas: options.falhasDestino + 1 }, at));
  await executeTransaction(db, operations);
  notifyExamsUpdated();
  return retry || block !== null;
}
