// One report page of the supervision panel: the request with its abort, the
// last page instead of one past the end, the error states (refusals go up,
// retryable failures keep the last data marked out of date), the automatic
// refresh of "geral" and "resumo" while the page is visible, and the heading,
// earlier pendencies and pagination around the report body.
import { useEffect, useRef, useState, type RefObject } from "react";
import {
  PainelPauseError,
  REPORT_TITLES,
  fetchRelatorio,
  isPainelRefusal,
  nextPainelAttempt,
  scheduleWhenVisible,
  type PainelConnection,
  type ReportKey,
  type ReportMode,
  type ReportPage,
  type Recorte,
} from "../../services/supervision";
import { useErrorNotice } from "../../services/notices";
import { cutLabel, formatDateText, formatLocalDateTime } from "./format";
import { CorpoRelatorio } from "./renderers";

export interface ReportQuery {
  avaliacaoId: number;
  disciplinaId?: number;
  modo: ReportMode;
  data?: string;
  pagina: number;
  filtro?: { envelope?: string; posicao?: string; avaliador?: string };
}

export interface RelatorioAcompanhamentoProps {
  conexao: PainelConnection;
  relatorio: ReportKey;
  consulta: ReportQuery;
  disciplina?: string;
  aoRecusar: (error: unknown) => void;
  aoPaginar: (pagina: number) => void;
  aoAbrir: (relatorio: ReportKey) => void;
  aoHistorico: (relatorio: ReportKey) => void;
  aoRenovarDatas: () => void;
  aoReceberHoje: (hoje: string) => void;
  titulo?: RefObject<HTMLHeadingElement | null>;
}

const AUTO_REPORTS: ReadonlySet<ReportKey> = new Set(["geral", "resumo"]);

function messageOf(error: unknown): string {
  return (error instanceof Error && error.message) || "Central indisponível.";
}

export function RelatorioAcompanhamento(props: RelatorioAcompanhamentoProps) {
  const { conexao, relatorio, consulta, disciplina } = props;
  const callbacks = useRef(props);
  callbacks.current = props;
  const [dados, setDados] = useState<ReportPage | null>(null);
  const [erro, setErro] = useState("");
  const [desatualizado, setDesatualizado] = useState(false);
  const [carregando, setCarregando] = useState(true);
  const [proxima, setProxima] = useState<number | null>(null);
  const [parado, setParado] = useState(false);
  const [pedido, setPedido] = useState(0);
  const falhas = useRef(0);
  const auto = AUTO_REPORTS.has(relatorio);
  const label = cutLabel(consulta.modo, consulta.data);
  useErrorNotice("painel", erro);

  useEffect(() => {
    const controller = new AbortController();
    let cancelSchedule: (() => void) | undefined;
    let live = true;
    setCarregando(true);
    const again = (deadline: () => number) => {
      cancelSchedule = scheduleWhenVisible(deadline, () => {
        if (live) setPedido((n) => n + 1);
      });
    };
    fetchRelatorio(
      conexao,
      relatorio,
      {
        avaliacaoId: consulta.avaliacaoId,
        pagina: consulta.pagina,
        modo: consulta.modo,
        data: consulta.modo === "historico" ? (consulta.data ?? null) : null,
        disciplinaId: consulta.disciplinaId,
        filtro: consulta.filtro,
      },
      controller.signal,
    ).then(
      (page) => {
        if (!live) return;
        if (page.totalPaginas !== undefined && page.totalPaginas < consulta.pagina) {
          callbacks.current.aoPaginar(page.totalPaginas);
          return;
        }
        falhas.current = 0;
        setDados(page);
        setErro("");
        setDesatualizado(false);
        setParado(false);
        setProxima(null);
        setCarregando(false);
        callbacks.current.aoReceberHoje((page.recorte as Recorte).hoje);
        if (auto) {
          const at = Date.now();
          again(() => at + 30_000 + Math.floor(Math.random() * 15_000));
        }
      },
      (error: unknown) => {
        if (!live) return;
        setCarregando(false);
        if (isPainelRefusal(error)) {
          setDados(null);
          callbacks.current.aoRecusar(error);
          return;
        }
        falhas.current += 1;
        setErro(`${label} · ${messageOf(error)}`);
        if (error instanceof PainelPauseError) {
          setDesatualizado(true);
          if (auto) {
            const at = nextPainelAttempt(error, falhas.current);
            setProxima(at);
            again(() => at);
          }
        } else {
          setDados(null);
          setDesatualizado(false);
          if (auto) setParado(true);
        }
      },
    );
    return () => {
      live = false;
      controller.abort();
      cancelSchedule?.();
    };
    // the query is fixed for the life of this view (a new query builds a new view)
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pedido]);

  const refresh = () => {
    setParado(false);
    callbacks.current.aoRenovarDatas();
    setPedido((n) => n + 1);
  };

  const title = REPORT_TITLES[relatorio];
  const recorte = dados?.recorte as Recorte | undefined;
  const headLabel = consulta.modo === "dia" && recorte ? `${label} · ${formatDateText(recorte.hoje)}` : label;
  const total = dados?.totalPaginas;
  const showPages =
    dados !== null &&
    ((total !== undefined && relatorio !== "resumo" && relatorio !== "estatisticas") ||
      consulta.pagina > 1 ||
      dados.temMais);
  const temMais = dados?.temMais ?? false;

  return (
    <section aria-label={title} data-testid="relatorio-acompanhamento" className="mt-3 space-y-2">
      <header>
        <h3
          ref={props.titulo}
          tabIndex={-1}
          className="text-lg font-semibold focus:outline focus:outline-2 focus:outline-brand-primary"
        >
          {title}
        </h3>
        <p className="text-sm">
          Recorte: {headLabel}.{" "}
          {consulta.modo === "historico" ? "Situação atual dos registros desta seleção." : "Calendário da central."}
        </p>
        {relatorio === "estatisticas" && (
          <p className="text-sm">
            Na data, o total conta atribuições previstas; em Todas, conta provas físicas. As avaliações contam notas
            registradas na seleção.
          </p>
        )}
      </header>
      <div className="flex flex-wrap items-center gap-2 text-sm">
        <button type="button" className="acao" disabled={carregando} onClick={refresh}>
          Atualizar
        </button>
        {erro && (
          <p role="alert" className="text-red-700">
            {erro}
          </p>
        )}
        {desatualizado && dados && <p>Dados desatualizados desde {formatLocalDateTime(dados.atualizadoEm)}.</p>}
        {auto && desatualizado && proxima !== null && (
          <p>Próxima tentativa automática a partir de {formatLocalDateTime(proxima)}.</p>
        )}
        {auto && parado && (
          <>
            <p>
              Atualização automática interrompida. A central respondeu com um erro que uma nova tentativa automática não
              resolve.
            </p>
            <button type="button" className="acao" onClick={refresh}>
              Retomar atualização automática
            </button>
          </>
        )}
        {!erro && !desatualizado && dados && carregando && <p role="status">Atualizando a consulta…</p>}
        {!erro && !desatualizado && dados && !carregando && auto && (
          <p>Atualização automática entre 30 e 45 segundos enquanto o painel estiver visível.</p>
        )}
      </div>
      {!dados && !erro && <p role="status">Consultando a central…</p>}
      {dados && (
        <section aria-label={`${title} · ${headLabel}`} className="space-y-2">
          {disciplina !== undefined && consulta.disciplinaId !== undefined && (
            <p className="text-sm">
              {dados.papel
                ? `${dados.papel} · ${dados.papel === "Supervisor" ? "Equipe supervisionada" : "Banca"} de ${disciplina}`
                : `Abrangência definida pela central para ${disciplina}.`}
            </p>
          )}
          <p className="text-xs text-brand-muted">
            {label} · Central · {formatLocalDateTime(dados.atualizadoEm)} · {dados.linhas.length} registro(s) nesta
            página
          </p>
          {dados.janelaPares?.incluiAnterior && (
            <p className="text-sm">
              Janela legada de AV2: inclui a data anterior e a data selecionada. O par AV1/AV2 é formado antes do
              filtro.
            </p>
          )}
          <CorpoRelatorio
            relatorio={relatorio}
            dados={dados}
            titulo={title}
            modo={consulta.modo}
            recorte={label}
            aoAbrir={(r) => callbacks.current.aoAbrir(r)}
          />
          {dados.pendenciasAnteriores && (
            <section
              aria-label="Pendências anteriores e sem data"
              className="rounded border border-brand-border p-2 text-sm"
            >
              <h4 className="font-semibold">Pendências anteriores</h4>
              <p>Situação atual, fora dos indicadores de hoje. Especiais contam posições com avaliação pendente.</p>
              {(
                [
                  ["Regulares", "regulares", "envelopes"],
                  ["Discrepâncias", "discrepancias", "discrepancias"],
                  ["Atendimento especial", "especiais", "especiais"],
                ] as const
              ).map(([rotulo, campo, destino]) => (
                <p key={campo} className="flex flex-wrap items-center gap-2">
                  {rotulo}: {dados.pendenciasAnteriores![campo]} anteriores ·{" "}
                  {dados.pendenciasAnteriores!.semData[campo]} sem data
                  <button type="button" className="acao" onClick={() => callbacks.current.aoHistorico(destino)}>
                    Consultar histórico · {rotulo}
                  </button>
                </p>
              ))}
            </section>
          )}
          {showPages && (
            <nav aria-label="Páginas do relatório" className="flex flex-wrap items-center gap-2 text-sm">
              <button type="button" className="acao" disabled={consulta.pagina <= 1} onClick={() => props.aoPaginar(1)}>
                Primeira página
              </button>
              <button
                type="button"
                className="acao"
                disabled={consulta.pagina <= 1}
                onClick={() => props.aoPaginar(consulta.pagina - 1)}
              >
                Página anterior
              </button>
              <span>
                Página {consulta.pagina}
                {total !== undefined ? `/${total}` : ""}
              </span>
              <button
                type="button"
                className="acao"
                disabled={!temMais}
                onClick={() => props.aoPaginar(consulta.pagina + 1)}
              >
                Próxima página
              </button>
              {total !== undefined && (
                <button type="button" className="acao" disabled={!temMais} onClick={() => props.aoPaginar(total)}>
                  Última página
                </button>
              )}
            </nav>
          )}
        </section>
      )}
    </section>
  );
}
