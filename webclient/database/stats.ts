// Row counts shown by the screens that use the local database.
import type { DatabaseHandle } from "./types";

export interface DatabaseStats {
  usuarios: number;
  sessaoUsuario: number;
  disciplinas: number;
  estruturasQuestoes: number;
  justificativasZero: number;
  configuracoesLocais: number;
  logRepresentacoes?: number;
  totalRegistros: number;
}

export const INITIAL_STATS: DatabaseStats = {
  usuarios: 0,
  sessaoUsuario: 0,
  disciplinas: 0,
  estruturasQuestoes: 0,
  justificativasZero: 0,
  configuracoesLocais: 0,
  totalRegistros: 0,
};

async function count(db: DatabaseHandle, table: string): Promise<number> {
  const rows = await db.select<{ count: number }>(`SELECT COUNT(*) as count FROM ${table};`);
  return Number(rows[0]?.count ?? 0) || 0;
}

/** Counts the rows of seven tables, in parallel; the audit count alone may fail (0). */
export async function readDatabaseStats(db: DatabaseHandle): Promise<DatabaseStats> {
  const [
    usuarios,
    sessaoUsuario,
    disciplinas,
    estruturasQuestoes,
    justificativasZero,
    configuracoesLocais,
    logRepresentacoes,
  ] = await Promise.all([
    count(db, "usuarios"),
    count(db, "sessao_usuario"),
    count(db, "disciplinas"),
    count(db, "estruturas_questoes"),
    count(db, "justificativas_zero"),
    count(db, "configuracoes_locais"),
    count(db, "log_representacoes").catch(() => 0),
  ]);
  return {
    usuarios,
    sessaoUsuario,
    disciplinas,
    estruturasQuestoes,
    justificativasZero,
    configuracoesLocais,
    logRepresentacoes,
    totalRegistros:
      usuarios +
      sessaoUsuario +
      disciplinas +
      estruturasQuestoes +
      justificativasZero +
      configuracoesLocais +
      logRepresentacoes,
  };
}
