// Rendering of one supervision report page: the table with typed, marked and
// highlighted cells, the grouped tables, the summary of "resumo", the subject
// cards of "geral", the productivity legend and the body that picks among
// them. Everything the central sends is rendered as text.
import { useState } from "react";
import type { CellValue, ReportKey, ReportMode, ReportPage } from "../../services/supervision";
import { GraficoIndicadores, GraficoProducao } from "./charts";
import { ROW_REASON_DISPLAY, formatCell, formatDateText, rowReasons, type Highlight } from "./format";

const HIGHLIGHT_CLASS: Record<Highlight, string> = {
  vermelho: "bg-red-100 text-red-900",
  verde: "bg-green-100 text-green-900",
};

const DATE_LIKE_COLUMNS = new Set(["dia", "programacao", "classificado"]);

interface CellView {
  texto: string;
  marca?: string;
  alerta?: Highlight;
  motivos: string[];
}

/** What one cell shows; `produtividade` turns reasons and highlights on. */
export function cellView(dados: ReportPage, indice: number, chave: string, produtividade: boolean): CellView {
  const coluna = dados.colunas.find((c) => c.chave === chave);
  const tipo = coluna?.tipo;
  const linha = dados.linhas[indice];
  const value = linha[chave];
  const marca = dados.marcas[indice]?.[chave];
  if (marca) return { texto: formatCell(null, tipo, marca, chave), marca, motivos: [] };
  const view: CellView = { texto: "", motivos: [] };
  if (produtividade) {
    const kept = rowReasons(dados.motivos[indice], linha, dados.marcas[indice]).filter(
      (r) =>
        ROW_REASON_DISPLAY[r.codigo].colunas.includes(chave) &&
        (value !== null || r.codigo === "configuracao-invalida"),
    );
    const coloured = kept.find((r) => ROW_REASON_DISPLAY[r.codigo].cor !== null);
    if (coloured) view.alerta = ROW_REASON_DISPLAY[coloured.codigo].cor!;
    view.motivos = kept.map((r) =>
      r.codigo === "primeira-tardia" && typeof linha.limite === "string"
        ? `${r.texto} · limite ${linha.limite}`
        : r.texto,
    );
  }
  if (value === null && (DATE_LIKE_COLUMNS.has(chave) || (chave === "previsao" && tipo === "data"))) {
    view.texto = "Sem data";
  } else if (produtividade && chave === "avaliador" && (value === 1 || value === 2 || value === "1" || value === "2")) {
    view.texto = `AV ${value}`;
  } else {
    view.texto = formatCell(value, tipo, null, chave);
  }
  return view;
}

export function TabelaRelatorio({
  dados,
  indices,
  titulo,
  produtividade = false,
}: {
  dados: ReportPage;
  indices: number[];
  titulo: string;
  produtividade?: boolean;
}) {
  return (
    <div className="overflow-x-auto">
      <table data-testid="tabela-relatorio" className="min-w-full border-collapse text-sm">
        <caption className="sr-only">{titulo}</caption>
        <thead>
          <tr>
            {dados.colunas.map((c) => (
              <th key={c.chave} scope="col" className="border-b border-brand-border px-2 py-1 text-left font-semibold">
                {c.rotulo}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {indices.map((i) => (
            <tr key={i} className="odd:bg-brand-surface-subtle">
              {dados.colunas.map((c) => {
                const cell = cellView(dados, i, c.chave, produtividade);
                return (
                  <td
                    key={c.chave}
                    data-coluna={c.chave}
                    data-alerta={cell.alerta}
                    data-marca={cell.marca}
                    className={`border-b border-brand-border px-2 py-1 align-top ${cell.alerta ? HIGHLIGHT_CLASS[cell.alerta] : ""} ${cell.marca ? "italic" : ""}`}
                  >
                    {cell.texto}
                    {cell.motivos.map((m) => (
                      <span key={m} className="block text-xs">
                        {m}
                      </span>
                    ))}
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

const GROUP_COLUMN: Partial<Record<ReportKey, { chave: string; rotulo: string }>> = {
  notas: { chave: "posicao", rotulo: "Posição " },
  envelopes: { chave: "envelope", rotulo: "Envelope " },
  discrepancias: { chave: "envelope", rotulo: "Envelope " },
  "zero-dois": { chave: "envelope", rotulo: "Envelope " },
};

function TabelasAgrupadas({
  dados,
  chave,
  rotulo,
  titulo,
}: {
  dados: ReportPage;
  chave: string;
  rotulo: string;
  titulo: string;
}) {
  const tipo = dados.colunas.find((c) => c.chave === chave)?.tipo;
  const groups: { valor: string; indices: number[] }[] = [];
  dados.linhas.forEach((linha, i) => {
    const valor = formatCell(linha[chave], tipo, dados.marcas[i]?.[chave], chave);
    const g = groups.find((x) => x.valor === valor);
    if (g) g.indices.push(i);
    else groups.push({ valor, indices: [i] });
  });
  const [closed, setClosed] = useState<Set<string>>(() => new Set());
  return (
    <div className="space-y-2">
      <div className="flex gap-2">
        <button type="button" className="acao" onClick={() => setClosed(new Set())}>
          Expandir todos
        </button>
        <button type="button" className="acao" onClick={() => setClosed(new Set(groups.map((g) => g.valor)))}>
          Recolher todos
        </button>
      </div>
      {groups.map((g) => {
        const open = !closed.has(g.valor);
        return (
          <div key={g.valor} className="rounded border border-brand-border">
            <button
              type="button"
              aria-expanded={open}
              className="w-full px-2 py-1 text-left font-semibold hover:bg-brand-surface-hover"
              onClick={() =>
                setClosed((s) => {
                  const next = new Set(s);
                  if (next.has(g.valor)) next.delete(g.valor);
                  else next.add(g.valor);
                  return next;
                })
              }
            >
              {open ? "▾" : "▸"} {rotulo}
              {g.valor} ({g.indices.length} nesta página)
            </button>
            {open && <TabelaRelatorio dados={dados} indices={g.indices} titulo={`${titulo} · ${rotulo}${g.valor}`} />}
          </div>
        );
      })}
    </div>
  );
}

function Secao({ resumo, children }: { resumo: string; children: React.ReactNode }) {
  return (
    <details className="mt-3 rounded border border-brand-border p-2">
      <summary className="cursor-pointer font-semibold">{resumo}</summary>
      {children}
    </details>
  );
}

function Link({ texto, recorte, aoAbrir }: { texto: string; recorte: string; aoAbrir: () => void }) {
  return (
    <button type="button" className="acao mt-2 text-sm" aria-label={`${texto} · ${recorte}`} onClick={aoAbrir}>
      {texto}
    </button>
  );
}

/** The indicators of "resumo" by name, each formatted without type with the marker of its `valor`. */
function indicatorsOf(dados: ReportPage): Map<string, string> {
  const map = new Map<string, string>();
  dados.linhas.forEach((linha, i) => {
    if (typeof linha.indicador === "string") {
      map.set(linha.indicador, formatCell(linha.valor ?? null, undefined, dados.marcas[i]?.valor));
    }
  });
  return map;
}

export function AndamentoBanca({
  dados,
  aoAbrir,
  modo,
  recorte,
}: {
  dados: ReportPage;
  aoAbrir: (relatorio: ReportKey) => void;
  modo: ReportMode;
  recorte: string;
}) {
  const ind = indicatorsOf(dados);
  const get = (name: string) => ind.get(name) ?? "Sem registro";
  const ring = dados.producao && (
    <GraficoProducao feitas={dados.producao.feitas} faltantes={dados.producao.faltantes} />
  );
  if (!ind.has("Correções previstas")) return ring ?? null;
  const day = modo === "dia";
  const fases = dados.fases;
  const card = "rounded border border-brand-border bg-brand-surface p-3";
  return (
    <div className="space-y-3">
      <p className="text-sm">
        Correções e envelopes da programação selecionada; situação atual. Discrepâncias pela data de abertura na AV2;
        resoluções refletem a situação atual da mesma coorte.
      </p>
      {fases && (
        <section aria-label={`Avaliações por fase · ${recorte}`} className="space-y-2">
          <p className="text-sm">
            Produção e tempos separados por avaliação e data. O intervalo entre AV 1 e AV 2 fica fora das médias; o
            total de tempo soma as janelas das fases.
          </p>
          {fases.length === 0 ? (
            <p className="text-sm">Sem programação de AV 1 ou AV 2 neste recorte.</p>
          ) : (
            <div className="grid gap-2 md:grid-cols-2">
              {fases.map((f, i) => {
                const date = f.data ? formatDateText(f.data) : "Sem data";
                return (
                  <article key={i} aria-label={`AV ${f.avaliador} · ${date} · ${recorte}`} className={card}>
                    <h4 className="font-semibold">
                      AV {f.avaliador} · {date}
                    </h4>
                    <p>
                      {f.feitas} de {f.previstas} previstas · {f.faltantes} pendentes
                    </p>
                    {day && (
                      <div className="text-sm">
                        <p>
                          Previsão de término da AV {f.avaliador}: {f.previsao ?? "Indisponível"}
                        </p>
                        <p className="text-xs text-brand-muted">
                          {f.faltantes === 0
                            ? "Fase concluída."
                            : "Pelo corretor com maior saldo desta fase, usando somente o ritmo da mesma AV e data. Sem amostra suficiente, a previsão fica indisponível."}
                        </p>
                      </div>
                    )}
                    <dl className="grid grid-cols-2 gap-x-2 text-sm">
                      <dt>Tempo da fase</dt>
                      <dd>{f.duracao ?? "Sem registro"}</dd>
                      <dt>Média por prova</dt>
                      <dd>{f.media ?? "Sem registro"}</dd>
                      <dt>Média por corretor</dt>
                      <dd>{f.mediaCorretor ?? "Sem registro"}</dd>
                    </dl>
                    <Link
                      texto="Consultar produtividade e tempos"
                      recorte={recorte}
                      aoAbrir={() => aoAbrir("tempos")}
                    />
                  </article>
                );
              })}
            </div>
          )}
        </section>
      )}
      {day && !fases && (
        <article aria-label="Ritmo de hoje" className={card}>
          <h4 className="font-semibold">Previsão de término</h4>
          <p className="text-lg">{get("Previsão pelo corretor com maior saldo hoje")}</p>
          <p className="text-xs text-brand-muted">
            Previsão para o saldo de hoje pelo último ritmo disponível do corretor com maior saldo hoje. A amostra pode
            ser anterior a hoje; sem ritmo suficiente, a previsão fica sem registro.
          </p>
          <dl className="grid grid-cols-2 gap-x-2 text-sm">
            {["Tempo de correção hoje", "Média por prova hoje", "Média por corretor hoje"].map((n) => (
              <div key={n} className="contents">
                <dt>{n}</dt>
                <dd>{get(n)}</dd>
              </div>
            ))}
          </dl>
          <Link texto="Consultar produtividade e tempos" recorte={recorte} aoAbrir={() => aoAbrir("tempos")} />
        </article>
      )}
      <div className="grid gap-2 md:grid-cols-3">
        <article aria-label={`Correções · ${recorte}`} className={card}>
          <h4 className="font-semibold">Correções</h4>
          <p className="text-2xl font-bold">{get("Correções feitas")}</p>
          <p>de {get("Correções previstas")} previstas</p>
          <p>{get("Correções faltantes")} faltantes</p>
          {ring}
          <Link texto="Buscar notas por envelope" recorte={recorte} aoAbrir={() => aoAbrir("notas")} />
        </article>
        <article aria-label={`Envelopes · ${recorte}`} className={card}>
          <h4 className="font-semibold">Envelopes</h4>
          <p className="text-2xl font-bold">{get("Envelopes feitos (critério Varn)")}</p>
          <p>de {get("Atribuições de envelopes")} atribuições</p>
          <p>{get("Envelopes distintos com pendências")} envelopes distintos com pendências</p>
          <p className="text-xs text-brand-muted">
            Critério Varn: atribuições de envelopes menos envelopes distintos com pendências.
          </p>
          <Link texto="Consultar envelopes pendentes" recorte={recorte} aoAbrir={() => aoAbrir("envelopes")} />
        </article>
        <article aria-label={`Discrepâncias · ${recorte}`} className={card}>
          <h4 className="font-semibold">Discrepâncias</h4>
          <p className="text-2xl font-bold">{get("Discrepâncias resolvidas na 3ª correção")}</p>
          <p>resolvidas na 3ª correção</p>
          <p>{get("Discrepâncias registradas na 2ª correção")} registradas na 2ª correção</p>
          <Link texto="Consultar 3ª correção" recorte={recorte} aoAbrir={() => aoAbrir("discrepancias")} />
        </article>
      </div>
      {day && (
        <p className="text-sm">
          Modalidade: {get("Modalidade da avaliação")}
          {fases ? "." : ` · Avaliador programado hoje: ${get("Avaliador programado hoje")}.`} Sem notas, o ritmo e a
          previsão podem ficar sem registro.
        </p>
      )}
    </div>
  );
}

export function CartoesBancas({ dados, modo }: { dados: ReportPage; modo: ReportMode }) {
  const col = (chave: string) => dados.colunas.find((c) => c.chave === chave);
  const text = (i: number, chave: string): string => {
    const value = dados.linhas[i][chave] ?? null;
    const marca = dados.marcas[i]?.[chave];
    if (chave === "programacao" && value === null && !marca) return "Sem data";
    return formatCell(value, col(chave)?.tipo, marca, chave);
  };
  return (
    <section aria-label="Cartões de acompanhamento das bancas" className="space-y-2">
      <p className="text-sm">Situação atual de cada programação no recorte selecionado.</p>
      <div className="grid gap-2 md:grid-cols-2 xl:grid-cols-3">
        {dados.linhas.map((linha, i) => {
          const feitas = linha.feitas;
          const previstas = linha.previstas;
          const bar =
            typeof feitas === "number" &&
            typeof previstas === "number" &&
            previstas > 0 &&
            feitas >= 0 &&
            feitas <= previstas;
          const pct = bar ? (feitas as number) / (previstas as number) : 0;
          return (
            <article
              key={i}
              aria-label={`Programação de ${text(i, "disciplina")} · AV ${text(i, "avaliador")} · ${text(i, "programacao")}`}
              className="rounded border border-brand-border bg-brand-surface p-3 text-sm"
            >
              <header className="flex items-center justify-between gap-2">
                <h4 className="font-semibold">{text(i, "disciplina")}</h4>
                <span className="rounded bg-brand-primary px-2 text-xs text-brand-primary-text">
                  AV {text(i, "avaliador")}
                </span>
              </header>
              <p>
                Programação de {text(i, "programacao")} · código {text(i, "codigo")}
              </p>
              {modo === "dia" && (
                <div className="my-1 rounded bg-brand-surface-subtle p-1">
                  <span className="block text-xs">Previsão de término</span>
                  {linha.previsao === null || linha.previsao === undefined ? "Indisponível" : text(i, "previsao")}
                </div>
              )}
              <p>
                {text(i, "feitas")} de {text(i, "previstas")} previstas
              </p>
              {bar && (
                <div
                  role="progressbar"
                  aria-valuemin={0}
                  aria-valuemax={100}
                  aria-valuenow={Math.round(pct * 100)}
                  aria-valuetext={`${new Intl.NumberFormat("pt-BR", { style: "percent", maximumFractionDigits: 2 }).format(pct)} da programação concluídas`}
                  className="my-1 h-2 w-full rounded bg-zinc-200"
                >
                  <div className="h-2 rounded bg-emerald-600" style={{ width: `${pct * 100}%` }} />
                </div>
              )}
              <p>Pendentes (situação atual): {text(i, "faltantes")}</p>
              <p>Última nota da mesma data/AV: {text(i, "ultima")}</p>
            </article>
          );
        })}
      </div>
    </section>
  );
}

export function LegendaProdutividade({ dados, modo }: { dados: ReportPage; modo: ReportMode }) {
  const legacy = dados.motivos.some((m) => m === null);
  return (
    <section aria-label="Legenda dos alertas de produtividade" className="space-y-1 text-sm">
      {modo === "historico" ? (
        <p>Histórico: sem previsão ou alertas de inatividade atual. Médias e limites referem-se à mesma data e AV.</p>
      ) : (
        <p>
          <span className="rounded bg-red-100 px-1 font-semibold text-red-900">Vermelho · atenção</span> Sem produção
          após o limite, média acima de 120%, última nota há mais de 20 minutos ou primeira nota após o limite.
        </p>
      )}
      <p>
        <span className="rounded bg-green-100 px-1 font-semibold text-green-900">Verde · média abaixo de 50%</span>{" "}
        Referência da mesma avaliação, data e equipe. Os motivos aparecem na respectiva célula.
      </p>
      {modo === "dia" && (
        <p>
          Sem produção não informa presença física. Fase concluída não recebe alerta de inatividade. Dentro do prazo ou
          sem programação não recebe alerta de falta de produção. O limite segue a configuração da avaliação e o relógio
          da central.
        </p>
      )}
      {legacy && (
        <p>
          A central usa o formato anterior: os destaques preservam os motivos recebidos, sem informação de programação,
          prazo ou saldo da fase.
        </p>
      )}
    </section>
  );
}

/** The body of one report page. */
export function CorpoRelatorio({
  relatorio,
  dados,
  titulo,
  modo,
  recorte,
  aoAbrir,
}: {
  relatorio: ReportKey;
  dados: ReportPage;
  titulo: string;
  modo: ReportMode;
  recorte: string;
  aoAbrir: (relatorio: ReportKey) => void;
}) {
  const all = dados.linhas.map((_, i) => i);
  const has = (chave: string) => dados.colunas.some((c) => c.chave === chave);
  const labelOf = (questao: string) => dados.colunas.find((c) => c.chave === questao)?.rotulo ?? questao;
  const resumoQuestoes = dados.resumoPorQuestao && dados.resumoPorQuestao.length > 0 && (
    <section className="mb-2">
      <h4 className="font-semibold">Pares por questão no período</h4>
      <ul className="text-sm">
        {dados.resumoPorQuestao.map((q, i) => (
          <li key={i}>
            {labelOf(q.questao)} · {q.pares}
          </li>
        ))}
      </ul>
    </section>
  );
  let body: React.ReactNode;
  const group = GROUP_COLUMN[relatorio];
  if (dados.linhas.length === 0) {
    body = <p>Nenhum registro para esta consulta.</p>;
  } else if (group && has(group.chave)) {
    body = <TabelasAgrupadas dados={dados} chave={group.chave} rotulo={group.rotulo} titulo={titulo} />;
  } else if (relatorio === "geral" && has("disciplina")) {
    body = (
      <>
        <CartoesBancas dados={dados} modo={modo} />
        <Secao resumo="Tabela completa da programação">
          <TabelaRelatorio dados={dados} indices={all} titulo={titulo} />
        </Secao>
      </>
    );
  } else if (relatorio === "resumo") {
    body = (
      <>
        <AndamentoBanca dados={dados} aoAbrir={aoAbrir} modo={modo} recorte={recorte} />
        <Secao resumo={`Todos os indicadores · ${recorte}`}>
          <TabelaRelatorio dados={dados} indices={all} titulo={titulo} />
        </Secao>
      </>
    );
  } else if (relatorio === "estatisticas") {
    body = (
      <>
        <GraficoIndicadores dados={dados} recorte={recorte} />
        <TabelaRelatorio dados={dados} indices={all} titulo={titulo} />
      </>
    );
  } else if (relatorio === "tempos") {
    body = (
      <>
        <LegendaProdutividade dados={dados} modo={modo} />
        <TabelaRelatorio dados={dados} indices={all} titulo={titulo} produtividade />
      </>
    );
  } else {
    body = <TabelaRelatorio dados={dados} indices={all} titulo={titulo} />;
  }
  return (
    <>
      {resumoQuestoes}
      {body}
    </>
  );
}

export type { CellValue };
