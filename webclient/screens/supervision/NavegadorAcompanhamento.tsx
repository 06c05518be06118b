// The supervision panel's navigator: evaluation, subject, report, mode and date
// selectors over the user's contexts, the administrator's overview, the dates
// catalogue that gates every report request (with its automatic retry and the
// reload on a day change), the envelope search of the grades report and the
// links between reports. Every choice is written back into the frame's memory.
import { useEffect, useMemo, useRef, useState } from "react";
import {
  PainelPauseError,
  REPORT_KEYS,
  REPORT_TITLES,
  fetchDatas,
  isPainelRefusal,
  nextPainelAttempt,
  scheduleWhenVisible,
  type Contextos,
  type Datas,
  type PainelConnection,
  type ReportKey,
  type ReportMode,
} from "../../services/supervision";
import { useErrorNotice } from "../../services/notices";
import { formatDateText, formatLocalDateTime } from "./format";
import { RelatorioAcompanhamento, type ReportQuery } from "./RelatorioAcompanhamento";

export interface EnvelopeForm {
  envelope: string;
  posicao: string;
  avaliador: string;
}

export interface NavigatorMemory {
  avaliacaoId?: number;
  disciplinaId?: number;
  relatorio?: ReportKey;
  modo?: ReportMode;
  data?: string;
  pagina?: number;
  rascunho?: EnvelopeForm;
  filtro?: EnvelopeForm;
  destino?: ReportKey;
}

export const EMPTY_FORM: EnvelopeForm = Object.freeze({ envelope: "", posicao: "", avaliador: "" }) as EnvelopeForm;

interface Selection {
  avaliacaoId: number;
  disciplinaId?: number;
  relatorio: ReportKey;
  modo: ReportMode;
  data?: string;
  pagina: number;
  rascunho: EnvelopeForm;
  filtro?: EnvelopeForm;
  destino?: ReportKey;
}

interface Catalogue {
  chave: string;
  datas?: Datas;
  erro?: string;
  retryavel?: boolean;
  proxima?: number;
}

/** The starting choices: the memory when it fits the contexts, else the defaults. */
export function initialSelection(contextos: Contextos, memoria: NavigatorMemory): Selection {
  const list = contextos.contextos;
  const admin = contextos.administrador;
  const fits =
    memoria.avaliacaoId !== undefined &&
    list.some((c) => c.avaliacaoId === memoria.avaliacaoId) &&
    (memoria.disciplinaId === undefined
      ? admin
      : list.some((c) => c.avaliacaoId === memoria.avaliacaoId && c.disciplinaId === memoria.disciplinaId));
  const m = fits ? memoria : {};
  const first = list[0];
  const avaliacaoId = m.avaliacaoId ?? first.avaliacaoId;
  const disciplinaId = fits ? m.disciplinaId : admin ? undefined : first.disciplinaId;
  return {
    avaliacaoId,
    disciplinaId,
    relatorio: m.relatorio ?? (disciplinaId === undefined ? "geral" : "resumo"),
    modo: m.modo ?? "dia",
    data: m.data,
    pagina: m.pagina ?? 1,
    rascunho: m.rascunho ?? { ...EMPTY_FORM },
    filtro: m.filtro,
    destino: m.destino,
  };
}

const FIELD = "rounded border border-brand-border bg-white px-2 py-1 text-sm text-black";
const EVALUATOR_OPTIONS: [string, string][] = [
  ["", "Todos"],
  ["1", "1ª avaliação"],
  ["2", "2ª avaliação"],
  ["3", "3ª correção (discrepância)"],
  ["4", "4ª avaliação (revisão)"],
];

function messageOf(error: unknown): string {
  return (error instanceof Error && error.message) || "Central indisponível.";
}

export function NavegadorAcompanhamento({
  conexao,
  contextos,
  memoria,
  aoRecusar,
}: {
  conexao: PainelConnection;
  contextos: Contextos;
  memoria: NavigatorMemory;
  aoRecusar: (error: unknown) => void;
}) {
  const admin = contextos.administrador;
  const [sel, setSelState] = useState<Selection>(() => initialSelection(contextos, memoria));
  const [busca, setBusca] = useState(0);
  const [catalogo, setCatalogo] = useState<Catalogue | null>(null);
  const [recarga, setRecarga] = useState(0);
  const falhasDatas = useRef({ chave: "", n: 0 });
  const diasRecarregados = useRef(new Set<string>());
  const tituloRef = useRef<HTMLHeadingElement>(null);
  const envelopeRef = useRef<HTMLInputElement>(null);
  const foco = useRef<"titulo" | "envelope" | null>(null);
  const aoRecusarRef = useRef(aoRecusar);
  aoRecusarRef.current = aoRecusar;

  const setSel = (change: (s: Selection) => Selection) => {
    setSelState((s) => {
      const next = change(s);
      Object.assign(memoria, {
        avaliacaoId: next.avaliacaoId,
        disciplinaId: next.disciplinaId,
        relatorio: next.relatorio,
        modo: next.modo,
        data: next.data,
        pagina: next.pagina,
        rascunho: next.rascunho,
        filtro: next.filtro,
        destino: next.destino,
      });
      return next;
    });
  };
  // the starting choices are written back as well
  useEffect(() => setSel((s) => s), []); // eslint-disable-line react-hooks/exhaustive-deps

  const evaluations = useMemo(() => {
    const seen = new Map<number, string>();
    for (const c of contextos.contextos)
      if (!seen.has(c.avaliacaoId)) seen.set(c.avaliacaoId, `${c.avaliacao} · ${c.evento}`);
    return [...seen];
  }, [contextos]);
  const subjects = contextos.contextos.filter((c) => c.avaliacaoId === sel.avaliacaoId);
  const subjectName = subjects.find((c) => c.disciplinaId === sel.disciplinaId)?.disciplina;
  const selKey = `${sel.avaliacaoId}|${sel.disciplinaId ?? "*"}`;

  // dates catalogue of the selection: on a change of selection and on every reload request
  useEffect(() => {
    if (falhasDatas.current.chave !== selKey) falhasDatas.current = { chave: selKey, n: 0 };
    const controller = new AbortController();
    let cancelRetry: (() => void) | undefined;
    let live = true;
    setCatalogo((c) => (c && c.chave === selKey ? { ...c, erro: undefined, proxima: undefined } : { chave: selKey }));
    fetchDatas(conexao, { avaliacaoId: sel.avaliacaoId, disciplinaId: sel.disciplinaId }, controller.signal).then(
      (datas) => {
        if (!live) return;
        falhasDatas.current.n = 0;
        setCatalogo({ chave: selKey, datas });
        setSel((s) =>
          s.data !== undefined && !datas.datas.includes(s.data) ? { ...s, data: undefined, pagina: 1 } : s,
        );
      },
      (error: unknown) => {
        if (!live) return;
        if (isPainelRefusal(error)) {
          aoRecusarRef.current(error);
          return;
        }
        falhasDatas.current.n += 1;
        const retryavel = error instanceof PainelPauseError;
        const proxima = retryavel ? nextPainelAttempt(error, falhasDatas.current.n) : undefined;
        setCatalogo((c) => ({
          chave: selKey,
          datas: c && c.chave === selKey ? c.datas : undefined,
          erro: `Modos Dia/Histórico indisponíveis. ${messageOf(error)}`,
          retryavel,
          proxima,
        }));
        if (proxima !== undefined) {
          cancelRetry = scheduleWhenVisible(
            () => proxima,
            () => live && setRecarga((n) => n + 1),
          );
        }
      },
    );
    return () => {
      live = false;
      controller.abort();
      cancelRetry?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selKey, recarga]);

  useErrorNotice("datas-painel", catalogo?.erro ?? "");

  useEffect(() => {
    const target =
      foco.current === "titulo" ? tituloRef.current : foco.current === "envelope" ? envelopeRef.current : null;
    if (target) {
      target.focus();
      foco.current = null;
    }
  });

  const openReport = (relatorio: ReportKey, focus = false) => {
    if (focus) foco.current = relatorio === "notas" ? "envelope" : "titulo";
    setSel((s) => ({ ...s, relatorio, rascunho: { ...EMPTY_FORM }, filtro: undefined, pagina: 1 }));
  };
  const chooseEvaluation = (avaliacaoId: number) => {
    const firstSubject = contextos.contextos.find((c) => c.avaliacaoId === avaliacaoId)?.disciplinaId;
    setSel((s) => ({
      ...s,
      avaliacaoId,
      disciplinaId: admin ? undefined : firstSubject,
      relatorio: admin ? "geral" : s.relatorio === "geral" ? "resumo" : s.relatorio,
      rascunho: { ...EMPTY_FORM },
      filtro: undefined,
      pagina: 1,
    }));
  };
  const chooseSubject = (disciplinaId: number | undefined) => {
    setSel((s) => ({
      ...s,
      disciplinaId,
      relatorio: disciplinaId === undefined ? "geral" : (s.destino ?? "resumo"),
      destino: disciplinaId === undefined ? s.destino : undefined,
      rascunho: { ...EMPTY_FORM },
      filtro: undefined,
      pagina: 1,
    }));
  };
  const chooseMode = (modo: ReportMode) => {
    const reload = sel.modo === "dia" && modo === "historico";
    setSel((s) => ({ ...s, modo, destino: undefined, pagina: 1 }));
    if (reload) setRecarga((n) => n + 1);
  };
  const chooseDate = (data: string | undefined) => setSel((s) => ({ ...s, data, destino: undefined, pagina: 1 }));
  const toHistory = (relatorio: ReportKey) => {
    const reload = sel.modo === "dia";
    if (sel.disciplinaId === undefined) {
      setSel((s) => ({
        ...s,
        modo: "historico",
        data: undefined,
        rascunho: { ...EMPTY_FORM },
        filtro: undefined,
        destino: relatorio,
        pagina: 1,
      }));
    } else {
      foco.current = relatorio === "notas" ? "envelope" : "titulo";
      setSel((s) => ({
        ...s,
        modo: "historico",
        data: undefined,
        rascunho: { ...EMPTY_FORM },
        filtro: undefined,
        relatorio,
        pagina: 1,
      }));
    }
    if (reload) setRecarga((n) => n + 1);
  };
  const editForm = (field: keyof EnvelopeForm, value: string) =>
    setSel((s) => ({ ...s, rascunho: { ...s.rascunho, [field]: value }, filtro: undefined, pagina: 1 }));
  const search = () => {
    setSel((s) => ({ ...s, pagina: 1, filtro: { ...s.rascunho } }));
    setBusca((n) => n + 1);
  };
  const clearFilter = () => setSel((s) => ({ ...s, rascunho: { ...EMPTY_FORM }, filtro: undefined, pagina: 1 }));

  const catalogueReady = catalogo !== null && catalogo.chave === selKey && catalogo.datas !== undefined;
  const datas = catalogueReady ? catalogo!.datas! : undefined;
  const overview = admin && sel.disciplinaId === undefined;
  const waiting = overview && sel.destino !== undefined;
  const needsEnvelope = sel.relatorio === "notas" && !sel.filtro?.envelope;

  const filtro = sel.filtro && {
    ...(sel.filtro.envelope ? { envelope: sel.filtro.envelope } : {}),
    ...(sel.filtro.posicao ? { posicao: sel.filtro.posicao } : {}),
    ...(sel.filtro.avaliador ? { avaliador: sel.filtro.avaliador } : {}),
  };
  const consulta: ReportQuery = {
    avaliacaoId: sel.avaliacaoId,
    disciplinaId: sel.disciplinaId,
    modo: sel.modo,
    data: sel.modo === "historico" ? sel.data : undefined,
    pagina: sel.pagina,
    filtro,
  };
  const queryKey = JSON.stringify([sel.relatorio, consulta, sel.relatorio === "notas" ? busca : 0]);

  const receiveToday = (hoje: string) => {
    const current = catalogo?.datas?.hoje;
    if (current === undefined || current === hoje) return;
    const key = `${selKey}|${hoje}`;
    if (diasRecarregados.current.has(key)) return;
    diasRecarregados.current.add(key);
    setRecarga((n) => n + 1);
  };

  return (
    <div className="space-y-3">
      <div className="flex flex-wrap items-end gap-3">
        <label className="flex flex-col text-sm">
          Avaliação
          <select className={FIELD} value={sel.avaliacaoId} onChange={(e) => chooseEvaluation(Number(e.target.value))}>
            {evaluations.map(([id, name]) => (
              <option key={id} value={id}>
                {name}
              </option>
            ))}
          </select>
        </label>
        <label className="flex flex-col text-sm">
          Banca
          <select
            className={FIELD}
            value={sel.disciplinaId ?? ""}
            onChange={(e) => chooseSubject(e.target.value === "" ? undefined : Number(e.target.value))}
          >
            {admin && <option value="">Todas as disciplinas</option>}
            {subjects.map((c) => (
              <option key={c.disciplinaId} value={c.disciplinaId}>
                {c.disciplina}
              </option>
            ))}
          </select>
        </label>
        {sel.disciplinaId !== undefined && (
          <label className="flex flex-col text-sm">
            Relatório
            <select className={FIELD} value={sel.relatorio} onChange={(e) => openReport(e.target.value as ReportKey)}>
              {REPORT_KEYS.filter((k) => k !== "geral").map((k) => (
                <option key={k} value={k}>
                  {REPORT_TITLES[k]}
                </option>
              ))}
            </select>
          </label>
        )}
        <label className="flex flex-col text-sm">
          Modo
          <select className={FIELD} value={sel.modo} onChange={(e) => chooseMode(e.target.value as ReportMode)}>
            <option value="dia">Dia</option>
            <option value="historico">Histórico</option>
          </select>
        </label>
        {sel.modo === "historico" && (
          <label className="flex flex-col text-sm">
            Data de correção
            <select
              className={FIELD}
              value={sel.data ?? ""}
              disabled={!datas}
              onChange={(e) => chooseDate(e.target.value === "" ? undefined : e.target.value)}
            >
              <option value="">Todas</option>
              {datas?.datas.map((d) => (
                <option key={d} value={d}>
                  {formatDateText(d)}
                </option>
              ))}
            </select>
          </label>
        )}
      </div>

      {catalogo?.erro && catalogo.chave === selKey && (
        <div className="space-y-1 text-sm">
          <p role="alert" className="text-red-700">
            {catalogo.erro}
          </p>
          {catalogo.proxima !== undefined && (
            <p>
              {catalogo.datas ? "Catálogo desatualizado. " : ""}Próxima tentativa de datas a partir de{" "}
              {formatLocalDateTime(catalogo.proxima)}.
            </p>
          )}
          <button type="button" className="acao" onClick={() => setRecarga((n) => n + 1)}>
            Consultar datas novamente
          </button>
        </div>
      )}
      {datas && datas.datas.length === 0 && (
        <p className="text-sm">
          Nenhuma data de correção autorizada. Registros sem data estão acessíveis em Histórico · Todas.
        </p>
      )}

      {overview && (
        <section aria-label="Entrar em uma banca" className="rounded border border-brand-border p-3">
          <h3 className="font-semibold">Acompanhamento por banca</h3>
          <p className="text-sm">
            Selecione uma banca para ver programação e saldos do recorte selecionado, mesmo antes da primeira correção.
          </p>
          {waiting && (
            <p className="text-sm">
              Escolha uma banca para consultar {REPORT_TITLES[sel.destino!]} em Histórico · Todas.{" "}
              <button type="button" className="acao" onClick={() => setSel((s) => ({ ...s, destino: undefined }))}>
                Voltar ao panorama
              </button>
            </p>
          )}
          <div className="mt-2 flex flex-wrap gap-2">
            {subjects.map((c) => (
              <button key={c.disciplinaId} type="button" className="acao" onClick={() => chooseSubject(c.disciplinaId)}>
                Abrir {c.disciplina}
              </button>
            ))}
          </div>
        </section>
      )}

      {sel.relatorio === "notas" && !overview && (
        <form
          className="flex flex-wrap items-end gap-3"
          onSubmit={(e) => {
            e.preventDefault();
            search();
          }}
        >
          <label className="flex flex-col text-sm">
            Envelope
            <input
              ref={envelopeRef}
              className={FIELD}
              required
              inputMode="numeric"
              pattern="0*[1-9][0-9]*"
              maxLength={4}
              value={sel.rascunho.envelope}
              onChange={(e) => editForm("envelope", e.target.value)}
            />
          </label>
          <label className="flex flex-col text-sm">
            Posição (opcional)
            <input
              className={FIELD}
              inputMode="numeric"
              pattern="(0?[1-9]|[1-9][0-9])"
              maxLength={2}
              value={sel.rascunho.posicao}
              onChange={(e) => editForm("posicao", e.target.value)}
            />
          </label>
          <label className="flex flex-col text-sm">
            Nº do avaliador (opcional)
            <select
              className={FIELD}
              value={sel.rascunho.avaliador}
              onChange={(e) => editForm("avaliador", e.target.value)}
            >
              {EVALUATOR_OPTIONS.map(([v, t]) => (
                <option key={v} value={v}>
                  {t}
                </option>
              ))}
            </select>
          </label>
          <button type="submit" className="acao acao-primaria">
            Buscar
          </button>
        </form>
      )}
      {sel.relatorio !== "notas" && sel.filtro?.envelope && !waiting && (
        <p className="text-sm">
          Ocorrência: envelope {sel.filtro.envelope}, posição {sel.filtro.posicao}.{" "}
          <button type="button" className="acao" onClick={clearFilter}>
            Consultar toda a banca
          </button>
        </p>
      )}

      {sel.disciplinaId !== undefined &&
        (sel.relatorio === "resumo" ? (
          <section aria-label="Consultas relacionadas" className="flex flex-wrap items-center gap-2">
            <h3 className="font-semibold">Detalhes da banca</h3>
            {REPORT_KEYS.filter((k) => k !== "resumo" && k !== "geral").map((k) => (
              <button key={k} type="button" className="acao text-sm" onClick={() => openReport(k, true)}>
                {REPORT_TITLES[k]}
              </button>
            ))}
          </section>
        ) : (
          <nav aria-label="Consultas relacionadas">
            <button type="button" className="acao text-sm" onClick={() => openReport("resumo", true)}>
              Voltar ao andamento da banca
            </button>
          </nav>
        ))}

      {!waiting &&
        (!catalogueReady ? (
          !(catalogo?.erro && catalogo.chave === selKey) && (
            <p role="status">Consultando o calendário e as datas na central…</p>
          )
        ) : needsEnvelope ? (
          <p className="text-sm">Informe o envelope para consultar as notas.</p>
        ) : (
          <RelatorioAcompanhamento
            key={queryKey}
            conexao={conexao}
            relatorio={sel.relatorio}
            consulta={consulta}
            disciplina={subjectName}
            aoRecusar={aoRecusar}
            aoPaginar={(pagina) => setSel((s) => ({ ...s, pagina }))}
            aoAbrir={(r) => openReport(r, true)}
            aoHistorico={toHistory}
            aoRenovarDatas={() => setRecarga((n) => n + 1)}
            aoReceberHoje={receiveToday}
            titulo={tituloRef}
          />
        ))}
    </div>
  );
}
