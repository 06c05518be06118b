// The two charts of the supervision panel, drawn as plain SVG: the indicator
// bars of "estatisticas" on a linear scale from 0, and the production ring.
import type { ReportPage } from "../../services/supervision";

const BAR_COLOURS = ["#0284c7", "#059669", "#65a30d", "#ea580c", "#7c3aed"]; // sky, emerald, lime, orange, violet
const number = new Intl.NumberFormat("pt-BR", { maximumFractionDigits: 8 });
const share = new Intl.NumberFormat("pt-BR", { style: "percent", maximumFractionDigits: 2 });

export interface Indicator {
  nome: string;
  quantidade: number;
}

/** The rows with a text `indicador` and a finite `quantidade` of at least 0. */
export function chartIndicators(dados: ReportPage): Indicator[] {
  const out: Indicator[] = [];
  for (const linha of dados.linhas) {
    const { indicador, quantidade } = linha;
    if (
      typeof indicador === "string" &&
      typeof quantidade === "number" &&
      Number.isFinite(quantidade) &&
      quantidade >= 0
    ) {
      out.push({ nome: indicador, quantidade });
    }
  }
  return out;
}

/** Top of the scale: max(10, the largest quantity rounded up to a multiple of 10). */
export function chartTop(quantities: number[]): number {
  const largest = quantities.reduce((a, b) => Math.max(a, b), 0);
  return Math.max(10, Math.ceil(largest / 10) * 10);
}

export function GraficoIndicadores({ dados, recorte }: { dados: ReportPage; recorte: string }) {
  const indicators = chartIndicators(dados);
  if (indicators.length === 0) return null;
  const top = chartTop(indicators.map((i) => i.quantidade));
  const barWidth = 56;
  // Each bar owns a column wide enough for a label of two or three short
  // words; the names are laid out as page text under the plot, so a long
  // one wraps inside its own column and never runs into its neighbour's.
  const gap = 56;
  const left = 44;
  const plotTop = 24;
  const plotHeight = 160;
  const width = left + indicators.length * (barWidth + gap) + gap;
  const height = plotTop + plotHeight + 8;
  const y = (v: number) => plotTop + plotHeight - (v / top) * plotHeight;
  const ticks = [0, top / 2, top];
  const columnLeft = (i: number) => left + gap / 2 + i * (barWidth + gap) + 4;
  return (
    <figure aria-label="Quantidades por indicador" data-testid="grafico-indicadores" className="my-3">
      <figcaption className="text-sm font-semibold">{recorte} · escala linear</figcaption>
      <p className="text-xs text-brand-muted">Escala linear: 0 a {number.format(top)} no recorte selecionado.</p>
      <div
        tabIndex={0}
        role="region"
        aria-label={`Gráfico ${recorte} · área rolável`}
        className="mt-2 overflow-x-auto rounded border border-brand-border bg-white focus:outline focus:outline-2 focus:outline-brand-primary"
      >
        <div style={{ width }} className="pb-2">
          <svg
            width={width}
            height={height}
            role="img"
            aria-label={indicators.map((i) => `${i.nome}: ${number.format(i.quantidade)}`).join("; ")}
            className="block"
          >
            {ticks.map((t) => (
              <g key={t}>
                <line x1={left - 4} x2={width - gap / 2} y1={y(t)} y2={y(t)} stroke="#d4d4d8" />
                <text x={left - 8} y={y(t) + 4} textAnchor="end" fontSize="11" fill="#3f3f46">
                  {number.format(t)}
                </text>
              </g>
            ))}
            {indicators.map((ind, i) => {
              const x = left + gap + i * (barWidth + gap);
              const h = (ind.quantidade / top) * plotHeight;
              return (
                <g key={`${ind.nome}-${i}`} data-indicador={ind.nome}>
                  <rect
                    x={x}
                    y={plotTop + plotHeight - h}
                    width={barWidth}
                    height={h}
                    fill={BAR_COLOURS[i % BAR_COLOURS.length]}
                  />
                  <text
                    x={x + barWidth / 2}
                    y={plotTop + plotHeight - h - 6}
                    textAnchor="middle"
                    fontSize="12"
                    fill="#18181b"
                  >
                    {number.format(ind.quantidade)}
                  </text>
                </g>
              );
            })}
          </svg>
          <div aria-hidden="true" className="relative flex" style={{ paddingLeft: columnLeft(0) }}>
            {indicators.map((ind, i) => (
              <span
                key={`${ind.nome}-${i}`}
                data-rotulo-indicador={ind.nome}
                style={{ width: barWidth + gap - 8, marginRight: i === indicators.length - 1 ? 0 : 8 }}
                className="shrink-0 break-words text-center text-[11px] leading-tight text-zinc-900"
              >
                {ind.nome}
              </span>
            ))}
          </div>
        </div>
      </div>
    </figure>
  );
}

export function GraficoProducao({ feitas, faltantes }: { feitas: number; faltantes: number }) {
  const total = feitas + faltantes;
  const ratio = total === 0 ? 0 : feitas / total;
  const percentText = share.format(ratio);
  const r = 36;
  const circumference = 2 * Math.PI * r;
  return (
    <figure
      aria-label="Correções feitas e faltantes"
      data-testid="grafico-producao"
      className="flex items-center gap-3"
    >
      <svg width="96" height="96" viewBox="0 0 96 96" role="img" aria-label={`${percentText} concluídas`}>
        <circle cx="48" cy="48" r={r} fill="none" stroke="#e4e4e7" strokeWidth="12" />
        <circle
          cx="48"
          cy="48"
          r={r}
          fill="none"
          stroke="#059669"
          strokeWidth="12"
          strokeDasharray={`${ratio * circumference} ${circumference}`}
          transform="rotate(-90 48 48)"
        />
        <text x="48" y="52" textAnchor="middle" fontSize="13" fontWeight="bold" fill="#18181b">
          {percentText}
        </text>
      </svg>
      <figcaption className="text-sm">
        <span className="sr-only">Andamento das correções. </span>
        {total === 0 ? (
          "Sem programação neste recorte"
        ) : (
          <>
            <span className="block">
              {feitas} feitas · {faltantes} faltantes
            </span>
            <span className="block text-xs text-brand-muted">Proporção concluída da programação</span>
          </>
        )}
      </figcaption>
    </figure>
  );
}
