// Which grading screen a grader sees: in person or online. The resolver over
// the cached exams answers {modo "unica", visao} when the cached exams are of
// one kind, else {modo "manual"}; the manual view follows the stored choice
// "mirtandex.visao-correcao" ("online", else in person), which is only read.
import { useEffect, useRef, useState } from "react";
import type { DatabaseHandle } from "../../database";
import { onExamsUpdated } from "../exams/ExamCache";

export type GradingScreen = "presencial" | "online";
export type GradingView = { modo: "unica"; visao: GradingScreen } | { modo: "manual" };

export const VIEW_STORAGE_KEY = "mirtandex.visao-correcao";

export type GradingViewResolver = (db: DatabaseHandle, usuarioId: string) => Promise<GradingView>;
export type ExamsListener = (listener: () => void) => () => void;

// Without a cache of exams to look at, the choice is the manual one.
let resolver: GradingViewResolver = () => Promise.resolve({ modo: "manual" });
let examsChanged: ExamsListener = onExamsUpdated;

/** The exam cache registers how the view is resolved and how its changes are announced. */
export function registerGradingViewResolver(next: GradingViewResolver, onExamsChanged?: ExamsListener): void {
  resolver = next;
  if (onExamsChanged) examsChanged = onExamsChanged;
}

/** The stored manual choice: "online" only when the key holds exactly that. */
export function storedManualView(): GradingScreen {
  try {
    return globalThis.localStorage?.getItem(VIEW_STORAGE_KEY) === "online" ? "online" : "presencial";
  } catch {
    return "presencial";
  }
}

export function screenOf(view: GradingView): GradingScreen {
  return view.modo === "unica" ? view.visao : storedManualView();
}

function sameView(a: GradingView | null, b: GradingView): boolean {
  if (!a || a.modo !== b.modo) return false;
  return a.modo === "manual" || (b.modo === "unica" && a.visao === b.visao);
}

/**
 * The grading view, null while being resolved. Resolved again when the
 * database, the user or the session changes and whenever the cached exams
 * change; a result that arrives after its context changed is dropped.
 */
export function useGradingView(
  db: DatabaseHandle | null,
  usuarioId: string | null | undefined,
  sessaoId: string | null | undefined,
): GradingView | null {
  const [view, setView] = useState<GradingView | null>(null);
  const context = useRef(0);

  useEffect(() => {
    context.current += 1;
    const mine = context.current;
    setView(null);
    if (!db || !usuarioId) return;
    const run = () => {
      resolver(db, usuarioId).then(
        (next) => {
          if (context.current !== mine) return;
          setView((current) => (sameView(current, next) ? current : next));
        },
        (failure: unknown) => {
          console.error("Falha ao resolver a modalidade de correção:", failure);
          if (context.current !== mine) return;
          setView((current) => current ?? { modo: "manual" });
        },
      );
    };
    run();
    const stop = examsChanged(run);
    return () => {
      stop();
    };
  }, [db, usuarioId, sessaoId]);

  return view;
}
