// What the grading screens read around the grading form: the bench context of
// an arbitration or a review as the cached exam stores it, the discrepancy the
// station recorded for an arbitration, and the grader's latest evaluations
// (newest first, sorted and cut by SQLite). Read-only; nothing here writes.
import { useCallback, useEffect, useRef, useState } from "react";
import type { DatabaseHandle } from "../../database/types";
import { useDatabase } from "../../database/useDatabase";
import {
  evaluationKind,
  parseBancaContext,
  type ArbitrationContext,
  type BancaContext,
  type ReviewContext,
} from "../exams/ExamCache";
import { onEvaluationSaved } from "./EvaluationStore";
import { messageOf } from "./records";

export type { ArbitrationContext, ReviewContext };

/** The identity of a cached exam as the readers take it. */
export interface CachedExamRef {
  id: string;
  id_prova_envelope: string;
  num_avaliador: number | string | null;
  dono_usuario_id: string;
  servidor_url: string;
}

/** A discrepancy recorded by the station for an arbitration. */
export interface LocalDiscrepancy {
  nota_c1: number;
  nota_c2: number;
  diferenca: number;
  limiar: number | null;
  status: string;
}

const isRegular = (evaluator: unknown) => evaluationKind(evaluator) === "correcao";

/** The stored bench context of an arbitration or review; null for a regular exam or when none is stored. */
export async function readConfrontationContext(db: DatabaseHandle, exam: CachedExamRef): Promise<BancaContext | null> {
  if (isRegular(exam.num_avaliador)) return null;
  const rows = await db.select<{ contexto_banca_json: string | null; num_avaliador: number }>(
    `SELECT contexto_banca_json, num_avaliador FROM provas_cache
      WHERE id = ? AND dono_usuario_id = ? AND servidor_url = ?`,
    [exam.id, exam.dono_usuario_id, exam.servidor_url],
  );
  const row = rows[0];
  if (!row) return null;
  return parseBancaContext(row.contexto_banca_json, row.num_avaliador);
}

const numberOrNull = (value: unknown): number | null =>
  value === null || value === undefined || value === "" ? null : Number(value);

/** The station's discrepancy row of an arbitration, numbers as numbers; null otherwise. */
export async function readDiscrepancy(db: DatabaseHandle, exam: CachedExamRef): Promise<LocalDiscrepancy | null> {
  if (evaluationKind(exam.num_avaliador) !== "arbitragem") return null;
  const rows = await db.select<Record<string, unknown>>(
    `SELECT nota_c1, nota_c2, diferenca, limiar, status FROM discrepancias_locais
      WHERE dono_usuario_id = ? AND servidor_url = ? AND id_prova_envelope = ?`,
    [exam.dono_usuario_id, exam.servidor_url, String(exam.id_prova_envelope)],
  );
  const row = rows[0];
  if (!row) return null;
  return {
    nota_c1: Number(row.nota_c1),
    nota_c2: Number(row.nota_c2),
    diferenca: Number(row.diferenca),
    limiar: numberOrNull(row.limiar),
    status: String(row.status ?? ""),
  };
}

export interface LatestEvaluation {
  id: string;
  disciplinaId: string;
  disciplinaNome: string;
  numEnvelope: number | null;
  numPosicao: number | null;
  numAvaliador: number | null;
  somaDasNotas: number;
  idJustificativaZero: string | null;
  criadoEm: string;
  status: string;
}

interface LatestRow {
  id: string;
  disciplina_id: string;
  num_envelope: number | null;
  num_posicao: number | null;
  num_avaliador: number | null;
  soma_das_notas: number;
  id_justificativa_zero: string | null;
  criado_em: string;
  status: string | null;
}

const SUBJECT_FALLBACK = "Disciplina";

/** The user's `count` newest evaluations (all days, all servers), named by their discipline. */
export async function readLatestEvaluations(
  db: DatabaseHandle,
  usuarioId: string,
  count = 5,
): Promise<LatestEvaluation[]> {
  const rows = await db.select<LatestRow>(
    `SELECT id, disciplina_id, num_envelope, num_posicao, num_avaliador, soma_das_notas,
            id_justificativa_zero, criado_em, status
       FROM avaliacoes_locais WHERE corretor_id = ?
      ORDER BY criado_em DESC LIMIT ?`,
    [usuarioId, Math.max(1, Math.floor(count))],
  );
  let nomes = new Map<string, string>();
  try {
    const disciplinas = await db.select<{ id: string; nome: string }>("SELECT id, nome FROM disciplinas");
    nomes = new Map(disciplinas.map((d) => [d.id, d.nome]));
  } catch {
    // the rows are listed under the fallback name
  }
  const intOrNull = (v: unknown) => (v === null || v === undefined || v === "" ? null : Number(v));
  return rows.map((r) => ({
    id: r.id,
    disciplinaId: r.disciplina_id,
    disciplinaNome: nomes.get(r.disciplina_id) || SUBJECT_FALLBACK,
    numEnvelope: intOrNull(r.num_envelope),
    numPosicao: intOrNull(r.num_posicao),
    numAvaliador: intOrNull(r.num_avaliador),
    somaDasNotas: Number(r.soma_das_notas),
    idJustificativaZero: r.id_justificativa_zero ?? null,
    criadoEm: r.criado_em,
    status: r.status ?? "PENDENTE",
  }));
}

export interface LatestEvaluationsState {
  provas: LatestEvaluation[];
  carregando: boolean;
  erro: string | null;
  recarregar: () => void;
}

/** The user's latest evaluations, read again on each of their saves; a read overtaken by a newer one is dropped. */
export function useLatestEvaluations(usuarioId: string | null | undefined, count = 5): LatestEvaluationsState {
  const { db, isReady } = useDatabase();
  const [provas, setProvas] = useState<LatestEvaluation[]>([]);
  const [carregando, setCarregando] = useState(false);
  const [erro, setErro] = useState<string | null>(null);
  const latest = useRef(0);
  const alive = useRef(true);

  const recarregar = useCallback(() => {
    const mine = ++latest.current;
    if (!usuarioId) {
      setProvas([]);
      setCarregando(false);
      return;
    }
    if (!db || !isReady) return;
    setCarregando(true);
    readLatestEvaluations(db, usuarioId, count).then(
      (list) => {
        if (!alive.current || mine !== latest.current) return;
        setProvas(list);
        setErro(null);
        setCarregando(false);
      },
      (error) => {
        if (!alive.current || mine !== latest.current) return;
        console.error("Falha ao buscar últimas provas corrigidas:", error);
        setErro(messageOf(error));
        setCarregando(false);
      },
    );
  }, [db, isReady, usuarioId, count]);

  useEffect(() => {
    alive.current = true;
    queueMicrotask(() => {
      if (alive.current) recarregar();
    });
    const stop = onEvaluationSaved((row) => {
      if (usuarioId && row.corretor_id === usuarioId) recarregar();
    });
    const reads = latest;
    return () => {
      alive.current = false;
      reads.current++;
      stop();
    };
  }, [recarregar, usuarioId]);

  return { provas, carregando, erro, recarregar };
}
