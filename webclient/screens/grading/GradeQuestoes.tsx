// The grade grid: one row per question, one button per allowed value, keyboard
// entry (a digit chooses the value at that position of the scale, arrows move
// along it, Enter confirms), the running total and the submit button. The
// grid only reads the grade map and reports changes; a disabled grid sets
// nothing and swallows every key of its rows.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import {
  buildGradeScale,
  checkGradeCompleteness,
  digitOfKey,
  formatGrade,
  gradeClass,
  gradeTotal,
  PALETTES,
  progressColour,
  type GradeMap,
} from "../../services/grading/GradingScale";
import { AlertaQuestao, questionAlert } from "./AlertaQuestao";
import { playConfirmationBeep, playErrorBeep } from "./tones";

/** A question as the grid shows it. */
export interface GridQuestion {
  id?: string;
  numero_questao: number;
  nota_maxima: number | null | undefined;
  fracao_minima: number | null | undefined;
  id_tipo_alerta?: unknown;
  alerta_titulo?: unknown;
  alerta_msg?: unknown;
}

export interface GradingSubmission {
  notas: Record<number, number>;
  somaDasNotas: number;
}

export interface GradeQuestoesProps {
  questoes: readonly GridQuestion[];
  notas: GradeMap;
  onChange: (numero: number, valor: number) => void;
  onSubmeter: (submissao: GradingSubmission) => void;
  beepHabilitado?: boolean;
  onZerarTodas?: () => void;
  onCancelar?: () => void;
  questoesDestacadas?: readonly number[];
  cabecalho?: ReactNode;
  cabecalhoAcoes?: ReactNode;
  desabilitada?: boolean;
}

const PENDING_BORDER = "#F59E0B";
const HIGHLIGHT = "#7C3AED";

export const SUMMARY_COMPLETE = "Todas as questões preenchidas. Pressione Enter ou use o botão para confirmar.";
export const SUMMARY_EMPTY = "Não há questões para confirmar.";

/** The summary under the grid. */
export function pendingSummary(
  total: number,
  completeness: { completo: boolean; pendentes: number[]; invalidas: { numero: number }[] },
): string {
  if (total === 0) return SUMMARY_EMPTY;
  if (completeness.completo) return SUMMARY_COMPLETE;
  const parts: string[] = [];
  const p = completeness.pendentes.length;
  if (p > 0) parts.push(`${p} ${p === 1 ? "questão pendente" : "questões pendentes"}`);
  const c = completeness.invalidas.filter((i) => !completeness.pendentes.includes(i.numero)).length;
  if (c > 0) parts.push(`${c} ${c === 1 ? "questão com configuração inválida" : "questões com configuração inválida"}`);
  return parts.join(" · ");
}

const gradeOf = (notas: GradeMap, n: number): number | undefined => {
  const v = notas[n];
  return typeof v === "number" ? v : undefined;
};

function isKeypadNonDigit(e: KeyboardEvent): boolean {
  return (e.code ?? "").startsWith("Numpad") && !/^[0-9]$/.test(e.key) && e.key !== "Enter";
}

export function GradeQuestoes({
  questoes,
  notas,
  onChange,
  onSubmeter,
  beepHabilitado = false,
  onZerarTodas,
  onCancelar,
  questoesDestacadas,
  cabecalho,
  cabecalhoAcoes,
  desabilitada = false,
}: GradeQuestoesProps) {
  const rows = useMemo(
    () =>
      [...questoes]
        .sort((a, b) => a.numero_questao - b.numero_questao)
        .map((q) => ({ q, scale: buildGradeScale(q.nota_maxima, q.fracao_minima) })),
    [questoes],
  );
  const completeness = useMemo(() => checkGradeCompleteness(questoes, notas), [questoes, notas]);
  const total = useMemo(() => gradeTotal(questoes, notas), [questoes, notas]);
  const maximum = useMemo(
    () =>
      questoes.reduce(
        (sum, q) => sum + (typeof q.nota_maxima === "number" && Number.isFinite(q.nota_maxima) ? q.nota_maxima : 0),
        0,
      ),
    [questoes],
  );
  const [marked, setMarked] = useState(false);
  const buttons = useRef(new Map<number, (HTMLButtonElement | null)[]>());

  // A new question list clears the refused-submit marks.
  useEffect(() => setMarked(false), [questoes]);

  const tone = (ok: boolean) => {
    if (!beepHabilitado) return;
    if (ok) playConfirmationBeep();
    else playErrorBeep();
  };

  const valuesOf = (n: number): number[] => {
    const row = rows.find((r) => r.q.numero_questao === n);
    return row && row.scale.ok ? row.scale.valores : [];
  };

  const focusRow = (n: number) => {
    const values = valuesOf(n);
    const current = gradeOf(notas, n);
    const index = current === undefined ? -1 : values.indexOf(current);
    buttons.current.get(n)?.[index >= 0 ? index : 0]?.focus();
  };

  const setValue = (n: number, value: number) => {
    if (desabilitada) return;
    tone(true);
    onChange(n, value);
  };

  const submit = () => {
    if (desabilitada) return;
    if (completeness.completo) {
      setMarked(false);
      const ordered: Record<number, number> = {};
      for (const { q } of rows) ordered[q.numero_questao] = gradeOf(notas, q.numero_questao) as number;
      onSubmeter({ notas: ordered, somaDasNotas: total });
      return;
    }
    setMarked(true);
    tone(false);
    const first = completeness.pendentes[0];
    if (first !== undefined) focusRow(first);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>, n: number, position: number) => {
    if (desabilitada) {
      e.preventDefault();
      return;
    }
    if (isKeypadNonDigit(e)) {
      e.preventDefault();
      return;
    }
    const values = valuesOf(n);
    const digit = digitOfKey(e);
    if (digit !== undefined) {
      e.preventDefault();
      if (digit >= values.length) {
        if (!e.repeat) tone(false);
        return;
      }
      if (e.repeat) return;
      setValue(n, values[digit]);
      const next = rows.slice(rows.findIndex((r) => r.q.numero_questao === n) + 1).find((r) => r.scale.ok);
      if (next) focusRow(next.q.numero_questao);
      else buttons.current.get(n)?.[digit]?.focus();
      return;
    }
    const last = values.length - 1;
    let target: number | undefined;
    if (e.key === "ArrowRight" || e.key === "ArrowDown") target = position + 1;
    else if (e.key === "ArrowLeft" || e.key === "ArrowUp") target = position - 1;
    if (target !== undefined) {
      e.preventDefault();
      if (target < 0 || target > last) {
        tone(false);
        return;
      }
    } else if (e.key === "Home" || e.key === "End") {
      e.preventDefault();
      target = e.key === "Home" ? 0 : last;
    }
    if (target !== undefined) {
      setValue(n, values[target]);
      buttons.current.get(n)?.[target]?.focus();
      return;
    }
    if (e.key === "Enter" && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      if (!e.repeat) submit();
    }
  };

  const highlighted = new Set(questoesDestacadas ?? []);

  return (
    <div data-testid="grade-questoes" className="flex flex-col gap-3">
      <div data-testid="cabecalho-grade" className="flex flex-wrap items-center gap-3 border-b border-slate-200 pb-2">
        <svg aria-hidden="true" viewBox="0 0 24 24" className="h-5 w-5 text-slate-500" fill="currentColor">
          <path d="M4 4h16v2H4V4Zm0 5h16v2H4V9Zm0 5h10v2H4v-2Zm0 5h10v2H4v-2Z" />
        </svg>
        <div className="font-semibold text-slate-800">{cabecalho ?? "Grade de Questões"}</div>
        {cabecalhoAcoes}
        <div className="ml-auto flex items-center gap-2">
          {onCancelar && (
            <button
              type="button"
              data-testid="cancelar-correcao"
              onClick={onCancelar}
              className="rounded border border-slate-300 px-3 py-1 text-sm text-slate-700 hover:bg-slate-100 focus-visible:outline focus-visible:outline-2 focus-visible:outline-blue-600"
            >
              Cancelar correção
            </button>
          )}
          {onZerarTodas && questoes.length > 0 && (
            <button
              type="button"
              data-testid="botao-nota-zero"
              title="Atribuir nota 0 a todas as questões"
              onClick={onZerarTodas}
              disabled={desabilitada}
              className="rounded border border-red-300 px-3 py-1 text-sm text-red-700 hover:bg-red-50 disabled:opacity-50 focus-visible:outline focus-visible:outline-2 focus-visible:outline-blue-600"
            >
              Nota Zero
            </button>
          )}
          <span className="text-sm text-slate-600">Total da prova</span>
          <span className="text-lg font-bold text-slate-900">
            <span data-testid="soma-das-notas" aria-live="polite">
              {formatGrade(total)}
            </span>
            {maximum > 0 && <span className="text-slate-500"> / {formatGrade(maximum)}</span>}
          </span>
        </div>
      </div>

      {rows.length === 0 ? (
        <p data-testid="grade-vazia" className="text-slate-600">
          Nenhuma questão configurada
        </p>
      ) : (
        <div className="flex flex-col gap-2">
          {rows.map(({ q, scale }) => {
            const n = q.numero_questao;
            const alertId = questionAlert({ ...q, numero: n }) ? `alerta-questao-elemento-${n}` : undefined;
            const alert = (
              <AlertaQuestao
                numero={n}
                id_tipo_alerta={q.id_tipo_alerta}
                alerta_titulo={q.alerta_titulo}
                alerta_msg={q.alerta_msg}
                elementoId={alertId}
              />
            );
            if (!scale.ok) {
              return (
                <div key={n} className="flex flex-col gap-1">
                  {alert}
                  <div
                    role="alert"
                    data-testid={`linha-questao-${n}`}
                    data-estado="invalida"
                    aria-describedby={alertId}
                    className="rounded border border-red-300 bg-red-50 px-3 py-2 text-sm text-red-800"
                  >
                    <strong>Questão {n}:</strong> {scale.erro}
                  </div>
                </div>
              );
            }
            const values = scale.valores;
            const current = gradeOf(notas, n);
            const index = current === undefined ? -1 : values.indexOf(current);
            const state = index < 0 ? "pendente" : gradeClass(current, values);
            const palette = PALETTES[progressColour(index, values.length)];
            const isMarked = marked && completeness.pendentes.includes(n);
            const isHighlighted = highlighted.has(n);
            const tabStop = index >= 0 ? index : 0;
            return (
              <div key={n} className="flex flex-col gap-1">
                {alert}
                <div
                  role="radiogroup"
                  aria-label={`Questão ${n}`}
                  aria-invalid={isMarked || undefined}
                  aria-describedby={alertId}
                  data-testid={`linha-questao-${n}`}
                  data-estado={state}
                  data-pendente={isMarked ? "true" : undefined}
                  data-destacada={isHighlighted ? "true" : undefined}
                  className="flex items-center gap-3 rounded px-3 py-2"
                  style={{
                    background: palette.fundoLinha,
                    border: isMarked ? `2px solid ${PENDING_BORDER}` : `1px solid ${palette.bordaLinha}`,
                    boxShadow: isHighlighted ? `inset 5px 0 0 ${HIGHLIGHT}` : undefined,
                  }}
                >
                  <div className="flex w-24 shrink-0 flex-col">
                    <span className="font-semibold text-slate-800">Questão {n}</span>
                    {isHighlighted && (
                      <span className="text-xs font-bold" style={{ color: HIGHLIGHT }}>
                        C1 ≠ C2
                      </span>
                    )}
                  </div>
                  <div className="flex flex-1 flex-wrap gap-1">
                    {values.map((value, i) => {
                      const selected = i === index;
                      const own = PALETTES[progressColour(i, values.length)];
                      return (
                        <button
                          key={value}
                          type="button"
                          role="radio"
                          aria-checked={selected}
                          aria-label={`Questão ${n}: nota ${formatGrade(value)}`}
                          tabIndex={i === tabStop ? 0 : -1}
                          disabled={desabilitada}
                          ref={(el) => {
                            const list = buttons.current.get(n) ?? [];
                            list[i] = el;
                            buttons.current.set(n, list);
                          }}
                          onClick={() => setValue(n, value)}
                          onKeyDown={(e) => onKeyDown(e, n, i)}
                          className="min-w-[3rem] rounded border px-2 py-1 text-sm font-semibold focus-visible:outline focus-visible:outline-[3px] focus-visible:outline-offset-2 focus-visible:outline-blue-700 disabled:cursor-not-allowed"
                          style={
                            selected
                              ? { background: own.fundoBotao, borderColor: own.bordaBotao, color: own.textoBotao }
                              : { background: "#FFFFFF", borderColor: "#CBD5E1", color: "#0F172A" }
                          }
                        >
                          {formatGrade(value)}
                        </button>
                      );
                    })}
                  </div>
                  {isMarked && (
                    <span
                      data-testid={`alerta-pendente-${n}`}
                      className="ml-auto flex items-center gap-1 text-sm font-semibold"
                      style={{ color: "#B45309" }}
                    >
                      <svg aria-hidden="true" viewBox="0 0 24 24" className="h-4 w-4" fill="currentColor">
                        <path d="M12 2 1 21h22L12 2Zm1 15h-2v-2h2v2Zm0-4h-2V9h2v4Z" />
                      </svg>
                      Pendente
                    </span>
                  )}
                </div>
              </div>
            );
          })}
        </div>
      )}

      <div className="flex items-center gap-3 border-t border-slate-200 pt-2">
        <p
          data-testid="resumo-pendencias"
          className={`flex-1 text-sm ${completeness.completo && !desabilitada ? "font-semibold text-green-700" : "text-slate-600"}`}
        >
          {completeness.completo && !desabilitada && <span aria-hidden="true">✓ </span>}
          {pendingSummary(rows.length, completeness)}
        </p>
        <button
          type="button"
          data-testid="botao-confirmar"
          disabled={!completeness.completo || desabilitada}
          onClick={submit}
          className="rounded bg-[#003366] px-4 py-2 font-semibold text-white disabled:opacity-50 focus-visible:outline focus-visible:outline-[3px] focus-visible:outline-offset-2 focus-visible:outline-blue-700"
        >
          Confirmar/Avançar
        </button>
      </div>
    </div>
  );
}
