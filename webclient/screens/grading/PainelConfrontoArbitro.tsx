// The arbiter's view of the first and second correction: their totals, the
// difference against the discipline's threshold and the questions where they
// part ways. The grades stay hidden until the arbiter asks for them, so the
// arbitration can start on its own; the host keeps that choice.
import { detectDiscrepancy, differingQuestions, type ArbitrationContext } from "../../services/exams/ExamCache";
import type { LocalDiscrepancy } from "../../services/grading/benchContext";
import { formatGrade } from "../../services/grading/GradingScale";

export interface PainelConfrontoArbitroProps {
  contexto: ArbitrationContext | null;
  discrepancia: LocalDiscrepancy | null;
  notasVisiveis?: boolean;
  onAlternar?: () => void;
}

export const CONFRONTATION_UNAVAILABLE =
  "Confronto indisponível: a central não enviou as notas da 1ª e da 2ª correção. A prova pode ser corrigida normalmente.";
export const CONFRONTATION_HIDDEN =
  "As notas da 1ª e da 2ª correção estão ocultas. Corrija de forma independente e consulte-as só se precisar.";

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** The summary line of the two totals against the threshold. */
export function discrepancySummary(diferenca: number, limiar: number | null): string {
  const d = formatGrade(diferenca);
  if (limiar === null) return `Diferença de ${d} entre os totais; a disciplina não informou o limiar de discrepância.`;
  const side = diferenca > limiar ? "acima" : "dentro";
  return `Diferença de ${d} entre os totais, ${side} do limiar de ${formatGrade(limiar)} da disciplina.`;
}

/** The line naming the questions graded 0 by one correction and 2,0 by the other. */
export function oppositeExtremesText(questoes: readonly number[]): string {
  const which = questoes.length === 1 ? "na questão" : "nas questões";
  return `Notas extremas opostas (0 × 2,0) ${which} ${questoes.join(", ")}: discrepância por questão.`;
}

export function PainelConfrontoArbitro({
  contexto,
  discrepancia,
  notasVisiveis = true,
  onAlternar,
}: PainelConfrontoArbitroProps) {
  if (!contexto) {
    return (
      <p
        role="status"
        data-testid="confronto-indisponivel"
        className="rounded border border-amber-300 bg-amber-50 px-3 py-2 text-sm text-amber-900"
      >
        {CONFRONTATION_UNAVAILABLE}
      </p>
    );
  }
  const c1 = contexto.c1 ?? {};
  const c2 = contexto.c2 ?? {};
  const limiar = finite(contexto.limiar) ? contexto.limiar : null;
  const { diferenca, extremosOpostos } = detectDiscrepancy({ ...contexto, limiar });
  const acima = limiar !== null && diferenca > limiar;
  const divergentes = new Set(differingQuestions(c1, c2));
  const numeros = [...new Set([...Object.keys(c1), ...Object.keys(c2)].map(Number))]
    .filter(Number.isFinite)
    .sort((a, b) => a - b);
  const cell = (v: unknown) => (finite(v) ? formatGrade(v) : "—");

  return (
    <section
      data-testid="painel-confronto-arbitro"
      aria-label="Confronto Corretor 1 × Corretor 2"
      className="flex flex-col gap-2 rounded-lg border border-violet-300 bg-white p-3"
    >
      <div className="flex flex-wrap items-center gap-3">
        <h3 className="font-semibold text-slate-800">Confronto Corretor 1 × Corretor 2</h3>
        {discrepancia && (
          <span
            data-testid="status-discrepancia"
            className={`rounded-full px-2 py-0.5 text-xs font-semibold ${
              discrepancia.status === "RESOLVIDA" ? "bg-emerald-100 text-emerald-800" : "bg-red-100 text-red-800"
            }`}
          >
            Discrepância {discrepancia.status === "RESOLVIDA" ? "resolvida" : "pendente"}
          </span>
        )}
        {onAlternar && (
          <button
            type="button"
            data-testid="botao-alternar-confronto"
            aria-expanded={notasVisiveis}
            onClick={onAlternar}
            className="acao ml-auto"
          >
            {notasVisiveis ? "Ocultar notas" : "Ver notas da 1ª e da 2ª correção"}
          </button>
        )}
      </div>
      {!notasVisiveis ? (
        <p data-testid="confronto-oculto" className="text-sm text-slate-700">
          {CONFRONTATION_HIDDEN}
        </p>
      ) : (
        <>
          <p data-testid="resumo-discrepancia" className="text-sm text-slate-800">
            {discrepancySummary(diferenca, limiar)}
          </p>
          {extremosOpostos.length > 0 && (
            <p data-testid="extremos-opostos" className="text-sm font-semibold text-red-800">
              {oppositeExtremesText(extremosOpostos)}
            </p>
          )}
          <table data-testid="tabela-confronto" className="w-full border-collapse text-sm">
            <thead>
              <tr className="border-b border-slate-300 text-left text-slate-600">
                <th className="px-2 py-1 font-semibold">Questão</th>
                <th className="px-2 py-1 font-semibold">Corretor 1</th>
                <th className="px-2 py-1 font-semibold">Corretor 2</th>
                <th className="px-2 py-1 font-semibold">Diferença</th>
              </tr>
            </thead>
            <tbody>
              {numeros.map((n) => {
                const a = c1[n];
                const b = c2[n];
                const marked = divergentes.has(n);
                return (
                  <tr
                    key={n}
                    data-testid={`confronto-questao-${n}`}
                    data-divergente={marked ? "true" : "false"}
                    className="border-b border-slate-100"
                    style={
                      marked ? { color: "#7C3AED", fontWeight: 700, boxShadow: "inset 4px 0 0 #7C3AED" } : undefined
                    }
                  >
                    <td className="px-2 py-1">{n}</td>
                    <td className="px-2 py-1">{cell(a)}</td>
                    <td className="px-2 py-1">{cell(b)}</td>
                    <td className="px-2 py-1">{finite(a) && finite(b) ? formatGrade(Math.abs(a - b)) : "—"}</td>
                  </tr>
                );
              })}
            </tbody>
            <tfoot>
              <tr data-testid="confronto-totais" className="font-semibold">
                <td className="px-2 py-1">Total</td>
                <td className="px-2 py-1">{cell(contexto.somaC1)}</td>
                <td className="px-2 py-1">{cell(contexto.somaC2)}</td>
                <td className="px-2 py-1" style={acima ? { color: "#B91C1C" } : undefined}>
                  {formatGrade(diferenca)}
                </td>
              </tr>
            </tfoot>
          </table>
        </>
      )}
    </section>
  );
}
