// Development central grading service: an HTTPS server on loopback that answers
// the requests the station sends (sign-in, health, representation, passwords,
// batch list, exam payloads, scanned documents, sending of evaluations with
// receipts), keeps a request log, and obeys control switches under /__control/
// with which tests script failures. Every piece of state lives in a scope: the
// path prefix /s/<scope>/ (or the header X-Sim-Scope) selects one, so that
// several test files can share one running simulator.

import { createServer, type Server } from "node:https";
import type { IncomingMessage, ServerResponse } from "node:http";
import { randomBytes, randomUUID } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { AddressInfo, Socket } from "node:net";
import bcrypt from "bcryptjs";
import {
  ARBITRATION_HISTORY,
  EVALUATION_CODE,
  EVENT_CODE,
  EVENT_NAME,
  REPRESENTABLE_PROFILES,
  REVIEW_CONTEXT,
  SAMPLE_ASSIGNMENTS,
  SAMPLE_EXAMS,
  SAMPLE_SUBJECTS,
  SAMPLE_USERS,
  ZERO_JUSTIFICATIONS,
  examPageSvg,
  displayKind,
  scannedFileType,
  type Assignment,
  type SampleExam,
  type SampleUser,
} from "./data";
import { controlSpecial, newSpecialState, recordSpecialEvaluation, serveSpecial, type SpecialState } from "./special";
import { controlPainel, servePainel } from "./painel";

export type OriginLabel = "central" | "admissions" | "staging";

/**
 * First of the development ports: MX_PORT_BASE, else the base the set-up
 * wrote into build/port-base (so that checkouts side by side on one machine
 * each build against a simulator of their own), else 47443.
 */
function portBase(): number {
  const fromEnv = Number(process.env.MX_PORT_BASE);
  if (Number.isInteger(fromEnv) && fromEnv > 0) return fromEnv;
  const file = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "build", "port-base");
  if (existsSync(file)) {
    const fromFile = Number(readFileSync(file, "utf8").trim());
    if (Number.isInteger(fromFile) && fromFile > 0) return fromFile;
  }
  return 47443;
}

const BASE_PORT = portBase();
export const DEFAULT_PORTS: Record<OriginLabel, number> = {
  central: BASE_PORT,
  admissions: BASE_PORT + 1,
  staging: BASE_PORT + 2,
};

/** A scripted answer. The first rule of the scope that matches a request is applied. */
export interface Rule {
  /** request method; any when absent */
  method?: string;
  /** route after the scope prefix and a leading /api and /v1 ("/health", "/auth/login"); a trailing "*" matches a prefix */
  path?: string;
  /** which origin the rule applies to; any when absent */
  origin?: OriginLabel;
  /** query parameters the request must carry with exactly these values (others may be present too) */
  query?: Record<string, string>;
  /** how many requests the rule answers; unlimited when absent */
  times?: number;
  /** wait before answering */
  delayMs?: number;
  /** close the connection without an answer */
  dropConnection?: boolean;
  /** answer with a redirection to this address */
  redirectTo?: string;
  status?: number;
  headers?: Record<string, string>;
  /** JSON body */
  body?: unknown;
  /** body sent as it is (for bodies that are not JSON) */
  rawBody?: string;
  /** binary body given as Base64 (a scanned document), sent as its bytes */
  rawBodyBase64?: string;
  /** Date header text to send instead of the simulator's clock; null sends no Date header */
  date?: string | null;
  /**
   * Evaluation sends only: the evaluation is recorded first, then the reply is
   * lost (dropConnection), late (delayMs) or carries a broken receipt.
   */
  afterRecord?: {
    dropConnection?: boolean;
    delayMs?: number;
    receipt?: "missing" | "other-id" | "bad-time" | "success-false";
  };
  /** Evaluation sends only: the request is handled twice (one record, delivery count 2). */
  duplicateDelivery?: boolean;
}

export interface LogEntry {
  seq: number;
  at: string;
  origin: OriginLabel;
  method: string;
  url: string;
  route: string;
  headers: Record<string, string | string[] | undefined>;
  body: string;
  status?: number;
  rule?: number;
}

interface Session {
  userId: string;
  representacaoId?: string;
  adminId?: string;
}

interface ReceivedEvaluation {
  key: string;
  route: string;
  body: string;
  idProvaEnvelope: string;
  numAvaliador: number;
  userId: string;
  recibo: Record<string, unknown>;
  count: number;
}

class ScopeState {
  users: SampleUser[] = SAMPLE_USERS.map((u) => ({ ...u }));
  /** the sample exams and assignments, and synthetic batches added to this scope */
  exams: SampleExam[] = [...SAMPLE_EXAMS];
  assignments: Assignment[] = [...SAMPLE_ASSIGNMENTS];
  /** the central special-attention queue and its re-grades */
  special: SpecialState = newSpecialState(SAMPLE_EXAMS);
  /** planned dates of synthetic in-person exams */
  plannedDates = new Map<number, string>();
  /** planned date of the sample in-person envelope (POST /__control/<scope>/planned-date); null: the scope's today */
  plannedDate: string | null = null;
  offlineUntil = new Map<string, string | null>();
  sessions = new Map<string, Session>();
  representations = new Map<string, { adminId: string; targetId: string; token: string; closed: boolean }>();
  evaluations = new Map<string, ReceivedEvaluation>();
  graded = new Map<string, string>();
  passwordResets: string[] = [];
  rules: (Rule & { used: number })[] = [];
  log: LogEntry[] = [];
  clockOffsetMs = 0;
  /** how the next delegations are issued (POST /__control/<scope>/delegation) */
  delegation: { expiresInMs?: number; reuseAdminToken?: boolean; ownId?: boolean } = {};
  seq = 0;
}

export interface SimulatorOptions {
  certsDir: string;
  host?: string;
  ports?: Partial<Record<OriginLabel, number>>;
  /** write one line per request on stderr */
  verbose?: boolean;
  /** called for every request received, control requests included */
  onRequest?: () => void;
}

export interface RunningSimulator {
  ports: Record<OriginLabel, number>;
  origin(label: OriginLabel): string;
  close(): Promise<void>;
}

const MAX_BODY = 16 * 1024 * 1024;
const FIXTURES_DIR = resolve(dirname(fileURLToPath(import.meta.url)), "fixtures");
const hashCache = new Map<string, string>();

function bcryptOf(password: string): string {
  let hash = hashCache.get(password);
  if (!hash) {
    hash = bcrypt.hashSync(password, 10);
    hashCache.set(password, hash);
  }
  return hash;
}

export function httpDate(ms: number): string {
  return new Date(ms).toUTCString();
}

function isLoopback(socket: Socket): boolean {
  const a = socket.remoteAddress ?? "";
  return a === "127.0.0.1" || a === "::1" || a === "::ffff:127.0.0.1";
}

function splitScope(pathname: string, header: string | undefined): { scope: string; rest: string } {
  const m = /^\/s\/([A-Za-z0-9_.-]{1,80})(\/.*)?$/.exec(pathname);
  if (m) return { scope: m[1], rest: m[2] ?? "/" };
  const h = (header ?? "").trim();
  return { scope: /^[A-Za-z0-9_.-]{1,80}$/.test(h) ? h : "default", rest: pathname };
}

/** "/api/v1/auth/login" → "/auth/login"; "/api/health" → "/health"; "/api//auth/login" → "/auth/login". */
export function routeOf(path: string): string {
  // a base configured with a trailing "/" doubles the slash before the route
  let r = path.replace(/\/{2,}/g, "/").replace(/\/+$/, "") || "/";
  if (r === "/api" || r.startsWith("/api/")) r = r.slice(4) || "/";
  if (r === "/v1" || r.startsWith("/v1/")) r = r.slice(3) || "/";
  return r;
}

function queryMatches(expected: Record<string, string> | undefined, params: URLSearchParams): boolean {
  if (!expected) return true;
  return Object.entries(expected).every(([k, v]) => params.get(k) === String(v));
}

function pathMatches(pattern: string, route: string): boolean {
  if (pattern.endsWith("*")) return route.startsWith(pattern.slice(0, -1));
  return route === pattern;
}

function tokenFor(user: SampleUser, extra: Record<string, unknown> = {}): string {
  const enc = (o: unknown) => Buffer.from(JSON.stringify(o)).toString("base64url");
  const sub = Number(user.id.replace(/^usr-/, ""));
  return `${enc({ alg: "none", typ: "JWT" })}.${enc({ sub, nonce: randomBytes(8).toString("hex"), ...extra })}.sim`;
}

function publicUser(u: SampleUser) {
  return { id: u.id, cpf: u.cpf, nome: u.nome, email: u.email, perfil: u.perfil, ativo: u.ativo };
}

export function startSimulator(options: SimulatorOptions): Promise<RunningSimulator> {
  const host = options.host ?? "127.0.0.1";
  const key = readFileSync(join(options.certsDir, "server.key"));
  const cert = readFileSync(join(options.certsDir, "server.pem"));
  const scopes = new Map<string, ScopeState>();
  const scopeOf = (name: string) => {
    let s = scopes.get(name);
    if (!s) {
      s = new ScopeState();
      scopes.set(name, s);
    }
    return s;
  };

  const servers: Server[] = [];
  const ports = { ...DEFAULT_PORTS, ...options.ports };

  const handle = async (origin: OriginLabel, req: IncomingMessage, res: ServerResponse) => {
    options.onRequest?.();
    const url = new URL(req.url ?? "/", `https://${host}`);
    if (url.pathname === "/__control" || url.pathname.startsWith("/__control/")) {
      if (!isLoopback(req.socket)) return sendJson(res, 403, { mensagem: "Controle disponível apenas em loopback." });
      const body = await readBody(req).catch(() => null);
      if (body === null) return sendJson(res, 413, { mensagem: "Corpo grande demais." });
      return control(url, req.method ?? "GET", body, res);
    }
    const { scope: scopeName, rest } = splitScope(url.pathname, req.headers["x-sim-scope"] as string | undefined);
    const state = scopeOf(scopeName);
    const body = await readBody(req).catch(() => null);
    const route = routeOf(rest);
    const entry: LogEntry = {
      seq: ++state.seq,
      at: new Date().toISOString(),
      origin,
      method: req.method ?? "GET",
      url: req.url ?? "/",
      route,
      headers: { ...req.headers },
      body: body ?? "",
    };
    state.log.push(entry);
    if (state.log.length > 5000) state.log.splice(0, state.log.length - 5000);
    res.on("finish", () => {
      entry.status = res.statusCode;
    });
    if (options.verbose) process.stderr.write(`[simulador] ${origin} ${scopeName} ${entry.method} ${entry.url}\n`);
    if (body === null) return sendJson(res, 413, { mensagem: "Corpo grande demais." });

    const ruleIndex = state.rules.findIndex(
      (r) =>
        (r.times === undefined || r.used < r.times) &&
        (!r.method || r.method.toUpperCase() === entry.method) &&
        (!r.origin || r.origin === origin) &&
        (!r.path || pathMatches(r.path, route)) &&
        queryMatches(r.query, url.searchParams),
    );
    const rule = ruleIndex >= 0 ? state.rules[ruleIndex] : undefined;
    const now = Date.now() + state.clockOffsetMs;
    const sendTwist = rule && (rule.afterRecord || rule.duplicateDelivery) ? rule : undefined;
    if (sendTwist) {
      rule!.used += 1;
      entry.rule = ruleIndex;
      res.setHeader("Date", httpDate(now));
    } else if (rule) {
      rule.used += 1;
      entry.rule = ruleIndex;
      if (rule.delayMs) await new Promise((r) => setTimeout(r, rule.delayMs));
      if (rule.dropConnection) {
        req.socket.destroy();
        return;
      }
      if (rule.date === null) res.sendDate = false;
      else res.setHeader("Date", rule.date ?? httpDate(now));
      for (const [k, v] of Object.entries(rule.headers ?? {})) res.setHeader(k, v);
      if (rule.redirectTo) {
        res.statusCode = rule.status ?? 302;
        res.setHeader("Location", rule.redirectTo);
        res.setHeader("Content-Type", "application/json");
        return res.end(JSON.stringify({ redirecionado: rule.redirectTo }));
      }
      if (
        rule.status !== undefined ||
        rule.body !== undefined ||
        rule.rawBody !== undefined ||
        rule.rawBodyBase64 !== undefined
      ) {
        res.statusCode = rule.status ?? 200;
        if (rule.rawBodyBase64 !== undefined) {
          if (!res.hasHeader("Content-Type")) res.setHeader("Content-Type", "application/octet-stream");
          return res.end(Buffer.from(rule.rawBodyBase64, "base64"));
        }
        if (rule.rawBody !== undefined) {
          if (!res.hasHeader("Content-Type")) res.setHeader("Content-Type", "text/plain; charset=utf-8");
          return res.end(rule.status === 204 || rule.status === 304 ? undefined : rule.rawBody);
        }
        if (rule.body !== undefined) {
          res.setHeader("Content-Type", "application/json");
          return res.end(JSON.stringify(rule.body));
        }
        return res.end();
      }
    } else {
      res.setHeader("Date", httpDate(now));
    }
    try {
      serve(state, entry, url, body, res, now, sendTwist);
    } catch (e) {
      sendJson(res, 500, { mensagem: `Erro interno do simulador: ${(e as Error).message}` });
    }
  };

  const control = (url: URL, method: string, body: string, res: ServerResponse) => {
    const parts = url.pathname.split("/").filter(Boolean).slice(1); // drop "__control"
    if (parts.length === 0 || parts[0] === "ping") {
      return sendJson(res, 200, { simulador: "orvane-central", portas: ports });
    }
    const [scopeName, what, id] = parts;
    if (!/^[A-Za-z0-9_.-]{1,80}$/.test(scopeName)) return sendJson(res, 400, { mensagem: "Escopo inválido." });
    let payload: any = {};
    if (body.trim()) {
      try {
        payload = JSON.parse(body);
      } catch {
        return sendJson(res, 400, { mensagem: "JSON inválido." });
      }
    }
    const state = scopeOf(scopeName);
    switch (`${method} ${what ?? ""}`) {
      case "POST reset":
        scopes.set(scopeName, new ScopeState());
        return sendJson(res, 200, { ok: true });
      case "POST rules": {
        const rules: Rule[] = Array.isArray(payload.rules) ? payload.rules : [payload];
        for (const r of rules) state.rules.push({ ...r, used: 0 });
        return sendJson(res, 200, { ok: true, total: state.rules.length });
      }
      case "DELETE rules":
        state.rules = [];
        return sendJson(res, 200, { ok: true });
      case "GET log":
        return sendJson(res, 200, { entries: state.log });
      case "DELETE log":
        state.log = [];
        return sendJson(res, 200, { ok: true });
      case "POST clock":
        if (typeof payload.offsetMs !== "number" || !Number.isFinite(payload.offsetMs)) {
          return sendJson(res, 400, { mensagem: "offsetMs deve ser um número." });
        }
        state.clockOffsetMs = payload.offsetMs;
        return sendJson(res, 200, { ok: true });
      case "POST planned-date": {
        const data = payload.data ?? null;
        if (data !== null && (typeof data !== "string" || !/^\d{4}-\d{2}-\d{2}$/.test(data))) {
          return sendJson(res, 400, { mensagem: "data deve ser AAAA-MM-DD ou null." });
        }
        state.plannedDate = data;
        return sendJson(res, 200, { ok: true, data: plannedDay(state, Date.now() + state.clockOffsetMs) });
      }
      case "POST delegation": {
        const { expiresInMs, reuseAdminToken, ownId } = payload;
        if (expiresInMs !== undefined && (typeof expiresInMs !== "number" || !Number.isFinite(expiresInMs))) {
          return sendJson(res, 400, { mensagem: "expiresInMs deve ser um número." });
        }
        state.delegation = { expiresInMs, reuseAdminToken: reuseAdminToken === true, ownId: ownId === true };
        return sendJson(res, 200, { ok: true });
      }
      case "POST synthetic-batch": {
        const made = syntheticBatch(state, payload, Date.now() + state.clockOffsetMs);
        if (typeof made === "string") return sendJson(res, 400, { mensagem: made });
        return sendJson(res, 200, { ok: true, provas: made });
      }
      case "GET state":
        return sendJson(res, 200, {
          users: state.users.map(publicUser),
          evaluations: [...state.evaluations.values()],
          representations: [...state.representations.entries()].map(([rid, r]) => ({ id: rid, ...r })),
          passwordResets: state.passwordResets,
        });
      case "POST users": {
        const user = state.users.find((u) => u.id === id);
        if (!user) return sendJson(res, 404, { mensagem: "Usuário não encontrado." });
        for (const k of ["nome", "email", "perfil", "senha"] as const)
          if (typeof payload[k] === "string") user[k] = payload[k];
        if (payload.ativo === 0 || payload.ativo === 1) user.ativo = payload.ativo;
        if ("autorizacao_offline_ate" in payload) state.offlineUntil.set(user.id, payload.autorizacao_offline_ate);
        return sendJson(res, 200, publicUser(user));
      }
      default:
        if (what === "especial") return controlSpecial(state.special, state.exams, id, payload, res);
        if (what === "painel") return controlPainel(state, state.users, parts.slice(2), method, payload, res);
        return sendJson(res, 404, { mensagem: "Controle desconhecido." });
    }
  };

  const listen = (label: OriginLabel) =>
    new Promise<void>((resolve, reject) => {
      const server = createServer({ key, cert }, (req, res) => {
        handle(label, req, res).catch((e) => {
          if (!res.headersSent) sendJson(res, 500, { mensagem: String(e) });
          else res.destroy();
        });
      });
      server.keepAliveTimeout = 2000;
      server.once("error", reject);
      server.listen(ports[label], host, () => {
        ports[label] = (server.address() as AddressInfo).port;
        servers.push(server);
        resolve();
      });
    });

  const labels: OriginLabel[] = ["central", "admissions", "staging"];
  return labels
    .reduce((p, l) => p.then(() => listen(l)), Promise.resolve())
    .catch(async (e) => {
      await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
      throw e;
    })
    .then(() => ({
      ports,
      origin: (label: OriginLabel) => `https://${host}:${ports[label]}`,
      close: async () => {
        await Promise.all(
          servers.map(
            (s) =>
              new Promise<void>((r) => {
                s.close(() => r());
                s.closeAllConnections();
              }),
          ),
        );
      },
    }));
}

function readBody(req: IncomingMessage): Promise<string> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let size = 0;
    req.on("data", (c: Buffer) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error("too large"));
        req.resume();
        return;
      }
      chunks.push(c);
    });
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

function sendJson(res: ServerResponse, status: number, body: unknown) {
  res.statusCode = status;
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.end(JSON.stringify(body));
}

function parseJson(text: string): any {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function onlyDigits(v: unknown): string {
  return typeof v === "string" ? v.replace(/\D/g, "") : "";
}

function bearer(state: ScopeState, req: LogEntry): Session | undefined {
  const h = req.headers.authorization;
  const value = Array.isArray(h) ? h[0] : h;
  if (!value || !value.startsWith("Bearer ")) return undefined;
  return state.sessions.get(value.slice(7).trim());
}

function offlineUntil(state: ScopeState, user: SampleUser, now: number): string | null {
  if (state.offlineUntil.has(user.id)) return state.offlineUntil.get(user.id) ?? null;
  return new Date(now + 7 * 24 * 3600 * 1000).toISOString();
}

function subjectOf(exam: SampleExam) {
  const s = SAMPLE_SUBJECTS.find((x) => x.coddisciplina === exam.coddisciplina);
  if (!s) throw new Error(`disciplina ${exam.coddisciplina} ausente`);
  return s;
}

/** The scope's local calendar date at `now`. */
function localDay(now: number): string {
  const d = new Date(now);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

/** The planned date of the sample in-person exams: the switch's date, else the scope's today. */
function plannedDay(state: ScopeState, now: number): string {
  return state.plannedDate ?? localDay(now);
}

function plannedDateOf(state: ScopeState, exam: SampleExam): string {
  return state.plannedDates.get(exam.idprovaenvelope) ?? plannedDay(state, Date.now() + state.clockOffsetMs);
}

function batchEntry(state: ScopeState, exam: SampleExam, numavaliador: number) {
  const entry: Record<string, unknown> = {
    idprovaenvelope: exam.idprovaenvelope,
    numavaliador,
    cod_evento: EVENT_CODE,
    coddisciplina: exam.coddisciplina,
    envelope: exam.envelope,
  };
  if (exam.modalidade === "presencial") {
    entry.numposicao = exam.posicao;
    entry.presente = exam.presente ?? "S";
    entry.dataprevista = plannedDateOf(state, exam);
    entry.codavaliacao = EVALUATION_CODE;
  }
  return entry;
}

function examPayload(state: ScopeState, exam: SampleExam, numavaliador: number, now: number) {
  const subject = subjectOf(exam);
  const dadosProva: Record<string, unknown> = {
    idprovaenvelope: exam.idprovaenvelope,
    numavaliador,
    iddisciplina: subject.iddisciplina,
    cod_evento: EVENT_CODE,
    coddisciplina: subject.coddisciplina,
    descdisciplina: subject.descdisciplina,
    numenvelope: exam.envelope,
    numposicao: exam.posicao,
  };
  if (exam.modalidade === "presencial") {
    dadosProva.presente = exam.presente ?? "S";
    dadosProva.dataprevista = plannedDateOf(state, exam);
    dadosProva.codavaliacao = EVALUATION_CODE;
  }
  const bench = ["usr-102", "usr-103"]
    .map((id) => state.users.find((u) => u.id === id)!)
    .map((u) => ({
      id: u.id,
      cpf: u.cpf,
      nome: u.nome,
      email: u.email,
      perfil: u.perfil,
      ativo: u.ativo,
      senha_cript: bcryptOf(u.senha),
      autorizacao_offline_ate: offlineUntil(state, u, now),
    }));
  const payload: Record<string, unknown> = {
    dadosProva,
    listaQuestoes: subject.questoes.map((q) => ({
      ...q,
      lista_opcoes: Array.from(
        { length: Math.round(q.nota_maxima / q.fracao_minima) + 1 },
        (_, k) => k * q.fracao_minima,
      ),
    })),
    listaRespostasInicial: [],
    listaJustificativasZeroInicial: ZERO_JUSTIFICATIONS,
    tipoExibicaoProva: displayKind(exam),
    caminhoExibicaoProva:
      exam.documentos.length === 0
        ? null
        : exam.documentos.length === 1
          ? exam.documentos[0]
          : JSON.stringify(exam.documentos),
    modalidadeCorrecao: exam.modalidade,
    observacoes:
      exam.posicao === 2 ? "Candidato com atendimento de tempo adicional.\nConferir a folha de rascunho anexada." : "",
    nomeAvaliacao: EVENT_NAME,
    listaSupervisoresBanca: bench,
  };
  if (numavaliador === 3) Object.assign(payload, ARBITRATION_HISTORY);
  if (numavaliador === 4) Object.assign(payload, REVIEW_CONTEXT);
  return payload;
}

function serve(
  state: ScopeState,
  entry: LogEntry,
  url: URL,
  body: string,
  res: ServerResponse,
  now: number,
  twist?: Rule,
) {
  const route = entry.route;
  const method = entry.method;

  if (route === "/health" && method === "GET") {
    return sendJson(res, 200, { status: "ok", servico: "central-simulada", agora: new Date(now).toISOString() });
  }

  if (route === "/auth/login" && method === "POST") {
    const input = parseJson(body);
    const cpf = onlyDigits(input?.cpf);
    const user = state.users.find((u) => u.cpf === cpf);
    if (!user || typeof input?.senha !== "string" || input.senha !== user.senha) {
      return sendJson(res, 401, { mensagem: "CPF ou senha inválidos" });
    }
    const token = tokenFor(user);
    state.sessions.set(token, { userId: user.id });
    const until = offlineUntil(state, user, now);
    return sendJson(res, 200, {
      token,
      usuario: { ...publicUser(user), autorizacao_offline_ate: until, criado_em: user.criado_em },
      autorizacao_offline_ate: until,
    });
  }

  if (route === "/auth/esqueci-senha" && method === "POST") {
    const cpf = onlyDigits(parseJson(body)?.cpf);
    if (cpf.length !== 11) return sendJson(res, 400, { mensagem: "CPF inválido." });
    state.passwordResets.push(cpf);
    res.statusCode = 204;
    return res.end();
  }

  if (route === "/auth/alterar-senha" && method === "POST") {
    const input = parseJson(body) ?? {};
    const user = state.users.find((u) => u.cpf === onlyDigits(input.cpf));
    if (!user || user.senha !== input.senhaAtual || (input.email ?? "").trim().toLowerCase() !== user.email) {
      return sendJson(res, 400, { mensagem: "Dados de identificação ou senha atual não conferem." });
    }
    if (typeof input.novaSenha !== "string" || input.novaSenha.length < 6) {
      return sendJson(res, 422, { mensagem: "A nova senha não atende à política da central." });
    }
    user.senha = input.novaSenha;
    return sendJson(res, 200, { success: true });
  }

  const session = bearer(state, entry);
  const needSession = () => sendJson(res, 401, { mensagem: "Sessão inválida ou expirada." });

  if (route === "/auth/representacoes/usuarios" && method === "GET") {
    if (!session) return needSession();
    const actor = state.users.find((u) => u.id === session.userId);
    if (!actor || actor.perfil !== "Administrador" || session.representacaoId) {
      return sendJson(res, 403, { mensagem: "Acesso restrito a administradores." });
    }
    const usuarios = state.users
      .filter((u) => u.ativo === 1 && REPRESENTABLE_PROFILES.includes(u.perfil))
      .map(publicUser);
    return sendJson(res, 200, { usuarios });
  }

  if (route === "/auth/representacoes" && method === "POST") {
    if (!session) return needSession();
    const admin = state.users.find((u) => u.id === session.userId);
    if (!admin || admin.perfil !== "Administrador" || session.representacaoId) {
      return sendJson(res, 403, { mensagem: "Representação exclusiva de administradores." });
    }
    const input = parseJson(body) ?? {};
    const target = state.users.find((u) => u.id === input.targetUserId);
    if (!target || target.ativo !== 1 || !REPRESENTABLE_PROFILES.includes(target.perfil)) {
      return sendJson(res, 422, { mensagem: "Usuário alvo não pode ser representado." });
    }
    if (typeof input.motivo !== "string" || !input.motivo.trim()) {
      return sendJson(res, 422, { mensagem: "Informe o motivo da representação." });
    }
    // a delegation scripted with an id of its own ignores the one the station chose
    const representacaoId =
      typeof input.representacaoId === "string" && input.representacaoId && state.delegation.ownId !== true
        ? input.representacaoId
        : randomUUID();
    // a delegation scripted to reuse the administrator's token opens no session of its own
    const reused = state.delegation.reuseAdminToken === true;
    const token = reused
      ? String(entry.headers.authorization ?? "")
          .slice(7)
          .trim()
      : tokenFor(target, { representacaoId, operadorRealId: Number(admin.id.replace(/^usr-/, "")) });
    if (!reused) state.sessions.set(token, { userId: target.id, representacaoId, adminId: admin.id });
    state.representations.set(representacaoId, {
      adminId: admin.id,
      targetId: target.id,
      token: reused ? "" : token,
      closed: false,
    });
    return sendJson(res, 200, {
      representacaoId,
      usuario: publicUser(target),
      token,
      expiraEm: new Date(now + (state.delegation.expiresInMs ?? 8 * 3600 * 1000)).toISOString(),
    });
  }

  const closing = /^\/auth\/representacoes\/([^/]+)\/encerrar$/.exec(route);
  if (closing && method === "POST") {
    if (!session) return needSession();
    const rep = state.representations.get(decodeURIComponent(closing[1]));
    if (!rep || (rep.adminId !== session.userId && rep.adminId !== session.adminId)) {
      return sendJson(res, 404, { mensagem: "Representação não encontrada." });
    }
    rep.closed = true;
    if (rep.token) state.sessions.delete(rep.token);
    return sendJson(res, 200, { success: true });
  }

  if (route === "/consultarLoteOfflineCorretor" && method === "GET") {
    if (!session) return needSession();
    const listaProvas = state.assignments
      .filter((a) => a.usuarioId === session.userId)
      .map((a) =>
        batchEntry(
          state,
          state.exams.find((e) => e.idprovaenvelope === a.idprovaenvelope)!,
          a.numavaliador,
        ),
      );
    return sendJson(res, 200, { listaProvas });
  }

  if (route === "/consultarListasCorrecao" && method === "GET") {
    if (!session) return needSession();
    const id = Number(url.searchParams.get("idProvaEnvelope"));
    const ev = Number(url.searchParams.get("numAvaliador"));
    const assigned = state.assignments.find(
      (a) => a.usuarioId === session.userId && a.idprovaenvelope === id && a.numavaliador === ev,
    );
    if (!assigned) return sendJson(res, 404, { mensagem: "Prova não atribuída a este avaliador." });
    return sendJson(
      res,
      200,
      examPayload(
        state,
        state.exams.find((e) => e.idprovaenvelope === id)!,
        ev,
        now,
      ),
    );
  }

  if (route === "/consultarDocumentoProva" && method === "GET") {
    if (!session) return needSession();
    const id = Number(url.searchParams.get("idProvaEnvelope"));
    const exam = state.exams.find((e) => e.idprovaenvelope === id);
    if (!exam || exam.documentos.length === 0) return sendJson(res, 404, { mensagem: "Documento não encontrado." });
    const evParam = url.searchParams.get("numAvaliador");
    const attention = url.searchParams.get("atendimentoEspecialId");
    const special = attention === null ? undefined : state.special.items.get(attention.toLowerCase());
    if (attention !== null && special?.idProvaEnvelope !== String(id)) {
      return sendJson(res, 404, { mensagem: "Atendimento especial não encontrado na fila central." });
    }
    const allowed =
      !!special ||
      state.assignments.some(
        (a) =>
          a.usuarioId === session.userId &&
          a.idprovaenvelope === id &&
          (evParam === null || a.numavaliador === Number(evParam)),
      );
    if (!allowed) return sendJson(res, 403, { mensagem: "Acesso negado ao caderno da prova." });
    const caminho = url.searchParams.get("caminho");
    const index = caminho === null ? 0 : exam.documentos.indexOf(caminho);
    if (index < 0) return sendJson(res, 404, { mensagem: "Documento não encontrado." });
    res.statusCode = 200;
    res.setHeader("Cache-Control", "no-store");
    const file = exam.arquivos?.[exam.documentos[index]];
    if (file) {
      res.setHeader("Content-Type", scannedFileType(file));
      return res.end(readFileSync(join(FIXTURES_DIR, file)));
    }
    res.setHeader("Content-Type", "image/svg+xml");
    return res.end(examPageSvg(exam, subjectOf(exam), index + 1, exam.documentos.length));
  }

  if (
    ["/salvarRespostasCorrecao", "/salvarManterNotasCorrecao", "/salvarAvaliacaoAtendimentoEspecial"].includes(route) &&
    method === "POST"
  ) {
    if (!session) return needSession();
    const keyHeader = entry.headers["x-idempotency-key"];
    const key = (Array.isArray(keyHeader) ? keyHeader[0] : (keyHeader ?? "")).trim();
    if (!key) return sendJson(res, 400, { mensagem: "Cabeçalho X-Idempotency-Key obrigatório." });
    // A reply after the record: lost, late, or with a broken receipt.
    const reply = (status: number, payload: Record<string, unknown>) => {
      const after = twist?.afterRecord;
      if (after?.dropConnection) {
        res.socket?.destroy();
        return;
      }
      let out = payload;
      const recibo = payload.recibo as Record<string, unknown> | undefined;
      if (status === 200 && recibo && after?.receipt) {
        out =
          after.receipt === "missing"
            ? { success: true }
            : after.receipt === "other-id"
              ? { success: true, recibo: { ...recibo, id: randomUUID() } }
              : after.receipt === "bad-time"
                ? { success: true, recibo: { ...recibo, recebidoEm: "2026-02-30T10:00:00Z" } }
                : { success: false, recibo };
      }
      if (after?.delayMs) setTimeout(() => sendJson(res, status, out), after.delayMs);
      else sendJson(res, status, out);
    };
    const deliveries = twist?.duplicateDelivery ? 2 : 1;
    for (let delivery = 1; delivery < deliveries; delivery++) {
      serve(state, entry, url, body, { setHeader() {}, end() {} } as unknown as ServerResponse, now);
    }
    const previous = state.evaluations.get(key);
    if (previous) {
      if (previous.body !== body || previous.route !== route) {
        return sendJson(res, 409, { mensagem: "Chave de idempotência já usada com outro conteúdo." });
      }
      previous.count += 1;
      return reply(200, { success: true, recibo: previous.recibo });
    }
    const input = parseJson(body);
    const respostas = input?.listaRespostas;
    if (
      !Array.isArray(respostas) ||
      respostas.length === 0 ||
      respostas.some(
        (r: any) =>
          r === null ||
          typeof r !== "object" ||
          r.id === undefined ||
          typeof r.resposta !== "number" ||
          !Number.isFinite(r.resposta),
      )
    ) {
      return sendJson(res, 422, { mensagem: "Lista de respostas inválida." });
    }
    const id = String(input.idProvaEnvelope ?? "");
    const ev = Number(input.numAvaliador);
    const special = route === "/salvarAvaliacaoAtendimentoEspecial";
    const exam = state.exams.find((e) => String(e.idprovaenvelope) === id);
    if (!special && exam) {
      const questionIds = new Set(subjectOf(exam).questoes.map((q) => String(q.idquestao)));
      if (respostas.some((r: any) => !questionIds.has(String(r.id)))) {
        return sendJson(res, 422, { mensagem: "Questão não pertence à disciplina da prova." });
      }
    }
    if (
      !special &&
      !state.assignments.some(
        (a) => a.usuarioId === session.userId && String(a.idprovaenvelope) === id && a.numavaliador === ev,
      )
    ) {
      return sendJson(res, 403, { mensagem: "Prova não atribuída a este avaliador." });
    }
    if (special && !state.special.items.has(String(input.atendimentoEspecialId ?? "").toLowerCase())) {
      return sendJson(res, 404, { message: "Atendimento especial não encontrado na fila central." });
    }
    const gradedKey = `${id}:${ev}`;
    if (!special && state.graded.has(gradedKey)) {
      return sendJson(res, 409, { mensagem: "Esta prova já possui avaliação registrada para este avaliador." });
    }
    const recibo: Record<string, unknown> = { id: key, recebidoEm: new Date(now).toISOString() };
    if (session.representacaoId) {
      recibo.operadorRealId = session.adminId;
      recibo.representacaoId = session.representacaoId;
    }
    state.evaluations.set(key, {
      key,
      route,
      body,
      idProvaEnvelope: id,
      numAvaliador: ev,
      userId: session.userId,
      recibo,
      count: 1,
    });
    if (!special) state.graded.set(gradedKey, key);
    else recordSpecialEvaluation(state.special, input, key);
    return reply(200, { success: true, recibo });
  }

  if (
    serveSpecial(
      state.special,
      { users: state.users, exams: state.exams, session, now },
      route,
      method,
      url,
      body,
      entry.headers,
      res,
    )
  ) {
    return;
  }

  if (route.startsWith("/painel/")) {
    const user = session ? state.users.find((u) => u.id === session.userId) : undefined;
    return servePainel({ scope: state, user, route, method, url, now }, res);
  }

  return sendJson(res, 404, { mensagem: `Recurso não encontrado: ${method} ${route}` });
}

/**
 * Replaces a user's batch in this scope by a synthetic one: `envelopes`
 * envelopes of `porEnvelope` exams, in person (no documents, planned on the
 * scope's day, evaluator 1) or online (each one the four-page PDF fixture).
 * Answers the generated exam ids, or a message for bad input.
 */
function syntheticBatch(state: ScopeState, input: any, now: number): number[] | string {
  const userId = typeof input?.usuarioId === "string" ? input.usuarioId : "";
  const modalidade =
    input?.modalidade === "online" ? "online" : input?.modalidade === "presencial" ? "presencial" : null;
  const envelopes = Number(input?.envelopes);
  const perEnvelope = Number(input?.porEnvelope);
  if (!state.users.some((u) => u.id === userId)) return "usuarioId desconhecido.";
  if (!modalidade) return "modalidade deve ser presencial ou online.";
  if (!Number.isInteger(envelopes) || envelopes < 1 || envelopes > 500) return "envelopes entre 1 e 500.";
  if (!Number.isInteger(perEnvelope) || perEnvelope < 1 || perEnvelope > 99) return "porEnvelope entre 1 e 99.";
  state.assignments = state.assignments.filter((a) => a.usuarioId !== userId);
  const subject = modalidade === "presencial" ? "15" : "12";
  const day = localDay(now);
  const ids: number[] = [];
  let next = 900_000 + state.exams.filter((e) => e.idprovaenvelope >= 900_000).length;
  for (let envelope = 1; envelope <= envelopes; envelope++) {
    for (let posicao = 1; posicao <= perEnvelope; posicao++) {
      const id = next++;
      const path = `sinteticas/${id}.pdf`;
      state.exams.push({
        idprovaenvelope: id,
        coddisciplina: subject,
        envelope: 500 + envelope,
        posicao,
        modalidade,
        presente: modalidade === "presencial" ? "S" : undefined,
        documentos: modalidade === "online" ? [path] : [],
        arquivos: modalidade === "online" ? { [path]: "sintetica-4-paginas.pdf" } : undefined,
      });
      if (modalidade === "presencial") state.plannedDates.set(id, day);
      state.assignments.push({ usuarioId: userId, idprovaenvelope: id, numavaliador: 1 });
      ids.push(id);
    }
  }
  return ids;
}
