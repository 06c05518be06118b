// The in-person screen's side panel: the daily quota as a card and the
// grader's latest evaluations, read again after each of their saves.
import { useLatestEvaluations, type LatestEvaluation } from "../../services/grading/benchContext";
import { pad, timeOf } from "../../services/grading/records";
import { useDailyQuota } from "./BarraCota";

export interface PainelLateralMetricasProps {
  usuarioId: string | null | undefined;
  exibirBarraCota?: boolean;
  exibirUltimasProvas?: boolean;
}

/** The card's percentage: rounded, at most 100, 0 without a target. */
export function sidePercentage(corrigidas: number, meta: number): number {
  if (!(meta > 0)) return 0;
  return Math.min(100, Math.round((corrigidas / meta) * 100));
}

function hourMinute(criadoEm: string): string {
  const t = timeOf(criadoEm);
  if (!Number.isFinite(t)) return "—";
  const d = new Date(t);
  return `${pad(d.getHours(), 2)}:${pad(d.getMinutes(), 2)}`;
}

/** One decimal with a decimal comma. */
const oneDecimal = (v: number) => (Number.isFinite(v) ? v.toFixed(1).replace(".", ",") : "—");

function CardCota({ usuarioId }: { usuarioId: string | null | undefined }) {
  const { corrigidas, meta } = useDailyQuota(usuarioId);
  const c = corrigidas ?? 0;
  const m = meta ?? 0;
  const p = sidePercentage(c, m);
  const atingida = m > 0 && c >= m;
  const faltam = m - c;
  return (
    <section
      data-testid="card-metricas-cota"
      aria-label="Cota Diária"
      className="flex flex-col gap-2 rounded-lg border border-slate-200 bg-white p-3"
    >
      <h3 className="font-semibold text-slate-800">Cota Diária</h3>
      <div className="flex items-baseline justify-between">
        <span data-testid="cota-percentual" className="text-2xl font-bold text-slate-900">
          {p}%
        </span>
        <span data-testid="cota-valores" className="text-sm text-slate-700">
          {corrigidas ?? "—"} / {meta ?? "—"}
        </span>
      </div>
      <p className={`text-sm ${atingida ? "font-semibold text-emerald-700" : "text-slate-700"}`}>
        {atingida ? (
          <>
            <span aria-hidden="true">✓ </span>Meta atingida!
          </>
        ) : m > 0 ? (
          `Faltam ${faltam} ${faltam === 1 ? "prova" : "provas"}`
        ) : (
          "Sem distribuição"
        )}
      </p>
      <div
        role="progressbar"
        aria-label="Cota Diária"
        aria-valuemin={0}
        aria-valuemax={m}
        aria-valuenow={Math.min(c, m)}
        data-testid="cota-barra-progresso"
        className="h-2 w-full overflow-hidden rounded-full bg-slate-200"
      >
        <div className={`h-full ${atingida ? "bg-emerald-600" : "bg-brand-primary"}`} style={{ width: `${p}%` }} />
      </div>
    </section>
  );
}

function LinhaProva({ prova }: { prova: LatestEvaluation }) {
  const titulo =
    prova.numEnvelope !== null && prova.numPosicao !== null
      ? `Env ${pad(prova.numEnvelope, 4)} · Pos ${pad(prova.numPosicao, 2)}`
      : prova.disciplinaNome;
  const avaliador = prova.numAvaliador !== null ? `Avaliador ${prova.numAvaliador} · ` : "";
  return (
    <li className="flex items-center justify-between gap-2 border-b border-slate-100 py-1 last:border-b-0">
      <div className="flex flex-col">
        <span className="text-sm font-medium text-slate-800">{titulo}</span>
        <span className="text-xs text-slate-600">
          {avaliador}
          {hourMinute(prova.criadoEm)}
        </span>
      </div>
      <div className="flex items-center gap-1">
        <span className="font-mono text-sm text-slate-900">{oneDecimal(prova.somaDasNotas)}</span>
        {prova.idJustificativaZero !== null && (
          <span title="Nota zero justificada" className="rounded bg-red-100 px-1 text-xs font-semibold text-red-800">
            Zero
          </span>
        )}
      </div>
    </li>
  );
}

function CardUltimas({ usuarioId }: { usuarioId: string | null | undefined }) {
  const { provas, carregando } = useLatestEvaluations(usuarioId, 5);
  return (
    <section
      data-testid="card-ultimas-provas"
      aria-label="Últimas Corrigidas"
      className="flex flex-col gap-2 rounded-lg border border-slate-200 bg-white p-3"
    >
      <h3 className="flex items-center justify-between font-semibold text-slate-800">
        Últimas Corrigidas
        <span className="rounded-full bg-slate-100 px-2 text-xs text-slate-700">{provas.length}</span>
      </h3>
      {carregando && provas.length === 0 ? (
        <p role="status" className="text-sm text-slate-600">
          Carregando histórico...
        </p>
      ) : provas.length === 0 ? (
        <div className="text-sm text-slate-600">
          <p>Nenhuma prova corrigida hoje</p>
          <p className="text-xs">As notas gravadas aparecerão aqui.</p>
        </div>
      ) : (
        <ul data-testid="lista-ultimas-provas">
          {provas.map((p) => (
            <LinhaProva key={p.id} prova={p} />
          ))}
        </ul>
      )}
    </section>
  );
}

export function PainelLateralMetricas({
  usuarioId,
  exibirBarraCota = false,
  exibirUltimasProvas = false,
}: PainelLateralMetricasProps) {
  if (!exibirBarraCota && !exibirUltimasProvas) return null;
  return (
    <aside
      aria-label="Painel de acompanhamento e métricas"
      data-testid="painel-lateral-metricas"
      className="flex flex-col gap-3"
    >
      {exibirBarraCota && <CardCota usuarioId={usuarioId} />}
      {exibirUltimasProvas && <CardUltimas usuarioId={usuarioId} />}
    </aside>
  );
}
