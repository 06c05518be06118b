// The central special-attention queue and re-grading of the development
// central service: published withdrawals (echoed; the same id gets the same
// echo, a rival attention for the same exam gets 409), the queue listing,
// the re-grade version (SHA-256 of the pair it holds), the authority's
// authorisation and the idempotent reception of a re-graded pair. Switches
// under /__control/<scope>/especial add items, mark them started or
// concluded, and add a rival attention.
import { createHash, randomUUID } from "node:crypto";
import type { ServerResponse } from "node:http";
import { EVENT_CODE, SAMPLE_SUBJECTS, ZERO_JUSTIFICATIONS, type SampleExam, type SampleUser } from "./data";

export interface SpecialItem {
  atendimentoEspecialId: string;
  idProvaEnvelope: string;
  idDisciplina: string;
  codDisciplina: string;
  codEvento: string;
  tipoAtendimento: string;
  numPosicao: number;
  numEnvelope: number;
  concluida: boolean;
  iniciado: boolean;
  listaQuestoes: unknown[];
  listaJustificativasZeroInicial: unknown[];
  nomeDisciplina: string;
  codAvaliacao: number;
  modalidadeCorrecao: string;
  caminhoExibicaoProva: string | null;
  observacoes: string;
  criadoEm: string;
}

interface HeldPair {
  conclusaoId: string;
  avaliacoes: { id: string; numAvaliador: number; listaRespostas: unknown }[];
}

interface ReceivedPair {
  body: string;
  reply: Record<string, unknown>;
}

interface Authorization {
  autorizacaoId: string;
  atendimentoId: string;
  conclusaoId: string;
  versao: string;
  expiraEm: number;
}

export interface SpecialState {
  items: Map<string, SpecialItem>;
  /** the last pair of each attention: its two evaluations as received */
  pairs: Map<string, HeldPair>;
  received: Map<string, ReceivedPair>;
  authorizations: Map<string, Authorization>;
  authorizationMs: number;
}

export interface SpecialContext {
  users: SampleUser[];
  exams: SampleExam[];
  /** the signed-in user and, in a representation, the representing administrator */
  session: { userId: string; adminId?: string; representacaoId?: string } | undefined;
  now: number;
}

const AUTHORITY_PROFILES = ["Supervisor", "Chefe de Banca", "Administrador"];
/** The attention published elsewhere that every scope starts with. */
export const SAMPLE_ATTENTION_ID = "5b0c4c1e-8a51-4c59-9d35-3f0d1d9a0082";

function send(res: ServerResponse, status: number, body: unknown) {
  res.statusCode = status;
  res.setHeader("Content-Type", "application/json");
  res.end(JSON.stringify(body));
}

function questionsOf(code: string) {
  const subject = SAMPLE_SUBJECTS.find((s) => s.coddisciplina === code);
  return (subject?.questoes ?? []).map((q) => ({
    ...q,
    lista_opcoes: Array.from(
      { length: Math.round(q.nota_maxima / q.fracao_minima) + 1 },
      (_, k) => k * q.fracao_minima,
    ),
  }));
}

/** The queue item of an exam of the sample (or synthetic) data. */
export function itemFor(exam: SampleExam, id: string, tipo: string, createdAt: string): SpecialItem {
  const subject = SAMPLE_SUBJECTS.find((s) => s.coddisciplina === exam.coddisciplina);
  return {
    atendimentoEspecialId: id,
    idProvaEnvelope: String(exam.idprovaenvelope),
    idDisciplina: String(subject?.iddisciplina ?? exam.coddisciplina),
    codDisciplina: exam.coddisciplina,
    codEvento: EVENT_CODE,
    tipoAtendimento: tipo,
    numPosicao: exam.posicao,
    numEnvelope: exam.envelope,
    concluida: false,
    iniciado: false,
    listaQuestoes: questionsOf(exam.coddisciplina),
    listaJustificativasZeroInicial: ZERO_JUSTIFICATIONS,
    nomeDisciplina: subject?.descdisciplina ?? "",
    codAvaliacao: 1,
    modalidadeCorrecao: exam.modalidade,
    caminhoExibicaoProva: exam.documentos[0] ?? null,
    observacoes: "",
    criadoEm: createdAt,
  };
}

export function newSpecialState(exams: SampleExam[]): SpecialState {
  const state: SpecialState = {
    items: new Map(),
    pairs: new Map(),
    received: new Map(),
    authorizations: new Map(),
    authorizationMs: 15 * 60_000,
  };
  const sample = exams.find((e) => e.idprovaenvelope === 700082);
  if (sample) {
    state.items.set(
      SAMPLE_ATTENTION_ID,
      itemFor(sample, SAMPLE_ATTENTION_ID, "Ledor e transcritor", "2026-12-10T13:00:00.000Z"),
    );
  }
  return state;
}

const sha256 = (text: string) => createHash("sha256").update(text).digest("hex");
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const digits = (v: unknown) => String(v ?? "").replace(/\D/g, "");
const parse = (body: string): any => {
  try {
    return JSON.parse(body);
  } catch {
    return undefined;
  }
};

/** The version of the pair an attention holds: SHA-256 of its conclusion id and evaluations. */
export function pairVersion(pair: HeldPair): string {
  return sha256(JSON.stringify([pair.conclusaoId, pair.avaliacoes]));
}

const sameExam = (item: SpecialItem, id: string, event: string, code: string) =>
  item.idProvaEnvelope === id.replace(/^0+(?=[1-9])/, "") && item.codEvento === event && item.codDisciplina === code;

/** Records a special-attention evaluation as part of its attention's pair; false when the queue does not hold it. */
export function recordSpecialEvaluation(state: SpecialState, input: any, key: string): boolean {
  const id = String(input?.atendimentoEspecialId ?? "").toLowerCase();
  if (!state.items.has(id)) return false;
  const conclusao = typeof input?.conclusaoId === "string" ? input.conclusaoId : id;
  const held = state.pairs.get(id);
  const entry = { id: key, numAvaliador: Number(input?.numAvaliador), listaRespostas: input?.listaRespostas };
  const pair: HeldPair =
    held && held.avaliacoes.length < 2 && !held.avaliacoes.some((a) => a.numAvaliador === entry.numAvaliador)
      ? { conclusaoId: held.conclusaoId, avaliacoes: [...held.avaliacoes, entry] }
      : { conclusaoId: conclusao, avaliacoes: [entry] };
  pair.avaliacoes.sort((a, b) => a.numAvaliador - b.numAvaliador);
  state.pairs.set(id, pair);
  const item = state.items.get(id)!;
  if (pair.avaliacoes.length === 2) item.concluida = true;
  else item.iniciado = true;
  return true;
}

/** Serves a route under "/atendimentos-especiais"; false when the route is not one of them. */
export function serveSpecial(
  state: SpecialState,
  ctx: SpecialContext,
  route: string,
  method: string,
  url: URL,
  body: string,
  headers: Record<string, string | string[] | undefined>,
  res: ServerResponse,
): boolean {
  if (route !== "/atendimentos-especiais" && !route.startsWith("/atendimentos-especiais/")) return false;
  if (!ctx.session) {
    send(res, 401, { message: "Sessão inválida ou expirada." });
    return true;
  }
  if (route === "/atendimentos-especiais" && method === "POST") {
    const input = parse(body);
    const id = String(input?.atendimentoEspecialId ?? "").toLowerCase();
    const examId = String(input?.idProvaEnvelope ?? "");
    const event = String(input?.codEvento ?? "");
    const code = String(input?.codDisciplina ?? "");
    if (!UUID_V4.test(id) || !examId || !event || !code || !String(input?.tipoAtendimento ?? "").trim()) {
      send(res, 422, { message: "Publicação de atendimento incompleta." });
      return true;
    }
    const held = state.items.get(id);
    if (held) {
      send(res, 200, held);
      return true;
    }
    if ([...state.items.values()].some((i) => sameExam(i, examId, event, code))) {
      send(res, 409, { message: "Outro atendimento especial já publicado para esta prova." });
      return true;
    }
    const exam = ctx.exams.find((e) => String(e.idprovaenvelope) === examId.replace(/^0+(?=[1-9])/, ""));
    if (!exam || exam.coddisciplina !== code || event !== EVENT_CODE) {
      send(res, 404, { message: "Prova não encontrada na central." });
      return true;
    }
    const item = itemFor(exam, id, String(input.tipoAtendimento).trim(), new Date(ctx.now).toISOString());
    state.items.set(id, item);
    send(res, 200, item);
    return true;
  }
  if (route === "/atendimentos-especiais" && method === "GET") {
    const one = url.searchParams.get("atendimentoEspecialId");
    const all = url.searchParams.get("incluirConcluidas") === "1";
    const list = [...state.items.values()].filter((i) =>
      one !== null ? i.atendimentoEspecialId === one.toLowerCase() : all || !i.concluida,
    );
    send(res, 200, { atendimentos: list });
    return true;
  }
  const m = /^\/atendimentos-especiais\/([^/]+)\/recorrecao(\/autorizar|\/par)?$/.exec(route);
  if (!m) {
    send(res, 404, { message: `Recurso não encontrado: ${method} ${route}` });
    return true;
  }
  const attention = decodeURIComponent(m[1]).toLowerCase();
  const item = state.items.get(attention);
  const pair = state.pairs.get(attention);
  if (!item || !pair || pair.avaliacoes.length !== 2) {
    send(res, 404, { message: "Atendimento sem par concluído na central." });
    return true;
  }
  const versao = pairVersion(pair);
  if (!m[2] && method === "GET") {
    send(res, 200, {
      versao,
      listaQuestoes: questionsOf(item.codDisciplina),
      listaJustificativasZeroInicial: ZERO_JUSTIFICATIONS,
    });
    return true;
  }
  if (m[2] === "/autorizar" && method === "POST") {
    const input = parse(body);
    const authority = ctx.users.find(
      (u) => u.cpf === digits(input?.cpf) && typeof input?.senha === "string" && u.senha === input.senha,
    );
    if (
      !authority ||
      authority.ativo !== 1 ||
      !AUTHORITY_PROFILES.includes(authority.perfil) ||
      authority.id === ctx.session.userId ||
      authority.id === ctx.session.adminId
    ) {
      send(res, 403, { message: "Autoridade não habilitada para autorizar esta recorreção." });
      return true;
    }
    const conclusaoId = String(input?.conclusaoId ?? "");
    const held = state.received.get(conclusaoId);
    if (held) {
      const previous = state.authorizations.get(String(input?.autorizacaoId ?? ""));
      send(res, 200, {
        autorizacaoId: previous?.autorizacaoId ?? input?.autorizacaoId,
        confirmada: true,
        conclusaoId,
        versao: input?.versao,
        expiraEm: new Date(previous?.expiraEm ?? ctx.now).toISOString(),
      });
      return true;
    }
    if (input?.versao !== versao) {
      send(res, 409, { message: "Versão da recorreção divergente." });
      return true;
    }
    const given = state.authorizations.get(String(input?.autorizacaoId ?? ""));
    const autorizacaoId = given && given.conclusaoId === conclusaoId ? given.autorizacaoId : randomUUID();
    const expiraEm = ctx.now + state.authorizationMs;
    state.authorizations.set(autorizacaoId, { autorizacaoId, atendimentoId: attention, conclusaoId, versao, expiraEm });
    send(res, 200, {
      autorizacaoId,
      confirmada: false,
      conclusaoId,
      versao,
      expiraEm: new Date(expiraEm).toISOString(),
    });
    return true;
  }
  if (m[2] === "/par" && method === "POST") {
    const keyHeader = headers["x-idempotency-key"];
    const key = (Array.isArray(keyHeader) ? keyHeader[0] : (keyHeader ?? "")).trim();
    const previous = state.received.get(key);
    if (previous) {
      if (previous.body === body) send(res, 200, previous.reply);
      else send(res, 409, { message: "Chave de idempotência já usada com outro conteúdo." });
      return true;
    }
    const input = parse(body);
    const auth = state.authorizations.get(String(input?.autorizacaoId ?? ""));
    if (!auth || auth.conclusaoId !== key || auth.atendimentoId !== attention || auth.expiraEm <= ctx.now) {
      send(res, 428, { message: "Autorização de recorreção ausente ou expirada." });
      return true;
    }
    if (input?.versaoBase !== versao) {
      send(res, 409, { message: "O par da central mudou desde a autorização." });
      return true;
    }
    const items = Array.isArray(input?.avaliacoes) ? input.avaliacoes : [];
    const valid =
      input?.conclusaoId === key &&
      items.length === 2 &&
      items.every(
        (a: any) =>
          typeof a?.id === "string" &&
          [1, 2].includes(a?.numAvaliador) &&
          Array.isArray(a?.listaRespostas) &&
          a.listaRespostas.length > 0 &&
          a.listaRespostas.every((r: any) => r && r.id !== undefined && typeof r.resposta === "number"),
      ) &&
      items[0].numAvaliador !== items[1].numAvaliador;
    if (!valid) {
      send(res, 422, { message: "Par de recorreção inválido." });
      return true;
    }
    const newPair: HeldPair = {
      conclusaoId: key,
      avaliacoes: items
        .map((a: any) => ({ id: a.id, numAvaliador: a.numAvaliador, listaRespostas: a.listaRespostas }))
        .sort((a: any, b: any) => a.numAvaliador - b.numAvaliador),
    };
    state.pairs.set(attention, newPair);
    state.authorizations.delete(auth.autorizacaoId);
    const recebidoEm = new Date(ctx.now).toISOString();
    const recibos = newPair.avaliacoes.map((a) => {
      const r: Record<string, unknown> = { id: a.id, recebidoEm };
      if (ctx.session?.representacaoId) {
        r.operadorRealId = ctx.session.adminId;
        r.representacaoId = ctx.session.representacaoId;
      }
      return r;
    });
    const reply = { success: true, conclusaoId: key, versao: pairVersion(newPair), recibos };
    state.received.set(key, { body, reply });
    send(res, 200, reply);
    return true;
  }
  send(res, 404, { message: `Recurso não encontrado: ${method} ${route}` });
  return true;
}

/** Control switches: POST item (an exam id), POST started/concluded (an attention id), POST rival. */
export function controlSpecial(
  state: SpecialState,
  exams: SampleExam[],
  what: string | undefined,
  payload: any,
  res: ServerResponse,
): void {
  const examOf = (id: unknown) => exams.find((e) => String(e.idprovaenvelope) === String(id));
  switch (what) {
    case "item":
    case "rival": {
      const exam = examOf(payload?.idProvaEnvelope);
      if (!exam) return send(res, 404, { mensagem: "Prova desconhecida." });
      const id = String(payload?.atendimentoEspecialId ?? randomUUID()).toLowerCase();
      if (
        what === "item" &&
        [...state.items.values()].some((i) => sameExam(i, String(exam.idprovaenvelope), EVENT_CODE, exam.coddisciplina))
      ) {
        return send(res, 409, { mensagem: "A prova já tem atendimento na fila." });
      }
      const item = itemFor(exam, id, String(payload?.tipoAtendimento ?? "Prova ampliada"), new Date().toISOString());
      if (payload?.concluida === true) item.concluida = true;
      if (payload?.iniciado === true) item.iniciado = true;
      state.items.set(id, item);
      return send(res, 200, item);
    }
    case "started":
    case "concluded": {
      const item = state.items.get(String(payload?.atendimentoEspecialId ?? "").toLowerCase());
      if (!item) return send(res, 404, { mensagem: "Atendimento desconhecido." });
      if (what === "started") item.iniciado = payload?.valor !== false;
      else item.concluida = payload?.valor !== false;
      return send(res, 200, item);
    }
    case "authorization-ms":
      if (typeof payload?.ms !== "number") return send(res, 400, { mensagem: "ms deve ser um número." });
      state.authorizationMs = payload.ms;
      return send(res, 200, { ok: true });
    case undefined:
      return send(res, 200, {
        items: [...state.items.values()],
        pairs: Object.fromEntries(state.pairs),
        received: [...state.received.keys()],
      });
    default:
      return send(res, 404, { mensagem: "Controle desconhecido." });
  }
}
