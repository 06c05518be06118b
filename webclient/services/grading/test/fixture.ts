// Test support: a station database holding one grader's in-person
// distribution, written directly as rows (users, session, subject and its
// questions, an envelope with its positions and planned grading, the bench,
// cached exams and zero-grade justifications).
import bcrypt from "bcryptjs";
import type { DatabaseHandle, SqlOperation, SqlValue } from "../../../database/types";
import type { PublicUser } from "../../central/ids";
import type { AuthState } from "../../auth/types";
import type { GradingInput } from "../EvaluationStore";
import { formatLocalDate, readLatestSession } from "../records";

export const SERVER = "https://central.test/api";
export const GRADER = "usr-201";
export const OTHER_GRADER = "usr-202";
export const SUPERVISOR = "usr-301";
export const SECOND_SUPERVISOR = "usr-302";
export const ADMIN = "usr-901";
export const SUBJECT = "d-bio";
export const EVENT = "EV26";
export const SUBJECT_CODE = "07";
export const ENVELOPE = 1234;
export const ENVELOPE_ID = "env-1234";
export const SUPERVISOR_PASSWORD = "senha-supervisor";
export const T0 = "2026-01-01T00:00:00.000Z";

/** One INSERT of the given columns. */
export function insert(table: string, values: Record<string, SqlValue>): SqlOperation {
  const columns = Object.keys(values);
  return {
    query: `INSERT INTO ${table} (${columns.join(", ")}) VALUES (${columns.map(() => "?").join(", ")})`,
    bindValues: Object.values(values),
  };
}

let hashCache: string | undefined;
/** The bcrypt hash of the supervisors' password (made once: bcrypt is slow on purpose). */
export function supervisorHash(): string {
  hashCache ??= bcrypt.hashSync(SUPERVISOR_PASSWORD, 4);
  return hashCache;
}

export function user(id: string, perfil: string, extra: Record<string, SqlValue> = {}): SqlOperation {
  return insert("usuarios", {
    id,
    cpf: id.replace(/\D/g, "").padStart(11, "0"),
    nome: `Nome ${id}`,
    email: `${id}@x`,
    perfil,
    senha_hash: perfil === "Corretor" ? "" : supervisorHash(),
    criado_em: T0,
    servidor_url: SERVER,
    ...extra,
  });
}

export function session(usuarioId = GRADER, extra: Record<string, SqlValue> = {}): SqlOperation {
  return insert("sessao_usuario", {
    id: `sess-${usuarioId}`,
    usuario_id: usuarioId,
    token: "tok",
    perfil: "Corretor",
    data_login: new Date().toISOString(),
    ttl_expiracao: Date.now() + 3_600_000,
    offline_valido: 0,
    servidor_url: SERVER,
    versao: 1,
    ...extra,
  });
}

/** The central exam id at a position of the fixture's envelope. */
export const examId = (position: number) => `P${position}`;
export const positionId = (position: number) => `pe-${position}`;
export const cacheId = (position: number, evaluator = 1) =>
  JSON.stringify([GRADER, SERVER, examId(position), evaluator]);

/** An in-person grading of a position of the fixture's envelope. */
export function grading(position: number, change: Partial<GradingInput> = {}): GradingInput {
  return {
    disciplinaId: SUBJECT,
    corretorId: GRADER,
    notas: { 1: 1.5, 2: 0.75 },
    somaDasNotas: 2.25,
    prova: {
      numEnvelope: ENVELOPE,
      numPosicao: position,
      numAvaliador: 1,
      provaEnvelopeId: positionId(position),
      idProvaEnvelope: examId(position),
      liberacaoId: null,
    },
    ...change,
  };
}

export const QUESTIONS = [
  { numero: 1, max: 2, step: 0.5 },
  { numero: 2, max: 1, step: 0.25 },
];

function questionId(numero: number): string {
  return JSON.stringify([SERVER, EVENT, SUBJECT_CODE, `q${numero}`]);
}

export interface FixtureOptions {
  /** Planned date of the grader's assignment (default: today). */
  dataPrevista?: string;
  /** Positions of the envelope (default 1 to 5); position 5 is absent. */
  positions?: number[];
}

/** The rows of the fixture, as one list of statements. */
export function fixtureOperations(options: FixtureOptions = {}): SqlOperation[] {
  const today = formatLocalDate(new Date());
  const positions = options.positions ?? [1, 2, 3, 4, 5];
  const questoes = QUESTIONS.map((q) => ({
    id: questionId(q.numero),
    disciplina_id: SUBJECT,
    numero_questao: q.numero,
    nota_maxima: q.max,
    fracao_minima: q.step,
    id_tipo_alerta: null,
    alerta_titulo: null,
    alerta_msg: null,
  }));
  const ops: SqlOperation[] = [
    user(GRADER, "Corretor"),
    user(OTHER_GRADER, "Corretor"),
    user(SUPERVISOR, "Supervisor"),
    user(SECOND_SUPERVISOR, "Chefe de Banca"),
    user(ADMIN, "Administrador"),
    session(),
    insert("disciplinas", {
      id: SUBJECT,
      codigo: JSON.stringify([SERVER, EVENT, SUBJECT_CODE]),
      nome: "Biologia",
      total_questoes: QUESTIONS.length,
      cod_avaliacao: 1,
      cod_disciplina: 7,
      nome_avaliacao: "Vestibular 2026",
    }),
    ...questoes.map((q) => insert("estruturas_questoes", q)),
    insert("envelopes", {
      id: ENVELOPE_ID,
      disciplina_id: SUBJECT,
      num_envelope: ENVELOPE,
      numero: ENVELOPE,
      status: "pronto",
      cod_evento: EVENT,
      cod_disciplina: SUBJECT_CODE,
      dono_usuario_id: GRADER,
      servidor_url: SERVER,
    }),
    insert("correcoes", {
      id: "cor-1",
      envelope_id: ENVELOPE_ID,
      usuario_id: GRADER,
      num_avaliador: 1,
      data_prevista: options.dataPrevista ?? today,
    }),
    insert("corretores", { id: "bench-1", usuario_id: GRADER, disciplina_id: SUBJECT, supervisor_id: SUPERVISOR }),
    insert("justificativas_zero", {
      id: "jz-1",
      disciplina_id: SUBJECT,
      motivo: "Em branco",
      descricao: "Prova sem resposta",
    }),
    insert("justificativas_zero", {
      id: "jz-2",
      disciplina_id: SUBJECT,
      motivo: "Fuga ao tema",
      descricao: "Fora do tema",
    }),
    insert("justificativas_evento", {
      id: "je-1",
      servidor_url: SERVER,
      cod_evento: EVENT,
      cod_disciplina: SUBJECT_CODE,
      justificativa_id: "jz-1",
      id_remoto: "1",
    }),
  ];
  for (const p of positions) {
    ops.push(
      insert("provas_envelope", {
        id: positionId(p),
        envelope_id: ENVELOPE_ID,
        num_posicao: p,
        presente: p === 5 ? 0 : 1,
        id_prova_envelope: examId(p),
      }),
      insert("provas_cache", {
        id: cacheId(p),
        id_prova_envelope: examId(p),
        num_avaliador: 1,
        disciplina_id: SUBJECT,
        cod_evento: EVENT,
        cod_disciplina: SUBJECT_CODE,
        envelope_numero: ENVELOPE,
        dono_usuario_id: GRADER,
        servidor_url: SERVER,
        questoes_json: JSON.stringify(questoes.map((q) => ({ ...q, id: `q${q.numero_questao}` }))),
        dados_json: JSON.stringify({ dadosProva: { idprovaenvelope: examId(p), numposicao: p } }),
        documento_fixture: "/fixture-prova.svg",
        versao: "v1",
        pronto_em: T0,
      }),
    );
  }
  return ops;
}

/** Writes the fixture into an open station database. */
export async function seed(db: DatabaseHandle, options: FixtureOptions = {}): Promise<void> {
  await db.transaction(fixtureOperations(options));
}

/** The label of a position of the fixture's envelope for an evaluator. */
export function label(position: number, evaluator = 1, origem: "leitor" | "manual" = "leitor") {
  return {
    codAvaliacao: 1,
    codDisciplina: 7,
    numEnvelope: ENVELOPE,
    numPosicao: position,
    numAvaliador: evaluator,
    digitoControle: origem === "leitor" ? 0 : null,
    origem,
  } as const;
}

export async function count(
  db: DatabaseHandle,
  table: string,
  where = "1 = 1",
  values: SqlValue[] = [],
): Promise<number> {
  const rows = await db.select<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table} WHERE ${where}`, values);
  return Number(rows[0].n);
}

/** The seeded grader's signed-in state, on the latest session row of `db`. */
export async function graderAuth(db: DatabaseHandle): Promise<AuthState> {
  return {
    usuario: { id: GRADER, cpf: "201", nome: "Corretora", email: "", perfil: "Corretor", ativo: 1 } as PublicUser,
    sessao: (await readLatestSession(db)) as unknown as AuthState["sessao"],
    isOffline: false,
    isImpersonated: false,
    impersonatedBy: null,
  };
}
