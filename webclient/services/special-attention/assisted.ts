// Assisted grading of a special-attention exam: the two-person check of a
// Pedagogo and a linked coordinator (strict bcrypt form, always exactly one
// password comparison per credential, a lock-out per server after three
// failures, reset only by a committed conclusion) and the conclusion that
// writes both evaluations and the exam's new status in one guarded
// transaction. Nothing here is sent to the central service and no password
// is stored or logged.
import { executeTransaction } from "../../database/transaction";
import type { DatabaseHandle, SqlOperation, SqlValue } from "../../database/types";
import { isWellFormedBcrypt } from "../auth/AuthService";
import { parseDate } from "../auth/dates";
import { centralNow, checkTimeWatermark } from "../central/clock";
import { verifyPassword } from "../central/passwords";
import { onlyDigits } from "../central/text";
import { lockoutState, monotonicNow, notifyAttemptState, PASSWORD_LOCKOUT_MS } from "../grading/consent";
import { SAVED_EVENT, listZeroJustifications } from "../grading/EvaluationStore";
import { checkGradeCompleteness, gradeTotal, type GradeMap } from "../grading/GradingScale";
import {
  CONCLUDED_STATUS,
  WITHDRAWN_STATUS,
  announceSpecialAttentionChange,
  hasProfessionalLink,
  openSpecialGrading,
  pendingEditSessionId,
  requireSpecialGradingAccess,
  sessionGuardOperation,
  syncedSubjectSupervisors,
  type ConclusionAuthorization,
  type QuestionStructure,
  type Row,
} from "./domain";
import { regradeSwapOperations, type RegradeAuthorization } from "./regrade";

export const TWO_PERSON_MSG = {
  invalid: "Credenciais profissionais inválidas ou vencidas.",
  samePerson: "As autenticações devem pertencer a pessoas distintas.",
  sessionChanged: "Sessão mudou durante a edição.",
  versionDiverges: "Versão local divergente.",
  alreadyConcluded: "Atendimento já concluído.",
  twoRequired: "Duas avaliações são obrigatórias.",
  incomplete: "Avaliação incompleta ou com notas fora da escala.",
  zeroNeedsJustification: "Nota zero exige justificativa válida.",
  justificationOnPositive: "Justificativa de zero não se aplica a notas positivas.",
} as const;

export const COORDINATOR_ROLES = ["Coordenador", "Coordenador de Disciplina", "Supervisor", "Chefe de Banca"];
const PEDAGOGUE = "Pedagogo";
const ATTEMPT_LIMIT = 3;
/** Compared against when the candidate has no usable hash, so every check costs one bcrypt run. */
const DUMMY_BCRYPT = "$2b$10$Mm6t8HrYnkoXifk8SRQ5heEbdxHZNzxZDFIgYTFGRbHi285V8daDa";

export interface TypedCredential {
  cpf: string;
  senha: string;
}

export interface TwoPersonInput {
  pedagoga?: TypedCredential | null;
  coordenador?: TypedCredential | null;
}

export interface TwoPersonResult {
  pedagoga: Row;
  coordenador: Row;
}

const text = (v: unknown): string => (v === null || v === undefined ? "" : String(v));

/** The lock-out key of the exam's server. */
export const twoPersonKey = (exam: Row) => `especial:${text(exam.servidor_url)}`;

/** Test support: the password check, replaceable to count its runs. */
export let passwordCheck: (password: string, hash: string) => Promise<boolean> = verifyPassword;
export function setPasswordCheckForTests(check: typeof verifyPassword): () => void {
  const previous = passwordCheck;
  passwordCheck = check;
  return () => {
    passwordCheck = previous;
  };
}

/**
 * The user a typed credential stands for, or nothing; never tells why. The
 * offline authorisation is compared with the central clock (a clock set
 * back refuses the person).
 */
export async function matchProfessionalCredential(
  db: DatabaseHandle,
  credential: TypedCredential,
  exam: Row,
  pedagogue: boolean,
): Promise<Row | null> {
  const digits = onlyDigits(credential.cpf);
  const users = await db.select<Row>("SELECT * FROM usuarios WHERE servidor_url = ?", [text(exam.servidor_url)]);
  const sameCpf = digits === "" ? [] : users.filter((u) => onlyDigits(text(u.cpf)) === digits);
  const fits = (u: Row) => (pedagogue ? u.perfil === PEDAGOGUE : COORDINATOR_ROLES.includes(text(u.perfil)));
  let candidate: Row | undefined = sameCpf.find(fits) ?? sameCpf[0];
  let linked = pedagogue;
  if (!pedagogue && digits !== "") {
    let found = false;
    for (const u of sameCpf) {
      if (!COORDINATOR_ROLES.includes(text(u.perfil))) continue;
      if (await hasProfessionalLink(db, text(u.id), exam)) {
        candidate = u;
        linked = true;
        found = true;
        break;
      }
    }
    if (!found) {
      const entry = (await syncedSubjectSupervisors(db, exam.disciplina_id)).find(
        (e) => onlyDigits(text(e.cpf)) === digits,
      );
      if (entry) {
        const base = users.find((u) => u.id === entry.usuario_id) ?? sameCpf[0];
        if (base) {
          candidate = {
            ...base,
            cpf: entry.cpf,
            nome: entry.nome,
            email: entry.email,
            perfil: entry.perfil,
            ativo: entry.ativo,
            senha_cript: entry.senha_cript,
            autorizacao_offline_ate: entry.autorizacao_offline_ate,
            id: base.id,
            senha_hash: text(entry.senha_cript),
          };
          linked = Number(entry.ativo) === 1;
        }
      }
    }
  }
  const stored = candidate ? text(candidate.senha_cript) || text(candidate.senha_hash) : "";
  const hashValid = isWellFormedBcrypt(stored);
  const matched = await passwordCheck(
    credential.senha === "" ? " " : credential.senha,
    hashValid ? stored : DUMMY_BCRYPT,
  );
  if (!candidate || digits === "" || credential.senha === "" || !hashValid || !matched) return null;
  if (Number(candidate.ativo) !== 1 || !linked) return null;
  const until = parseDate(candidate.autorizacao_offline_ate);
  if (until === null) return null;
  const now = await checkTimeWatermark(db, await centralNow(db));
  if (until <= now) return null;
  if (pedagogue ? candidate.perfil !== PEDAGOGUE : !COORDINATOR_ROLES.includes(text(candidate.perfil))) return null;
  return candidate;
}

/** Checks a Pedagogo and a linked coordinator; three failures block the server key for five minutes. */
export async function authenticateTwoPerson(
  db: DatabaseHandle,
  input: TwoPersonInput,
  exam: Row,
): Promise<TwoPersonResult> {
  if (!input.pedagoga || !input.coordenador) throw new Error(TWO_PERSON_MSG.invalid);
  const state = lockoutState(db, twoPersonKey(exam));
  if (state.bloqueadoAte > 0 || state.pendente) throw new Error(TWO_PERSON_MSG.invalid);
  state.pendente = true;
  notifyAttemptState(state);
  const fail = (message: string): never => {
    state.falhas += 1;
    if (state.falhas >= ATTEMPT_LIMIT) state.bloqueadoAte = monotonicNow() + PASSWORD_LOCKOUT_MS;
    throw new Error(message);
  };
  try {
    const pedagoga = await matchProfessionalCredential(db, input.pedagoga, exam, true);
    const coordenador = await matchProfessionalCredential(db, input.coordenador, exam, false);
    if (!pedagoga || !coordenador) return fail(TWO_PERSON_MSG.invalid);
    if (pedagoga.id === coordenador.id || onlyDigits(text(pedagoga.cpf)) === onlyDigits(text(coordenador.cpf))) {
      return fail(TWO_PERSON_MSG.samePerson);
    }
    return { pedagoga, coordenador };
  } finally {
    state.pendente = false;
    notifyAttemptState(state);
  }
}

// ---------------------------------------------------------------- conclusion

export interface SpecialEvaluationInput {
  notas: GradeMap;
  idJustificativaZero: string | null;
}

export interface ConclusionRequest {
  atendimentoId: string;
  recorrecao?: RegradeAuthorization;
  avaliacoes: SpecialEvaluationInput[];
  parecer: string;
  pedagoga?: TypedCredential | null;
  coordenador?: TypedCredential | null;
}

export const SPECIAL_EVALUATION_COLUMNS = [
  "id",
  "disciplina_id",
  "corretor_id",
  "notas_json",
  "soma_das_notas",
  "id_justificativa_zero",
  "supervisor_anuente_id",
  "anuencia_em",
  "status",
  "status_avaliacao",
  "flg_nota_mant",
  "criado_em",
  "prova_envelope_id",
  "num_envelope",
  "num_posicao",
  "num_avaliador",
  "id_prova_envelope",
  "cod_evento",
  "cod_disciplina",
  "lista_respostas_json",
  "servidor_url",
  "operador_real_id",
  "operador_perfil",
  "representacao_id",
  "origem",
  "atendimento_especial_id",
  "parecer_pedagogico",
  "pedagoga_id",
  "coordenador_id",
] as const;

export type SpecialEvaluationRow = Record<(typeof SPECIAL_EVALUATION_COLUMNS)[number], SqlValue>;

function gradeOf(notas: GradeMap, numero: number): unknown {
  return notas[numero] ?? notas[String(numero)];
}

/** Validates the two grade maps and writes both evaluations and the exam's status in one transaction. */
export async function concludeSpecialGrading(
  db: DatabaseHandle,
  request: ConclusionRequest,
  authorization?: ConclusionAuthorization | null,
): Promise<SpecialEvaluationRow[]> {
  const opened = await openSpecialGrading(db, request.atendimentoId, authorization);
  const exam = opened.prova;
  const questions: QuestionStructure[] = request.recorrecao ? request.recorrecao.questoes : opened.questoes;
  const { sessao, usuario } = await requireSpecialGradingAccess(
    db,
    exam,
    pendingEditSessionId(db, request.atendimentoId, authorization),
  );
  if (authorization && authorization.sessaoId !== sessao.id) throw new Error(TWO_PERSON_MSG.sessionChanged);
  const statusRead = text(exam.status);
  if (request.recorrecao) {
    if (statusRead !== CONCLUDED_STATUS) throw new Error(TWO_PERSON_MSG.versionDiverges);
  } else if (statusRead !== WITHDRAWN_STATUS) throw new Error(TWO_PERSON_MSG.alreadyConcluded);
  const parecer = text(request.parecer).trim() || null;
  if (!Array.isArray(request.avaliacoes) || request.avaliacoes.length !== 2) {
    throw new Error(TWO_PERSON_MSG.twoRequired);
  }
  let pedagoga: Row;
  let coordenador: Row | null = null;
  if (usuario.perfil === PEDAGOGUE) pedagoga = usuario;
  else {
    const persons = await authenticateTwoPerson(
      db,
      { pedagoga: request.pedagoga, coordenador: request.coordenador },
      exam,
    );
    pedagoga = persons.pedagoga;
    coordenador = persons.coordenador;
  }
  const now = new Date().toISOString();
  const numbers = questions.map((q) => Number(q.numero_questao));
  const distinct = new Set(numbers).size === numbers.length;
  const allowed = await listZeroJustifications(
    db,
    text(exam.disciplina_id),
    text(exam.cod_evento),
    text(exam.cod_disciplina),
    text(exam.servidor_url),
  );
  const realId = sessao.impersonated_by_usuario_id ?? sessao.usuario_id;
  const rows: SpecialEvaluationRow[] = request.avaliacoes.map((item, index) => {
    const notas = (item?.notas ?? {}) as GradeMap;
    const keys = Object.keys(notas);
    if (
      questions.length === 0 ||
      !checkGradeCompleteness(questions, notas).completo ||
      keys.length !== questions.length ||
      !distinct ||
      !keys.every((k) => numbers.includes(Number(k)) && String(Number(k)) === k)
    ) {
      throw new Error(TWO_PERSON_MSG.incomplete);
    }
    const total = gradeTotal(questions, notas);
    const justification = item.idJustificativaZero ?? null;
    if (total === 0 && !allowed.some((j) => j.id === justification)) {
      throw new Error(TWO_PERSON_MSG.zeroNeedsJustification);
    }
    if (total > 0 && justification !== null) throw new Error(TWO_PERSON_MSG.justificationOnPositive);
    const consent = total === 0 && coordenador !== null;
    const evaluator = index + 1;
    return {
      id: request.recorrecao ? request.recorrecao.avaliacaoIds[index] : crypto.randomUUID(),
      disciplina_id: text(exam.disciplina_id),
      corretor_id: sessao.usuario_id,
      notas_json: JSON.stringify(notas),
      soma_das_notas: total,
      id_justificativa_zero: justification,
      supervisor_anuente_id: consent ? text(coordenador!.id) : null,
      anuencia_em: consent ? now : null,
      status: "PENDENTE",
      status_avaliacao: "C",
      flg_nota_mant: "N",
      criado_em: now,
      prova_envelope_id: text(exam.prova_envelope_id) || text(exam.id_prova_envelope),
      num_envelope: Number(exam.num_envelope),
      num_posicao: Number(exam.num_posicao),
      num_avaliador: evaluator,
      id_prova_envelope: text(exam.id_prova_envelope),
      cod_evento: text(exam.cod_evento),
      cod_disciplina: text(exam.cod_disciplina),
      lista_respostas_json: JSON.stringify(
        questions.map((q) => ({ id: q.id, resposta: gradeOf(notas, Number(q.numero_questao)) })),
      ),
      servidor_url: text(exam.servidor_url),
      operador_real_id: realId,
      operador_perfil: text(usuario.perfil),
      representacao_id: sessao.representacao_id ?? null,
      origem: "ATENDIMENTO_ESPECIAL",
      atendimento_especial_id: exam.id,
      parecer_pedagogico: parecer,
      pedagoga_id: text(pedagoga.id),
      coordenador_id: coordenador ? text(coordenador.id) : null,
    };
  });
  const regradeOps = request.recorrecao ? await regradeSwapOperations(db, request.recorrecao, exam, sessao, rows) : [];
  const operations: SqlOperation[] = [
    sessionGuardOperation(sessao),
    ...regradeOps,
    {
      query:
        "UPDATE atendimento_especial_provas SET status = ?, concluido_em = ?, operador_id = ?, operador_real_id = ?, operador_perfil = ?, parecer_pedagogico = ?, pedagoga_id = ?, coordenador_id = ? WHERE id = ? AND status = ? AND conflito_publicacao = 0",
      bindValues: [
        CONCLUDED_STATUS,
        now,
        sessao.usuario_id,
        realId,
        text(usuario.perfil),
        parecer,
        text(pedagoga.id),
        coordenador ? text(coordenador.id) : null,
        exam.id,
        statusRead,
      ],
      expectedRowsAffected: 1,
    },
    ...rows.map((row) => ({
      query: `INSERT INTO avaliacoes_locais (${SPECIAL_EVALUATION_COLUMNS.join(", ")}) VALUES (${SPECIAL_EVALUATION_COLUMNS.map(() => "?").join(", ")})`,
      bindValues: SPECIAL_EVALUATION_COLUMNS.map((c) => row[c]),
      expectedRowsAffected: 1,
    })),
  ];
  await executeTransaction(db, operations);
  const state = lockoutState(db, twoPersonKey(exam));
  state.falhas = 0;
  notifyAttemptState(state);
  announceSpecialAttentionChange();
  if (typeof window !== "undefined" && typeof window.dispatchEvent === "function") {
    window.dispatchEvent(new Event(SAVED_EVENT));
  }
  return rows;
}
