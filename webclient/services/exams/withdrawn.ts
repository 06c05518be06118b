// Special-attention withdrawals as regular grading sees them: an exam
// withdrawn for special attention is never graded regularly. Both checks only
// read; `excludeWithdrawnExams` drops a record only when a case has exactly
// its server, event, subject code and central exam id (text equality, no
// conversion), and reads nothing for an empty list.
import type { DatabaseHandle } from "../../database/types";

export const WITHDRAWN_REFUSAL = "Prova desmembrada para correção especial. Correção regular bloqueada.";

/** An exam as regular grading knows it; only `disciplinaId` is required. */
export interface WithdrawalProbe {
  disciplinaId: string;
  servidorUrl?: string | null;
  codEvento?: string | null;
  codDisciplina?: string | null;
  idProvaEnvelope?: string | null;
  numEnvelope?: number | null;
  numPosicao?: number | null;
}

const given = <T>(v: T | null | undefined): v is T => v !== null && v !== undefined && v !== "";

/**
 * Fails when a special-attention case of the subject matches the exam: the
 * server, event and subject code each equal the given value (or none was
 * given), and either the exam id names the case (central or local id) or the
 * envelope and position are the case's. Reads only.
 */
export async function assertNotWithdrawn(db: DatabaseHandle, exam: WithdrawalProbe): Promise<void> {
  const cases = await db.select<{
    servidor_url: string;
    cod_evento: string;
    cod_disciplina: string;
    id_prova_envelope: string;
    prova_envelope_id: string | null;
    num_envelope: number;
    num_posicao: number;
  }>(
    `SELECT servidor_url, cod_evento, cod_disciplina, id_prova_envelope, prova_envelope_id, num_envelope, num_posicao
       FROM atendimento_especial_provas WHERE disciplina_id = ?`,
    [exam.disciplinaId],
  );
  for (const c of cases) {
    if (given(exam.servidorUrl) && c.servidor_url !== exam.servidorUrl) continue;
    if (given(exam.codEvento) && String(c.cod_evento) !== String(exam.codEvento)) continue;
    if (given(exam.codDisciplina) && String(c.cod_disciplina) !== String(exam.codDisciplina)) continue;
    const byId =
      given(exam.idProvaEnvelope) &&
      (String(exam.idProvaEnvelope) === String(c.id_prova_envelope) ||
        (c.prova_envelope_id !== null && String(exam.idProvaEnvelope) === String(c.prova_envelope_id)));
    const byPosition =
      given(exam.numEnvelope) &&
      given(exam.numPosicao) &&
      Number(exam.numEnvelope) === Number(c.num_envelope) &&
      Number(exam.numPosicao) === Number(c.num_posicao);
    if (byId || byPosition) throw new Error(WITHDRAWN_REFUSAL);
  }
}

export interface WithdrawalIdentity {
  servidor_url: string;
  cod_evento: string;
  cod_disciplina: string;
  id_prova_envelope: string;
}

const identityKey = (r: WithdrawalIdentity) =>
  JSON.stringify([r.servidor_url, r.cod_evento, r.cod_disciplina, r.id_prova_envelope]);

/** The records, in order, without those withdrawn for special attention. */
export async function excludeWithdrawnExams<T extends WithdrawalIdentity>(
  db: DatabaseHandle,
  records: T[],
): Promise<T[]> {
  if (records.length === 0) return records;
  const cases = await db.select<WithdrawalIdentity>(
    "SELECT servidor_url, cod_evento, cod_disciplina, id_prova_envelope FROM atendimento_especial_provas",
  );
  const withdrawn = new Set(cases.map(identityKey));
  return records.filter((r) => !withdrawn.has(identityKey(r)));
}
