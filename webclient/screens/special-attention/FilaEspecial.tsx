// The special-attention queue "Correção Especial": the local rows at once,
// then the central refresh (a new refresh aborts the one running); a code
// form heard by a capture-phase scanner that restores the filters the scan
// typed into; filters in memory with concluded exams last; one card per exam;
// the assisted session in the list's place.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useDatabase } from "../../database/useDatabase";
import { useAuth } from "../../services/auth/AuthProvider";
import { centralNow } from "../../services/central/clock";
import { parseExamLabel, type ExamLabel } from "../../services/grading/label";
import { useBarcodeScanner } from "../../services/grading/useBarcodeScanner";
import { postNotice, useErrorNotice } from "../../services/notices/NotificationCenter";
import {
  SPECIAL_ATTENTION_EVENT,
  SPECIAL_GRADING_ROLES,
  listSpecialQueue,
  refreshSpecialQueue,
  type QueueRow,
} from "../../services/special-attention";
import type { SessionRow } from "../../services/grading/records";
import { SessaoAssistida } from "./SessaoAssistida";
import {
  FIELD_INPUT_CLASS,
  INVALID_CODE_MESSAGE,
  SUCCESS_TEXT,
  byLabel,
  disciplineKey,
  disciplineLabel,
  eventLabel,
  matchLabel,
  undottedLabel,
} from "./shared";

type RefreshState =
  | { estado: "carregando" }
  | { estado: "offline" }
  | { estado: "confirmada" }
  | { estado: "aviso"; texto: string }
  | { estado: "erro"; texto: string };

interface Filters {
  disciplina: string;
  tipo: string;
  envelope: string;
  status: string;
}
const NO_FILTERS: Filters = { disciplina: "", tipo: "", envelope: "", status: "" };

export interface FilaEspecialProps {
  onEdicaoPendente?: (pendente: boolean) => void;
  onGravando?: (gravando: boolean) => void;
}

const messageOf = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : typeof error === "string" && error ? error : fallback;

export function FilaEspecial({ onEdicaoPendente, onGravando }: FilaEspecialProps) {
  const { db, error: dbError } = useDatabase();
  const { usuario, sessao, isOffline, avisoTTL, isImpersonated, concluirProvaAtual } = useAuth();
  const [rows, setRows] = useState<QueueRow[]>([]);
  const [refresh, setRefresh] = useState<RefreshState>({ estado: "carregando" });
  const [aberta, setAberta] = useState<string | null>(null);
  const [filters, setFilters] = useState<Filters>(NO_FILTERS);
  const [sucesso, setSucesso] = useState("");
  const [tick, setTick] = useState(0);
  const controller = useRef<AbortController | null>(null);
  const section = useRef<HTMLElement | null>(null);
  const firstFilter = useRef<HTMLSelectElement | null>(null);
  const allowed = !!usuario && SPECIAL_GRADING_ROLES.includes(usuario.perfil);

  const sessionKey = sessao ? `${sessao.id}|${sessao.token}|${sessao.ttl_expiracao}` : "";
  useEffect(() => {
    setRows([]);
  }, [db, usuario?.id, sessionKey, isOffline]);

  useEffect(() => {
    const onEvent = () => setTick((t) => t + 1);
    window.addEventListener(SPECIAL_ATTENTION_EVENT, onEvent);
    return () => window.removeEventListener(SPECIAL_ATTENTION_EVENT, onEvent);
  }, []);

  useEffect(() => {
    if (!db || !allowed) return;
    controller.current?.abort();
    const mine = new AbortController();
    controller.current = mine;
    const live = () => !mine.signal.aborted;
    setRefresh({ estado: "carregando" });
    void (async () => {
      try {
        const local = await listSpecialQueue(db);
        if (!live()) return;
        setRows(local);
        if (isOffline) {
          setRefresh({ estado: "offline" });
          return;
        }
        if (!sessao || Number(sessao.ttl_expiracao) <= (await centralNow(db))) {
          throw new Error("Entre novamente para atualizar a fila central.");
        }
        const warning = await refreshSpecialQueue(db, sessao as unknown as SessionRow, mine.signal);
        const fresh = await listSpecialQueue(db);
        if (!live()) return;
        setRows(fresh);
        setRefresh(warning ? { estado: "aviso", texto: warning } : { estado: "confirmada" });
      } catch (error) {
        if (!live()) return;
        setRefresh({ estado: "erro", texto: messageOf(error, "Falha ao consultar a fila.") });
      }
    })();
    return () => mine.abort();
    // the session's identity fields are what a refresh depends on
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [db, allowed, usuario?.id, sessionKey, isOffline, tick]);

  const refreshError = refresh.estado === "erro" ? refresh.texto : "";
  useErrorNotice("fila-especial", refreshError || (dbError ?? ""));

  const disciplines = useMemo(() => {
    const byKey = new Map<string, string>();
    for (const r of rows) if (!byKey.has(disciplineKey(r))) byKey.set(disciplineKey(r), disciplineLabel(r));
    const labels = [...byKey.values()];
    return [...byKey.entries()]
      .map(([key, label]) => ({
        key,
        label:
          labels.filter((l) => l === label).length > 1 ? `${label} · código ${key.replace(/^codigo:/, "")}` : label,
      }))
      .sort((a, b) => byLabel(a.label, b.label));
  }, [rows]);
  const kinds = useMemo(() => [...new Set(rows.map((r) => String(r.tipo_atendimento)))].sort(byLabel), [rows]);
  const shown = useMemo(() => {
    const kept = rows.filter((r) => {
      if (filters.disciplina && disciplineKey(r) !== filters.disciplina) return false;
      if (filters.tipo && String(r.tipo_atendimento) !== filters.tipo) return false;
      if (filters.status && r.status !== filters.status) return false;
      if (filters.envelope !== "") {
        if (!/^[0-9]+$/.test(filters.envelope)) return false;
        if (Number(r.num_envelope) !== Number(filters.envelope)) return false;
      }
      return true;
    });
    return [...kept.filter((r) => r.status !== "CONCLUIDA"), ...kept.filter((r) => r.status === "CONCLUIDA")];
  }, [rows, filters]);

  const open = useCallback(
    async (row: QueueRow) => {
      if (Number(row.conflito_publicacao) === 1) return;
      if (!avisoTTL && db && sessao && Number(sessao.ttl_expiracao) > (await centralNow(db))) {
        setSucesso("");
        setAberta(row.id);
      } else {
        await concluirProvaAtual().catch(() => false);
      }
    },
    [avisoTTL, db, sessao, concluirProvaAtual],
  );

  const backToList = useCallback(() => {
    setAberta(null);
    setTick((t) => t + 1);
    setTimeout(() => firstFilter.current?.focus(), 0);
  }, []);

  const concluded = useCallback(() => {
    if (aberta) postNotice({ id: `especial:${aberta}:${Date.now()}`, mensagem: SUCCESS_TEXT, tipo: "sucesso" });
    setSucesso(SUCCESS_TEXT);
    onEdicaoPendente?.(false);
    onGravando?.(false);
    backToList();
  }, [aberta, backToList, onEdicaoPendente, onGravando]);

  if (!allowed) {
    return (
      <p role="alert" className="text-red-700">
        Perfil não autorizado para correção especial.
      </p>
    );
  }

  const server = sessao?.servidor_url ?? "";
  return (
    <section
      ref={section}
      aria-label="Correção Especial"
      data-testid="fila-especial"
      className="flex flex-col gap-4 rounded-lg bg-brand-surface p-4"
    >
      <div className="flex items-center justify-between gap-2">
        <h2 className="text-xl font-semibold">Correção Especial</h2>
        {!aberta && (
          <button type="button" className="acao" onClick={() => setTick((t) => t + 1)}>
            <span aria-hidden="true">↻</span> Atualizar fila
          </button>
        )}
      </div>
      {sucesso && (
        <p role="status" className="font-medium text-green-800">
          {sucesso}
        </p>
      )}
      {dbError && <p role="alert">{dbError}</p>}
      {(refresh.estado === "erro" || refresh.estado === "aviso") && (
        <p role="alert" className="text-amber-800">
          {refresh.texto}
        </p>
      )}
      {aberta ? (
        <SessaoAssistida
          key={`${server}:${usuario?.id}:${aberta}`}
          id={aberta}
          onVoltar={backToList}
          onConcluido={concluded}
          onEdicaoPendente={(p) => onEdicaoPendente?.(p)}
          onGravando={(g) => onGravando?.(g)}
        />
      ) : (
        <>
          <SpecialCodeForm
            provas={rows}
            onAbrir={open}
            escopoSelecao={section.current}
            restaurarFiltros={() => {
              const kept = filters;
              return () => setFilters(kept);
            }}
          />
          <fieldset className="grid grid-cols-1 gap-3 md:grid-cols-4">
            <legend className="sr-only">Filtros da fila</legend>
            <label className="flex flex-col gap-1 text-sm">
              Disciplina
              <select
                ref={firstFilter}
                className={FIELD_INPUT_CLASS}
                value={filters.disciplina}
                onChange={(e) => setFilters({ ...filters, disciplina: e.target.value })}
              >
                <option value="">Todas</option>
                {disciplines.map((d) => (
                  <option key={d.key} value={d.key}>
                    {d.label}
                  </option>
                ))}
              </select>
            </label>
            <label className="flex flex-col gap-1 text-sm">
              Envelope
              <input
                type="search"
                inputMode="numeric"
                placeholder="Todos"
                className={FIELD_INPUT_CLASS}
                value={filters.envelope}
                onChange={(e) => setFilters({ ...filters, envelope: e.target.value })}
              />
            </label>
            <label className="flex flex-col gap-1 text-sm">
              Tipo de atendimento
              <select
                className={FIELD_INPUT_CLASS}
                value={filters.tipo}
                onChange={(e) => setFilters({ ...filters, tipo: e.target.value })}
              >
                <option value="">Todos</option>
                {kinds.map((k) => (
                  <option key={k} value={k}>
                    {k}
                  </option>
                ))}
              </select>
            </label>
            <label className="flex flex-col gap-1 text-sm">
              Status
              <select
                className={FIELD_INPUT_CLASS}
                value={filters.status}
                onChange={(e) => setFilters({ ...filters, status: e.target.value })}
              >
                <option value="">Todos</option>
                <option value="DESMEMBRADA_ESPECIAL">Pendente</option>
                <option value="CONCLUIDA">Corrigida</option>
              </select>
            </label>
          </fieldset>
          {refresh.estado === "carregando" && !dbError && <p role="status">Carregando a fila de correção especial…</p>}
          {refresh.estado === "offline" && (
            <p role="status">
              {rows.length > 0
                ? "Sessão offline. Exibindo provas salvas nesta estação."
                : "Sessão offline. Nenhuma prova especial salva nesta estação."}
            </p>
          )}
          {shown.length === 0 && refresh.estado === "confirmada" && <p role="status">Nenhuma prova nesta seleção.</p>}
          {shown.length === 0 &&
            rows.length > 0 &&
            (refresh.estado === "offline" || refresh.estado === "aviso" || refresh.estado === "erro") && (
              <p role="status">Nenhuma prova salva corresponde aos filtros.</p>
            )}
          <ul aria-label="Provas de correção especial" className="flex flex-col gap-3">
            {shown.map((r) => (
              <CartaoProvaEspecial key={r.id} prova={r} onAbrir={open} />
            ))}
          </ul>
        </>
      )}
      {isImpersonated && usuario && (
        <p className="text-xs text-brand-muted">Operação em representação de {usuario.nome}.</p>
      )}
    </section>
  );
}

export function CartaoProvaEspecial({ prova, onAbrir }: { prova: QueueRow; onAbrir: (row: QueueRow) => void }) {
  const state = prova.status === "CONCLUIDA" ? "Corrigida" : "Pendente";
  const conflict = Number(prova.conflito_publicacao) === 1;
  const name = `Disciplina ${disciplineLabel(prova)} · Envelope ${prova.num_envelope} · Posição ${prova.num_posicao} · ${eventLabel(prova)} · ${prova.tipo_atendimento} · ${state}`;
  const observacoes = String(prova.observacoes ?? "").trim();
  return (
    <li data-testid="cartao-prova-especial" className="rounded-lg border border-brand-border p-3">
      <button
        type="button"
        aria-label={name}
        disabled={conflict}
        onClick={() => onAbrir(prova)}
        className="flex w-full items-center justify-between gap-3 rounded-md p-2 text-left hover:bg-brand-background focus:outline-none focus:ring-2 focus:ring-brand-primary disabled:opacity-60"
      >
        <span className="flex flex-col">
          <span className="text-sm">{disciplineLabel(prova)}</span>
          <span className="text-2xl font-semibold">
            Envelope {String(prova.num_envelope)} · Posição {String(prova.num_posicao)}
          </span>
          <span className="text-sm text-brand-muted">{eventLabel(prova)}</span>
        </span>
        <span className="flex items-center gap-2">
          <span
            className={`rounded-full px-2 py-1 text-xs ${state === "Corrigida" ? "bg-gray-200 text-gray-600" : "bg-amber-100 text-amber-900"}`}
          >
            {state}
          </span>
          <span aria-hidden="true">›</span>
        </span>
      </button>
      <p className="mt-2 font-semibold">{String(prova.tipo_atendimento)}</p>
      {observacoes && <p className="whitespace-pre-line text-sm">{observacoes}</p>}
      {conflict && <p className="font-semibold text-red-700">{String(prova.publicacao_erro ?? "")}</p>}
      {!prova.publicado_em && !conflict && (
        <p className="text-sm text-amber-800">
          Aguarda publicação pelo responsável pelo desmembramento. {String(prova.publicacao_erro ?? "")}
        </p>
      )}
    </li>
  );
}

export interface SpecialCodeFormProps {
  provas: readonly QueueRow[];
  onAbrir: (row: QueueRow) => Promise<void> | void;
  escopoSelecao?: Element | null;
  /** Remembers the filters as they are; the returned function puts them back. */
  restaurarFiltros: () => () => void;
}

export function SpecialCodeForm({ provas, onAbrir, escopoSelecao, restaurarFiltros }: SpecialCodeFormProps) {
  const [codigo, setCodigo] = useState("");
  const [erro, setErro] = useState("");
  const opening = useRef(false);
  const field = useRef<HTMLInputElement | null>(null);
  const restore = useRef<(() => void) | null>(null);
  useErrorNotice("leitor-especial", erro);

  const finishBurst = () => {
    const put = restore.current;
    restore.current = null;
    put?.();
  };

  const openLabel = async (label: ExamLabel) => {
    if (opening.current) return;
    const match = matchLabel(provas, label);
    if (!match.ok) {
      setErro(match.erro);
      return;
    }
    opening.current = true;
    try {
      setErro("");
      setCodigo("");
      await onAbrir(match.prova);
    } catch (error) {
      setErro(messageOf(error, "Falha ao abrir a prova."));
    } finally {
      opening.current = false;
    }
  };

  useBarcodeScanner({
    ativo: true,
    faseCaptura: true,
    escopoEditavel: escopoSelecao ?? field.current,
    onInicioSequencia: () => {
      restore.current ??= restaurarFiltros();
    },
    onLeitura: (label) => {
      finishBurst();
      void openLabel(label);
    },
    onLeituraInvalida: () => {
      finishBurst();
      setErro(INVALID_CODE_MESSAGE);
    },
    onRajadaExpirada: finishBurst,
  });

  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    const parsed = parseExamLabel(undottedLabel(codigo));
    if (!parsed.ok) {
      setErro(INVALID_CODE_MESSAGE);
      return;
    }
    void openLabel(parsed.identificacao);
  };

  return (
    <form onSubmit={submit} className="flex flex-col gap-1">
      <label htmlFor="codigo-especial" className="text-sm font-medium">
        Código de barras da prova
      </label>
      <div className="flex gap-2">
        <svg
          aria-hidden="true"
          viewBox="0 0 24 24"
          className="h-5 w-5 self-center"
          fill="none"
          stroke="currentColor"
          strokeWidth="2"
        >
          <circle cx="11" cy="11" r="7" />
          <path d="m20 20-4-4" />
        </svg>
        <input
          id="codigo-especial"
          ref={field}
          inputMode="numeric"
          autoComplete="off"
          placeholder="Leia ou digite os 12 dígitos"
          className={FIELD_INPUT_CLASS}
          value={codigo}
          aria-invalid={erro ? true : undefined}
          aria-describedby={erro ? "codigo-especial-erro" : undefined}
          onChange={(e) => {
            setCodigo(e.target.value);
            setErro("");
          }}
        />
        <button type="submit" className="acao acao-primaria whitespace-nowrap" disabled={codigo.trim() === ""}>
          Abrir prova
        </button>
      </div>
      {erro && (
        <p id="codigo-especial-erro" role="alert" className="text-sm text-red-700">
          {erro}
        </p>
      )}
    </form>
  );
}
