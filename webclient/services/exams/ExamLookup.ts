// Read-only lookups of the exam cache: from an exam identity (typed, scanned
// or picked from the online queue) to its cached row and its canonical place
// in the in-person distribution; the question readers; the observation text
// and its banner; the active subjects. Guarantees: nothing is written; only
// active rows of the given owner and server are found; central text is shown
// as text, never as markup.
import { createElement, type ReactElement } from "react";
import type { DatabaseHandle, SqlValue } from "../../database/types";
import type { CachedExamIdentityColumn, CachedExamRow as StoredCachedExamRow } from "../grading/records";

type Row = Record<string, unknown>;

export const LOOKUP_MESSAGES = {
  positionInconsistent: "Posição inconsistente nos dados da prova. Solicite atualização da distribuição.",
  envelopeAmbiguous: "Envelope ambíguo na distribuição.",
  identityAmbiguous: "Identidade central ambígua na distribuição.",
  cacheDiverges: "Posição do cache diverge da distribuição presencial.",
  typedDiverges: "A posição informada diverge da posição canônica da prova.",
  unlinked: "Posição sem vínculo verificável com a prova presencial. Atualize a distribuição.",
  invalidPosition: "Posição da prova inválida.",
  absent: "Prova registrada como ausente na distribuição.",
  notAssigned: "Prova não está atribuída a esta sessão.",
  noStructure: "Estrutura da prova indisponível no cache.",
} as const;

/** The columns of a `provas_cache` row that the lookup reads; the row's other columns may come along. */
export type CachedExamRow = Pick<StoredCachedExamRow, CachedExamIdentityColumn | "dados_json"> & {
  [column: string]: unknown;
};

const POSITION_KEYS = ["numposicao", "num_posicao", "posicao"];

function isObject(value: unknown): value is Row {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isEmpty(value: unknown): boolean {
  return value === undefined || value === null || (typeof value === "string" && value.trim() === "");
}

/** The position recorded in a cached exam's data: null when none; throws when the keys disagree. */
export function recordedPosition(dadosJson: string | null | undefined): number | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(dadosJson ?? "");
  } catch {
    return null;
  }
  if (!isObject(parsed)) return null;
  const sources = [isObject(parsed.dadosProva) ? parsed.dadosProva : {}, parsed];
  const values = sources.flatMap((s) => POSITION_KEYS.map((k) => s[k]).filter((v) => !isEmpty(v)));
  if (values.length === 0) return null;
  const numbers = values.map((v) => (typeof v === "number" || typeof v === "string" ? Number(v) : NaN));
  const first = numbers[0];
  if (!Number.isInteger(first) || first < 1 || numbers.some((n) => n !== first)) {
    throw new Error(LOOKUP_MESSAGES.positionInconsistent);
  }
  return first;
}

export interface EnvelopePosition {
  envelope: Row | undefined;
  local: Row | undefined;
  posicao: number | null;
  posicaoCanonica: number | null;
}

/** The exam's envelope and its canonical position in the in-person distribution. */
export async function resolveEnvelopePosition(
  db: DatabaseHandle,
  exam: CachedExamRow,
  typedPosition?: number | null,
): Promise<EnvelopePosition> {
  const envelopes = await db.select<Row>(
    "SELECT * FROM envelopes WHERE disciplina_id = ? AND num_envelope = ? AND servidor_url = ? AND cod_evento = ? " +
      "AND cod_disciplina = ?",
    [exam.disciplina_id, exam.envelope_numero, exam.servidor_url, exam.cod_evento, exam.cod_disciplina],
  );
  if (envelopes.length > 1) throw new Error(LOOKUP_MESSAGES.envelopeAmbiguous);
  let envelope: Row | undefined;
  const candidate = envelopes[0];
  if (candidate) {
    const owner = candidate.dono_usuario_id;
    let eligible = true;
    if (!isEmpty(owner) && owner !== exam.dono_usuario_id) {
      const users = await db.select<{ servidor_url: string | null }>("SELECT servidor_url FROM usuarios WHERE id = ?", [
        owner as SqlValue,
      ]);
      eligible = users.length > 0 && users[0].servidor_url === exam.servidor_url;
    }
    if (eligible) {
      if (owner === exam.dono_usuario_id) envelope = candidate;
      else {
        const planned = await db.select<Row>(
          "SELECT 1 FROM correcoes WHERE envelope_id = ? AND usuario_id = ? AND num_avaliador = ?",
          [candidate.id as SqlValue, exam.dono_usuario_id, exam.num_avaliador],
        );
        if (planned.length > 0) envelope = candidate;
      }
    }
  }
  const rows = envelope
    ? await db.select<Row>("SELECT * FROM provas_envelope WHERE envelope_id = ? ORDER BY num_posicao", [
        envelope.id as SqlValue,
      ])
    : [];
  const matched = rows.filter(
    (r) => String(isEmpty(r.id_prova_envelope) ? r.id : r.id_prova_envelope) === String(exam.id_prova_envelope),
  );
  if (matched.length > 1) throw new Error(LOOKUP_MESSAGES.identityAmbiguous);
  const match = matched[0];
  const recorded = recordedPosition(exam.dados_json);
  if (match && recorded !== null && Number(match.num_posicao) !== recorded)
    throw new Error(LOOKUP_MESSAGES.cacheDiverges);
  const canonical = recorded ?? (match ? Number(match.num_posicao) : null);
  const typed = typedPosition === null || typedPosition === undefined ? null : Number(typedPosition);
  if (typed !== null) {
    if (canonical !== null && typed !== canonical) throw new Error(LOOKUP_MESSAGES.typedDiverges);
    if (canonical === null && rows.length > 0) throw new Error(LOOKUP_MESSAGES.unlinked);
  }
  const posicao = canonical ?? typed;
  if (posicao !== null && (!Number.isInteger(posicao) || posicao < 1)) throw new Error(LOOKUP_MESSAGES.invalidPosition);
  const local = match ?? (canonical !== null ? rows.find((r) => Number(r.num_posicao) === canonical) : undefined);
  if (local && Number(local.presente) === 0) throw new Error(LOOKUP_MESSAGES.absent);
  return { envelope, local, posicao, posicaoCanonica: canonical };
}

export interface CachedExamQuery {
  usuarioId: string;
  servidorUrl: string;
  disciplinaId: string;
  numEnvelope: number;
  numAvaliador: number;
  numPosicao: number;
  provaEnvelopeId?: string | null;
}

/** The one active cached exam at that place, or null (none, several, or a position that does not check). */
export async function findCachedExam(db: DatabaseHandle, query: CachedExamQuery): Promise<CachedExamRow | null> {
  const candidates = await db.select<CachedExamRow>(
    "SELECT * FROM provas_cache WHERE dono_usuario_id = ? AND servidor_url = ? AND disciplina_id = ? " +
      "AND envelope_numero = ? AND num_avaliador = ? AND ativo = 1",
    [query.usuarioId, query.servidorUrl, query.disciplinaId, query.numEnvelope, query.numAvaliador],
  );
  let centralId: string | null = null;
  let event: unknown = null;
  let subjectCode: unknown = null;
  if (!isEmpty(query.provaEnvelopeId)) {
    const positions = await db.select<Row>("SELECT * FROM provas_envelope WHERE id = ?", [query.provaEnvelopeId!]);
    const position = positions[0];
    if (!position || Number(position.num_posicao) !== Number(query.numPosicao)) return null;
    const envelopes = await db.select<Row>("SELECT * FROM envelopes WHERE id = ?", [position.envelope_id as SqlValue]);
    const envelope = envelopes[0];
    if (
      !envelope ||
      envelope.disciplina_id !== query.disciplinaId ||
      Number(envelope.num_envelope) !== Number(query.numEnvelope) ||
      (!isEmpty(envelope.servidor_url) && envelope.servidor_url !== query.servidorUrl)
    ) {
      return null;
    }
    centralId = String(isEmpty(position.id_prova_envelope) ? position.id : position.id_prova_envelope);
    event = envelope.cod_evento;
    subjectCode = envelope.cod_disciplina;
  }
  const kept = candidates.filter((c) => {
    if (centralId !== null && String(c.id_prova_envelope) !== centralId) return false;
    if (!isEmpty(event) && c.cod_evento !== event) return false;
    if (!isEmpty(subjectCode) && c.cod_disciplina !== subjectCode) return false;
    let recorded: number | null;
    try {
      recorded = recordedPosition(c.dados_json);
    } catch {
      return false;
    }
    if (recorded !== null) return recorded === Number(query.numPosicao);
    return centralId !== null;
  });
  return kept.length === 1 ? kept[0] : null;
}

/** The exam's observation text when it is non-blank text (untrimmed), else null. */
export function readObservations(dadosJson: string | null | undefined): string | null {
  try {
    const parsed: unknown = JSON.parse(dadosJson ?? "");
    if (isObject(parsed) && typeof parsed.observacoes === "string" && parsed.observacoes.trim() !== "") {
      return parsed.observacoes;
    }
  } catch {
    // not JSON: no observations
  }
  return null;
}

/** The red banner with the exam's observations; nothing for a missing or blank text. */
export function BannerObservacoesProva({ observacoes }: { observacoes?: string | null }): ReactElement | null {
  if (typeof observacoes !== "string" || observacoes.trim() === "") return null;
  return createElement(
    "div",
    {
      "data-testid": "banner-observacoes-prova",
      role: "note",
      className: "rounded bg-red-700 px-3 py-2 text-sm font-bold text-white whitespace-pre-line",
    },
    observacoes,
  );
}

export interface QuestionRecord {
  id: string;
  disciplina_id: string;
  numero_questao: number;
  nota_maxima: number;
  fracao_minima: number;
  id_tipo_alerta: number | null;
  alerta_titulo: string | null;
  alerta_msg: string | null;
}

function toQuestionRecord(row: Row): QuestionRecord {
  const optionalText = (v: unknown) => (v === null || v === undefined ? null : String(v));
  return {
    id: String(row.id),
    disciplina_id: String(row.disciplina_id),
    numero_questao: Number(row.numero_questao),
    nota_maxima: Number(row.nota_maxima),
    fracao_minima: Number(row.fracao_minima),
    id_tipo_alerta: row.id_tipo_alerta === null || row.id_tipo_alerta === undefined ? null : Number(row.id_tipo_alerta),
    alerta_titulo: optionalText(row.alerta_titulo),
    alerta_msg: optionalText(row.alerta_msg),
  };
}

const byNumber = (a: QuestionRecord, b: QuestionRecord) => a.numero_questao - b.numero_questao;

/** The subject's question structure (the five base columns on a database without the alert columns). */
export async function readQuestionStructure(db: DatabaseHandle, subjectId: string): Promise<QuestionRecord[]> {
  let rows: Row[];
  try {
    rows = await db.select<Row>(
      "SELECT id, disciplina_id, numero_questao, nota_maxima, fracao_minima, id_tipo_alerta, alerta_titulo, alerta_msg " +
        "FROM estruturas_questoes WHERE disciplina_id = ? ORDER BY numero_questao",
      [subjectId],
    );
  } catch {
    rows = await db.select<Row>(
      "SELECT id, disciplina_id, numero_questao, nota_maxima, fracao_minima FROM estruturas_questoes " +
        "WHERE disciplina_id = ? ORDER BY numero_questao",
      [subjectId],
    );
  }
  return rows.map(toQuestionRecord).sort(byNumber);
}

/** The questions stored with an active cached exam of that owner and server. */
export async function readCachedExamQuestions(
  db: DatabaseHandle,
  cachedExamId: string,
  ownerId: string,
  serverUrl: string,
): Promise<QuestionRecord[]> {
  const rows = await db.select<{ questoes_json: string }>(
    "SELECT questoes_json FROM provas_cache WHERE id = ? AND dono_usuario_id = ? AND servidor_url = ? AND ativo = 1",
    [cachedExamId, ownerId, serverUrl],
  );
  if (rows.length === 0) throw new Error(LOOKUP_MESSAGES.notAssigned);
  let parsed: unknown;
  try {
    parsed = JSON.parse(rows[0].questoes_json);
  } catch {
    parsed = null;
  }
  if (!Array.isArray(parsed) || parsed.length === 0) throw new Error(LOOKUP_MESSAGES.noStructure);
  return parsed.map((q) => toQuestionRecord(isObject(q) ? q : {})).sort(byNumber);
}

export interface ActiveDiscipline {
  id: string;
  codigo: string;
  nome: string;
  total_questoes: number;
  ativa: number;
}

const collator = new Intl.Collator("pt-BR");

/** Every active subject, ordered by name as Portuguese (Brazil) orders it. */
export async function listActiveDisciplines(db: DatabaseHandle): Promise<ActiveDiscipline[]> {
  const rows = await db.select<Row>("SELECT id, codigo, nome, total_questoes, ativa FROM disciplinas WHERE ativa = 1");
  return rows
    .map((r) => ({
      id: String(r.id),
      codigo: String(r.codigo),
      nome: String(r.nome),
      total_questoes: Number(r.total_questoes),
      ativa: Number(r.ativa),
    }))
    .sort((a, b) => collator.compare(a.nome, b.nome));
}
