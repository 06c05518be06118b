// The grader's daily quota: how many exams the distribution planned for a
// local calendar day, and how many regular evaluations were saved on it.
import type { DatabaseHandle } from "../../database/types";
import { formatLocalDate, readLatestSession, timeOf } from "./records";

export { formatLocalDate };

// The envelopes a grader is planned on for a day (not revoked, of the latest
// session's server or of none), and the positions of them that count: present
// and neither withdrawn on the position nor taken by a special-attention row
// of the same envelope (by position row or by position number).
const PLANNED_POSITIONS = `sessao AS (SELECT servidor_url FROM sessao_usuario ORDER BY data_login DESC LIMIT 1),
          env AS (
            SELECT DISTINCT c.usuario_id, e.id, e.disciplina_id, e.num_envelope
              FROM correcoes c JOIN envelopes e ON e.id = c.envelope_id
             WHERE %GRADER% AND c.data_prevista = ? AND e.status <> 'revogado'
               AND (e.servidor_url IS NULL OR e.servidor_url = (SELECT servidor_url FROM sessao)))
     SELECT env.usuario_id AS usuario_id, COUNT(*) AS meta
       FROM env JOIN provas_envelope pe ON pe.envelope_id = env.id
      WHERE (pe.presente IS NULL OR pe.presente <> 0)
        AND pe.estado <> 'DESMEMBRADA_ESPECIAL'
        AND NOT EXISTS (
          SELECT 1 FROM atendimento_especial_provas a
           WHERE (a.envelope_id = env.id
                  OR (a.envelope_id IS NULL AND a.disciplina_id = env.disciplina_id AND a.num_envelope = env.num_envelope))
             AND (a.prova_envelope_id = pe.id OR a.num_posicao = pe.num_posicao))
      GROUP BY env.usuario_id`;

/** Exams planned for the grader on the date (present, not withdrawn), counted in one query. */
export async function dailyTarget(db: DatabaseHandle, corretorId: string, data: string): Promise<number> {
  const rows = await db.select<{ meta: number }>(`WITH ${PLANNED_POSITIONS.replace("%GRADER%", "c.usuario_id = ?")}`, [
    corretorId,
    data,
  ]);
  return Number(rows[0]?.meta ?? 0);
}

/** `dailyTarget` of every listed grader on the date, counted together in one query (0 for none planned). */
export async function dailyTargets(
  db: DatabaseHandle,
  corretorIds: readonly string[],
  data: string,
): Promise<Map<string, number>> {
  const targets = new Map<string, number>(corretorIds.map((id) => [id, 0]));
  if (corretorIds.length === 0) return targets;
  const rows = await db.select<{ usuario_id: unknown; meta: number }>(
    `WITH ${PLANNED_POSITIONS.replace("%GRADER%", "c.usuario_id IN (SELECT value FROM json_each(?))")}`,
    [JSON.stringify([...new Set(corretorIds)]), data],
  );
  for (const row of rows) {
    const id = String(row.usuario_id);
    if (targets.has(id)) targets.set(id, Number(row.meta ?? 0));
  }
  return targets;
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
