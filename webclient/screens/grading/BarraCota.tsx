// The daily quota: the hook that reads it for the signed-in grader (again on
// every save of theirs and on every special-attention change) and its bar.
import { useEffect, useState } from "react";
import { useDatabase } from "../../database/useDatabase";
import { dailyTarget, formatLocalDate, gradedToday, quotaProgress } from "../../services/grading/DailyQuota";
import { onEvaluationSaved } from "../../services/grading/EvaluationStore";
import { messageOf } from "../../services/grading/records";

export const SPECIAL_ATTENTION_EVENT = "mirtandex:atendimento-especial";

export interface QuotaState {
  corrigidas: number | null;
  meta: number | null;
  erro: string | null;
}

const UNKNOWN: QuotaState = { corrigidas: null, meta: null, erro: null };

/** Today's target and graded count of a grader; all null until read or without a database. */
export function useDailyQuota(usuarioId: string | null | undefined): QuotaState {
  const { db, isReady } = useDatabase();
  const [state, setState] = useState<QuotaState>(UNKNOWN);

  useEffect(() => {
    let alive = true;
    if (!db || !isReady || !usuarioId) {
      queueMicrotask(() => {
        if (alive) setState(UNKNOWN);
      });
      return () => {
        alive = false;
      };
    }
    // Each read carries a number; an answer overtaken by a newer read is dropped.
    let latest = 0;
    const read = () => {
      const mine = ++latest;
      const now = new Date();
      Promise.all([dailyTarget(db, usuarioId, formatLocalDate(now)), gradedToday(db, usuarioId, now)]).then(
        ([meta, corrigidas]) => {
          if (alive && mine === latest) setState({ corrigidas, meta, erro: null });
        },
        (error) => {
          if (!alive || mine !== latest) return;
          console.error("Falha ao ler a cota diária:", error);
          setState({ corrigidas: null, meta: null, erro: messageOf(error) });
        },
      );
    };
    read();
    window.addEventListener(SPECIAL_ATTENTION_EVENT, read);
    const stop = onEvaluationSaved((row) => {
      if (row.corretor_id === usuarioId) read();
    });
    return () => {
      alive = false;
      window.removeEventListener(SPECIAL_ATTENTION_EVENT, read);
      stop();
    };
  }, [db, isReady, usuarioId]);

  return state;
}

/** The text and fill of the bar for a quota state. */
export function quotaDisplay({ corrigidas, meta, erro }: QuotaState): { texto: string; percentual: number } {
  if (erro !== null || corrigidas === null || meta === null) return { texto: "Cota do dia: —", percentual: 0 };
  if (meta === 0) {
    return {
      texto: `Sem provas distribuídas para hoje · ${corrigidas} ${corrigidas === 1 ? "corrigida" : "corrigidas"}`,
      percentual: 0,
    };
  }
  return { texto: `Cota do dia: ${corrigidas} / ${meta}`, percentual: quotaProgress(corrigidas, meta).percentual };
}

export function BarraCota(props: QuotaState) {
  const { texto, percentual } = quotaDisplay(props);
  const known = props.erro === null && props.corrigidas !== null && props.meta !== null && props.meta > 0;
  return (
    <div data-testid="barra-cota" className="flex items-center gap-3">
      <div
        role="progressbar"
        aria-label="Cota do dia"
        aria-valuemin={known ? 0 : undefined}
        aria-valuemax={known ? (props.meta as number) : undefined}
        aria-valuenow={known ? Math.min(props.corrigidas as number, props.meta as number) : undefined}
        aria-valuetext={texto}
        className="h-2 w-40 overflow-hidden rounded-full bg-slate-200"
      >
        <div
          data-testid="barra-cota-preenchimento"
          className="h-full rounded-full bg-green-600"
          style={{ width: `${percentual}%` }}
        />
      </div>
      <span data-testid="barra-cota-texto" className="text-sm text-slate-700">
        {texto}
      </span>
    </div>
  );
}
