// The grader's daily quota: how many exams the distribution planned for a
// local calendar day, and how many regular evaluations were saved on it.
import type { DatabaseHandle } from "../../database/types";
import { formatLocalDate, readLatestSession, timeOf } from "./records";

export { formatLocalDate };

/**
 * The condition on a position `pe` of the envelope `env` that counts toward a
 * daily target: present, and neither withdrawn on the position nor taken by a
 * special-attention row of the same envelope (by position row or number).
 */
export const COUNTED_POSITION = `(pe.presente IS NULL OR pe.presente <> 0)
        AND pe.estado <> 'DESMEMBRADA_ESPECIAL'
        AND NOT EXISTS (
          SELECT 1 FROM atendimento_especial_provas a
           WHERE (a.envelope_id = env.id
                  OR (a.envelope_id IS NULL AND a.disciplina_id = env.disciplina_id AND a.num_envelope = env.num_envelope))
             AND (a.prova_envelope_id = pe.id OR a.num_posicao = pe.num_posicao))`;

/** Whether an envelope's plans count toward daily targets: SQL condition on `env` (revoked ones do not). */
export const COUNTED_ENVELOPE = "env.status <> 'revogado'";

/** Exams planned for the grader on the date (present, not withdrawn), counted in one query. */
export async function dailyTarget(db: DatabaseHandle, corretorId: string, data: string): Promise<number> {
  const rows = await db.select<{ meta: number }>(
    `WITH sessao AS (SELECT servidor_url FROM sessao_usuario ORDER BY data_login DESC LIMIT 1),
          env AS (
            SELECT DISTINCT e.id, e.disciplina_id, e.num_envelope, e.status
              FROM correcoes c JOIN envelopes e ON e.id = c.envelope_id
             WHERE c.usuario_id = ? AND c.data_prevista = ?
               AND (e.servidor_url IS NULL OR e.servidor_url = (SELECT servidor_url FROM sessao)))
     SELECT COUNT(*) AS meta
       FROM env JOIN provas_envelope pe ON pe.envelope_id = env.id
      WHERE ${COUNTED_ENVELOPE} AND ${COUNTED_POSITION}`,
    [corretorId, data],
  );
  return Number(rows[0]?.meta ?? 0);
}

/** The grader's regular evaluations of this server saved on the local date of `instant`. */
export async function gradedToday(db: DatabaseHandle, corretorId: string, instant: Date = new Date()): Promise<number> {
  const server = (await readLatestSession(db))?.servidor_url ?? null;
  const rows = await db.select<{ criado_em: string }>(
    `SELECT criado_em FROM avaliacoes_locais
      WHERE corretor_id = ? AND origem <> 'ATENDIMENTO_ESPECIAL'
        AND (servidor_url IS NULL OR servidor_url = '' OR servidor_url IS ?)`,
    [corretorId, server],
  );
  const day = formatLocalDate(instant);
  return rows.filter((r) => {
    const t = timeOf(r.criado_em);
    return Number.isFinite(t) && formatLocalDate(new Date(t)) === day;
  }).length;
}

/** Percentage (100 only when the target is reached) and the count left. */
export function quotaProgress(corrigidas: number, meta: number): { percentual: number; restantes: number } {
  const done = Number.isFinite(corrigidas) && corrigidas > 0 ? corrigidas : 0;
  const target = Number.isFinite(meta) && meta > 0 ? meta : 0;
  if (target === 0) return { percentual: 0, restantes: 0 };
  const percentual = done >= target ? 100 : Math.min(99, Math.round((done / target) * 100));
  return { percentual, restantes: Math.max(0, target - done) };
}
