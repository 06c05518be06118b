// Online grading: the session's queue of pre-loaded exams, the scanned
// document beside the grading form, the bench panels of arbitrations and
// reviews, and after each save the next exam that is not concluded. The form
// stays locked (disabled, inert, its input swallowed) until the document is on
// screen. Typed grades survive reloads (the exam is retained) and navigation
// (a confirmation is asked). Every asynchronous step carries a generation and
// its late answer is dropped: nothing lands on an exam no longer on screen.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode, type SyntheticEvent } from "react";
import { useDatabase } from "../../database/useDatabase";
import { useAuth } from "../../services/auth";
import { logDebug } from "../../services/central/log";
import {
  DOCUMENT_FAILURE_MESSAGE,
  DOCUMENT_LOADING_MESSAGE,
  isDialogOpen,
  isEditableTarget,
  isKeepGradesKey,
  loadExamDocument,
  releaseAllDocuments,
  setSplitRatio,
  toggleViewerFilter,
  useViewerPreferences,
  watermarkText,
  type OpenDocument,
} from "../../services/documents";
import { differingQuestions, evaluationKind, type BancaContext } from "../../services/exams/ExamCache";
import { readConfrontationContext, readDiscrepancy, type LocalDiscrepancy } from "../../services/grading/benchContext";
import {
  consentCandidates,
  countsWrongPassword,
  lockoutState,
  PASSWORD_ATTEMPT_LIMIT,
  verifySupervisorPassword,
  withPasswordAttempts,
} from "../../services/grading/consent";
import { keepHomologatedGrades } from "../../services/grading/EvaluationStore";
import type { IdentifiedExam } from "../../services/grading/identification";
import { formatExamLabel } from "../../services/grading/label";
import {
  buildOnlineQueue,
  checkRecoveryEligibility,
  isEnvelopeComplete,
  nextPendingExam,
  notifyExamsUpdated,
  onExamsUpdated,
  refreshHomologatedGrades,
  REFRESH_MESSAGES,
  withActiveStatus,
  type QueueEntry,
  type RecoveryEligibility,
} from "../../services/grading/OnlineQueue";
import { messageOf } from "../../services/grading/records";
import { registerRelease } from "../../services/grading/release";
import { useDiscardedScanNotice } from "../../services/grading/useGradeBurstGuard";
import { useErrorNotice } from "../../services/notices";
import { preloadBatch, PreloadCancelledError, preloadGenerationCheck } from "../../services/preload";
import { useScannerActive } from "../../services/shell/scanner";
import { isRestartPending, registerBusyOperation } from "../../services/update";
import { SPECIAL_ATTENTION_EVENT } from "../grading/BarraCota";
import { BarraRevisao } from "../grading/BarraRevisao";
import { ModalLiberacaoSupervisor } from "../grading/ModalLiberacaoSupervisor";
import { PainelConfrontoArbitro } from "../grading/PainelConfrontoArbitro";
import { PainelGrade } from "../grading/PainelGrade";
import { playErrorBeep } from "../grading/tones";
import { VisualizadorProva, type Disponibilidade } from "../viewer/VisualizadorProva";
import { BarraNavegacaoProvas, navigationText } from "./BarraNavegacaoProvas";
import { TelaDividida, useScreenOrientation } from "./TelaDividida";

export const ONLINE_TEXTS = {
  loading: "Carregando provas...",
  empty: 'Nenhuma prova online pré-carregada nesta sessão. Use "Pré-carregar lote" com o servidor acessível.',
  allDone: "Todas as provas desta sessão foram corrigidas.",
  retained:
    "Esta prova saiu do seu lote. As notas digitadas foram mantidas: grave para tentar enviá-las ou descarte-as.",
  saved: "Prova gravada com sucesso",
  concluded: "Esta prova já foi corrigida. A recorreção autorizada começa com a grade em branco.",
  notReplaceable:
    "Esta avaliação não pode ser substituída: confira recibo, sincronização e identidade. Conflitos só permitem recuperar Manter Notas na 4ª avaliação.",
  redo: "Refazer com liberação do supervisor",
  regrade: "Solicitar recorreção autorizada",
  checking: "Conferindo a prova...",
  loadingBench: "Carregando dados da banca...",
  preload: "Pré-carregar lote",
  preloadEditing: "Grave ou descarte a prova em edição antes de pré-carregar o lote.",
  noSupervisor:
    "Nenhum supervisor na banca desta disciplina pode autorizar esta operação. Procure a coordenação da banca.",
  restartPending: "Reinício para atualização em andamento. Aguarde a aplicação reabrir.",
  noSession: "Sessão indisponível para liberar a prova.",
  lockout: "Limite de tentativas de senha excedido (3). Operação bloqueada para segurança.",
  checkRunning: "Uma verificação de senha já está em andamento.",
  documentNoSession: "Sessão indisponível.",
  documentNoExam: "Nenhuma prova ativa.",
  scanIgnored:
    "Leitura do código de barras ignorada: na correção online a prova vem da lista, não do leitor. Nenhuma nota foi alterada.",
} as const;

export const queueFailure = (message: string) => `Falha ao carregar as provas: ${message}`;
export const envelopeDone = (n: unknown) => `Envelope ${String(n)}: todas as provas foram corrigidas.`;
export const envelopeNoRegular = (n: unknown) => `Envelope ${String(n)}: nenhuma prova regular pendente.`;

const TOAST_MS = 4000;

/** The automatic pre-load's marks for the life of the window: server address, colon, session id. */
const autoPreloadMarks = new Set<string>();

export interface PainelOnlineProps {
  beepHabilitado?: boolean;
  exigirAnuenciaSupervisorNotaZero?: boolean;
  baseUrlServidor: string;
  online: boolean;
  carregarDocumento?: (entry: QueueEntry) => Promise<OpenDocument>;
  onEdicaoPendente?: (pendente: boolean) => void;
  onCorrecaoAtiva?: (ativa: boolean) => void;
  /** the withdrawal panel of a regular correction (special attention), when the station has one */
  painelDesmembramento?: (entry: QueueEntry, onConcluido: () => void) => ReactNode;
}

interface RecoveryState {
  eligibility: RecoveryEligibility;
  provaId: string;
  sessaoId: string;
  liberacaoId: string | null;
  chave: string;
  bloqueio: string | null;
  recorrecao: boolean;
}

interface BenchState {
  key: string;
  contexto: BancaContext | null;
  discrepancia: LocalDiscrepancy | null;
}

function swallow(e: SyntheticEvent) {
  e.preventDefault();
  e.stopPropagation();
}

export function PainelOnline({
  beepHabilitado = true,
  exigirAnuenciaSupervisorNotaZero = true,
  baseUrlServidor,
  online,
  carregarDocumento,
  onEdicaoPendente,
  onCorrecaoAtiva,
  painelDesmembramento,
}: PainelOnlineProps) {
  const { db, isReady } = useDatabase();
  const { usuario, sessao, avisoTTL, isOffline, impersonatedBy, concluirProvaAtual } = useAuth();
  const keysActive = useScannerActive();
  const prefs = useViewerPreferences();
  const orientacao = useScreenOrientation();

  const [base, setBase] = useState<QueueEntry[]>([]);
  const [carregado, setCarregado] = useState(false);
  const [ativaId, setAtivaId] = useState<string | null>(null);
  const [retida, setRetida] = useState<QueueEntry | null>(null);
  const [erroFila, setErroFila] = useState<string | null>(null);
  const [edicao, setEdicao] = useState(false);
  const [formKey, setFormKey] = useState(0);
  const [disponibilidade, setDisponibilidade] = useState<Record<string, Disponibilidade>>({});
  const [avisoEnvelope, setAvisoEnvelope] = useState<string | null>(null);
  const [toast, setToast] = useState(0);
  const [troca, setTroca] = useState<QueueEntry | null>(null);
  const [bench, setBench] = useState<BenchState | null>(null);
  const [benchRefresh, setBenchRefresh] = useState(0);
  const [notasVisiveis, setNotasVisiveis] = useState(false);
  const [manterConfirmando, setManterConfirmando] = useState(false);
  const [manterGravando, setManterGravando] = useState(false);
  const [manterErro, setManterErro] = useState<string | null>(null);
  const [recovery, setRecovery] = useState<RecoveryState | null>(null);
  const [conferindo, setConferindo] = useState(false);
  const [erroRecuperacao, setErroRecuperacao] = useState<string | null>(null);
  const [, setTick] = useState(0);
  const [preCarga, setPreCarga] = useState<{ rodando: boolean; progresso: string | null; erro: string | null }>({
    rodando: false,
    progresso: null,
    erro: null,
  });

  const sessaoId = sessao?.id ?? null;
  const usuarioId = usuario?.id ?? null;

  // Everything the asynchronous steps compare against, as of the last render.
  const live = useRef({ ativaId, edicao, avisoTTL, sessaoId, base, retida, recovery });
  useLayoutEffect(() => {
    live.current = { ativaId, edicao, avisoTTL, sessaoId, base, retida, recovery };
  });
  const queueGeneration = useRef(0);
  const afterSaveGeneration = useRef(0);
  const recoveryGeneration = useRef(0);
  const savedHere = useRef(false);
  const keepRunning = useRef(false);

  const fila = withActiveStatus(base, ativaId);
  const ativa = ativaId === null ? null : (fila.find((e) => e.id === ativaId) ?? null);

  // Making an exam active: a fresh form, the document loading, no recovery.
  const activate = useCallback((id: string | null) => {
    recoveryGeneration.current += 1;
    setAtivaId(id);
    setFormKey((k) => k + 1);
    setEdicao(false);
    setRecovery(null);
    setConferindo(false);
    setErroRecuperacao(null);
    setNotasVisiveis(false);
    setManterConfirmando(false);
    setManterErro(null);
    if (id !== null) setDisponibilidade((d) => ({ ...d, [id]: "carregando" }));
  }, []);

  /** Applies a freshly built queue: the retained-exam rule, then the active exam. */
  const applyQueue = useCallback(
    (next: QueueEntry[]) => {
      const { ativaId: active, edicao: editing, avisoTTL: expiring, base: previous, retida: kept } = live.current;
      const queued = active !== null && next.some((e) => e.id === active);
      let retained: QueueEntry | null = null;
      if (active !== null && !queued && editing) {
        retained = previous.find((e) => e.id === active) ?? (kept?.id === active ? kept : null);
      }
      // An exam kept on screen stays at its old place in the list.
      const stays =
        retained ?? (active !== null && !queued && expiring ? (previous.find((e) => e.id === active) ?? null) : null);
      let list = next;
      if (stays) {
        const at = Math.min(
          Math.max(
            0,
            previous.findIndex((e) => e.id === stays.id),
          ),
          next.length,
        );
        list = [...next.slice(0, at), stays, ...next.slice(at)];
      }
      setRetida(retained);
      setBase(list);
      let chosen: string | null;
      if (active !== null && (retained || expiring)) chosen = active;
      else if (queued) chosen = active;
      else
        chosen = next.find((e) => e.status !== "Concluída")?.id ?? (savedHere.current ? null : (next[0]?.id ?? null));
      if (chosen !== active) activate(chosen);
    },
    [activate],
  );

  const reload = useCallback(async () => {
    if (!db) return;
    const mine = ++queueGeneration.current;
    const preload = preloadGenerationCheck();
    try {
      const next = await buildOnlineQueue(db);
      if (mine !== queueGeneration.current) return;
      preload();
      setErroFila(null);
      applyQueue(next);
      setCarregado(true);
    } catch (error) {
      if (mine !== queueGeneration.current || error instanceof PreloadCancelledError) return;
      setErroFila(queueFailure(messageOf(error)));
      setCarregado(true);
    }
  }, [db, applyQueue]);

  // The queue is built on start, when the database is ready, when the user or
  // session changes, on every change of the cached exams and of special attention.
  useEffect(() => {
    if (!db || !isReady) return;
    void reload();
    const stop = onExamsUpdated(() => void reload());
    const onSpecial = () => void reload();
    window.addEventListener(SPECIAL_ATTENTION_EVENT, onSpecial);
    return () => {
      stop();
      window.removeEventListener(SPECIAL_ATTENTION_EVENT, onSpecial);
    };
  }, [db, isReady, reload, usuarioId, sessaoId]);

  // An edit that ends while a retained exam is shown lets the queue drop it.
  useEffect(() => {
    if (!edicao && retida) void reload();
  }, [edicao, retida, reload]);

  // What the shell is told; false for both when the screen goes away.
  const temAtiva = ativa !== null;
  useEffect(() => {
    onEdicaoPendente?.(edicao);
  }, [edicao, onEdicaoPendente]);
  useEffect(() => {
    onCorrecaoAtiva?.(temAtiva);
  }, [temAtiva, onCorrecaoAtiva]);
  const reporters = useRef({ onEdicaoPendente, onCorrecaoAtiva });
  reporters.current = { onEdicaoPendente, onCorrecaoAtiva };
  useEffect(
    () => () => {
      reporters.current.onEdicaoPendente?.(false);
      reporters.current.onCorrecaoAtiva?.(false);
      recoveryGeneration.current += 1;
      queueGeneration.current += 1;
      afterSaveGeneration.current += 1;
    },
    [],
  );

  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(0), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  // A reader's burst while an exam is open was thrown away by the form: the
  // grader hears the error tone and reads why nothing happened.
  const avisoLeitura = useDiscardedScanNotice();
  const showScanNotice = avisoLeitura.mostrar;
  const scanDiscarded = useCallback(() => {
    logDebug("Online:LeituraDescartada", "rajada do leitor com a grade aberta");
    if (beepHabilitado) playErrorBeep();
    showScanNotice();
  }, [beepHabilitado, showScanNotice]);

  // ------------------------------------------------------------ choosing an exam

  const expired = !!sessao && Number(sessao.ttl_expiracao) <= Date.now();
  const requestSelect = (id: string) => {
    if (isRestartPending() || avisoTTL || expired) return;
    if (id === ativaId) return;
    const target = fila.find((e) => e.id === id);
    if (!target) return;
    setAvisoEnvelope(null);
    if (edicao) {
      setTroca(target);
      return;
    }
    activate(id);
  };
  const index = ativaId === null ? -1 : fila.findIndex((e) => e.id === ativaId);

  // ------------------------------------------------------------ after a save

  const afterSave = useCallback(
    async (provaId: string, sessao: string | null) => {
      if (!db || live.current.ativaId !== provaId || live.current.sessaoId !== sessao) return;
      setEdicao(false);
      live.current.edicao = false;
      setToast(Date.now());
      savedHere.current = true;
      queueGeneration.current += 1;
      const mine = ++afterSaveGeneration.current;
      try {
        const next = await buildOnlineQueue(db);
        if (mine !== afterSaveGeneration.current) return;
        setErroFila(null);
        const statused = withActiveStatus(next, provaId);
        const saved = statused.find((e) => e.id === provaId) ?? live.current.base.find((e) => e.id === provaId);
        if (saved && isEnvelopeComplete(statused, saved.chaveEnvelope)) {
          releaseAllDocuments();
          setAvisoEnvelope(envelopeDone(saved.envelope_numero));
        }
        setRetida(null);
        setBase(next);
        activate(nextPendingExam(statused, provaId)?.id ?? null);
      } catch (error) {
        if (mine === afterSaveGeneration.current) setErroFila(queueFailure(messageOf(error)));
      } finally {
        notifyExamsUpdated();
      }
    },
    [db, activate],
  );

  const afterWithdrawal = useCallback(
    async (entry: QueueEntry) => {
      setEdicao(false);
      live.current.edicao = false;
      if (!db) return;
      await reload();
      try {
        const queue = await buildOnlineQueue(db);
        const same = queue.filter((e) => e.chaveEnvelope === entry.chaveEnvelope);
        if (same.every((e) => e.status === "Concluída")) setAvisoEnvelope(envelopeNoRegular(entry.envelope_numero));
      } catch (error) {
        setErroFila(queueFailure(messageOf(error)));
      }
    },
    [db, reload],
  );

  // ------------------------------------------------------------ bench context

  const kind = ativa ? evaluationKind(ativa.num_avaliador) : "correcao";
  const benchKey = ativa
    ? JSON.stringify([ativa.id, ativa.contexto_banca_json ?? null, ativa.pronto_em ?? null, benchRefresh])
    : "";
  useEffect(() => {
    if (!db || !ativa || kind === "correcao") return;
    let current = true;
    const key = benchKey;
    const exam = ativa;
    void Promise.all([readConfrontationContext(db, exam), readDiscrepancy(db, exam)]).then(
      ([contexto, discrepancia]) => {
        if (current) setBench({ key, contexto, discrepancia });
      },
      (error: unknown) => {
        console.error("[PainelOnline] Falha ao carregar o contexto de banca:", error);
        if (current) setBench({ key, contexto: null, discrepancia: null });
      },
    );
    return () => {
      current = false;
    };
    // the key holds everything the read depends on
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [db, benchKey, kind]);
  const benchReady = kind === "correcao" || bench?.key === benchKey;
  const contexto = benchReady && kind !== "correcao" ? (bench?.contexto ?? null) : null;

  // ------------------------------------------------------------ supervised recovery

  const attemptKey = (entry: QueueEntry) =>
    JSON.stringify([entry.dono_usuario_id, entry.servidor_url, entry.disciplina_id]);
  const rejectedUnreleased = !!ativa && ativa.status === "Rejeitada" && !recovery?.liberacaoId;
  const concludedUnreleased = !!ativa && ativa.status === "Concluída" && !recovery?.liberacaoId;

  const startRecovery = async () => {
    if (isRestartPending() || !db || !ativa || !sessao || !usuario || conferindo) return;
    const rejected = ativa.status === "Rejeitada" && !!ativa.rejeicao?.elegivel;
    const concluded = ativa.status === "Concluída";
    if (!rejected && !concluded) return;
    const exam = ativa;
    const mine = ++recoveryGeneration.current;
    const session = sessao.id;
    const preload = preloadGenerationCheck();
    const check = () => {
      preload();
      if (recoveryGeneration.current !== mine || live.current.ativaId !== exam.id || live.current.sessaoId !== session)
        throw new PreloadCancelledError();
    };
    let release: () => void;
    try {
      release = registerBusyOperation("sync");
    } catch (error) {
      setErroRecuperacao(messageOf(error));
      return;
    }
    setConferindo(true);
    setErroRecuperacao(null);
    try {
      if (rejected && exam.rejeicao?.status === "CONFLITO") {
        if (!online || !baseUrlServidor) throw new Error(REFRESH_MESSAGES.centralOffline);
        await refreshHomologatedGrades(db, exam, baseUrlServidor, (d, url) => preloadBatch(d, url), check);
        check();
        setBenchRefresh((n) => n + 1);
        void reload();
      }
      const eligibility = await checkRecoveryEligibility(db, exam, concluded);
      check();
      const recorrecao = eligibility.resultado.motivo.split(",").includes("JA_CORRIGIDA");
      const candidates = await consentCandidates(db, usuario.id, exam.disciplina_id, recorrecao);
      check();
      setRecovery({
        eligibility,
        provaId: exam.id,
        sessaoId: session,
        liberacaoId: null,
        chave: attemptKey(exam),
        bloqueio: candidates.length === 0 ? ONLINE_TEXTS.noSupervisor : null,
        recorrecao,
      });
    } catch (error) {
      if (error instanceof PreloadCancelledError || recoveryGeneration.current !== mine) return;
      setErroRecuperacao(messageOf(error));
    } finally {
      release();
      if (recoveryGeneration.current === mine) setConferindo(false);
    }
  };

  // While the recovery stands, its block is looked at every second.
  useEffect(() => {
    if (!recovery || !db) return;
    const state = lockoutState(db, recovery.chave);
    const refresh = () => setTick((n) => n + 1);
    state.ouvintes.add(refresh);
    const timer = setInterval(() => {
      lockoutState(db, recovery.chave);
      refresh();
    }, 1000);
    return () => {
      clearInterval(timer);
      state.ouvintes.delete(refresh);
    };
  }, [recovery, db]);

  const recoveryButton = useRef<HTMLButtonElement>(null);
  const endRecovery = () => {
    recoveryGeneration.current += 1;
    setRecovery(null);
    setEdicao(false);
    setFormKey((k) => k + 1);
    setTimeout(() => recoveryButton.current?.focus(), 0);
  };

  const confirmPassword = async (senha: string) => {
    if (isRestartPending()) throw new Error(ONLINE_TEXTS.restartPending);
    const rec = live.current.recovery;
    const exam = ativa;
    if (!db || !exam || !rec || !usuario || !sessao) throw new Error(ONLINE_TEXTS.noSession);
    const state = lockoutState(db, rec.chave);
    if (state.falhas >= PASSWORD_ATTEMPT_LIMIT) throw new Error(ONLINE_TEXTS.lockout);
    if (state.pendente) throw new Error(ONLINE_TEXTS.checkRunning);
    const mine = recoveryGeneration.current;
    const release = registerBusyOperation("sync");
    try {
      const supervisor = await withPasswordAttempts(
        state,
        {
          operacao: "RECUPERACAO_ONLINE",
          detalhe: `prova=${String(exam.id_prova_envelope)} disciplina=${exam.disciplina_id}`,
        },
        countsWrongPassword,
        () =>
          verifySupervisorPassword(db, {
            corretorId: usuario.id,
            disciplinaId: exam.disciplina_id,
            senha,
            recorrecao: rec.recorrecao,
          }),
      );
      if (
        recoveryGeneration.current !== mine ||
        live.current.ativaId !== exam.id ||
        live.current.sessaoId !== rec.sessaoId
      )
        return;
      const again = await checkRecoveryEligibility(db, exam, exam.status === "Concluída");
      const liberacaoId = await registerRelease(db, {
        corretorId: usuario.id,
        supervisorId: supervisor.id,
        disciplinaId: exam.disciplina_id,
        prova: again.resultado.prova,
        motivo: again.resultado.motivo,
        identificacao: again.identificacao,
      });
      if (recoveryGeneration.current !== mine || live.current.ativaId !== exam.id) return;
      setRecovery({ ...rec, eligibility: again, liberacaoId });
      setFormKey((k) => k + 1);
    } finally {
      release();
    }
  };

  // ------------------------------------------------------------ keeping the homologated grades

  const released: (IdentifiedExam & { liberacaoId: string }) | null =
    recovery?.liberacaoId && recovery.provaId === ativaId
      ? { ...recovery.eligibility.resultado.prova, liberacaoId: recovery.liberacaoId }
      : null;
  const disp: Disponibilidade = ativa ? (disponibilidade[ativa.id] ?? "carregando") : "carregando";
  const reviewContext = kind === "revisao" && contexto && contexto.tipo === "revisao" ? contexto : null;
  const canKeep =
    !!ativa &&
    disp === "pronto" &&
    kind === "revisao" &&
    ativa.status !== "Concluída" &&
    (ativa.status !== "Rejeitada" || !!released) &&
    !!reviewContext?.homologadas &&
    Object.keys(reviewContext.homologadas).length > 0 &&
    !manterGravando;

  const keepFocus = useRef<HTMLElement | null>(null);
  const openKeep = useCallback(() => {
    keepFocus.current = document.activeElement as HTMLElement | null;
    setManterErro(null);
    setManterConfirmando(true);
  }, []);
  const closeKeep = () => {
    setManterConfirmando(false);
    const back = keepFocus.current;
    if (back?.isConnected) setTimeout(() => back.focus(), 0);
  };
  const keepState = useRef({ canKeep, keysActive, manterConfirmando });
  keepState.current = { canKeep, keysActive, manterConfirmando };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const s = keepState.current;
      if (!isKeepGradesKey(e) || !s.canKeep || !s.keysActive || s.manterConfirmando) return;
      if (isEditableTarget(e.target) || isDialogOpen()) return;
      e.preventDefault();
      e.stopPropagation();
      openKeep();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [openKeep]);

  const confirmKeep = async () => {
    if (!db || !ativa || !usuario || keepRunning.current) return;
    const exam = ativa;
    const session = sessaoId;
    const key = benchKey;
    keepRunning.current = true;
    setManterGravando(true);
    setManterErro(null);
    try {
      await keepHomologatedGrades(db, { provaCacheId: exam.id, corretorId: usuario.id, prova: released });
      if (live.current.ativaId !== exam.id || key !== benchKeyRef.current) return;
      setManterConfirmando(false);
      // True when the grader must leave grading (signed out or the session ran out).
      if (await concluirProvaAtual()) return;
      await afterSave(exam.id, session);
    } catch (error) {
      if (live.current.ativaId === exam.id) setManterErro(messageOf(error));
    } finally {
      keepRunning.current = false;
      setManterGravando(false);
    }
  };
  const benchKeyRef = useRef(benchKey);
  benchKeyRef.current = benchKey;

  // ------------------------------------------------------------ pre-load from the screen

  const preloadKey = JSON.stringify([sessaoId, sessao?.servidor_url ?? null, usuarioId, baseUrlServidor]);
  const preloadKeyRef = useRef(preloadKey);
  const preloadRunning = useRef(false);
  useEffect(() => {
    preloadKeyRef.current = preloadKey;
    preloadRunning.current = false;
    setPreCarga({ rodando: false, progresso: null, erro: null });
  }, [preloadKey]);

  const runPreload = useCallback(async () => {
    if (!db || !baseUrlServidor || preloadRunning.current) return;
    if (live.current.edicao) {
      setPreCarga((p) => ({ ...p, erro: ONLINE_TEXTS.preloadEditing }));
      return;
    }
    const key = preloadKey;
    if (sessaoId) autoPreloadMarks.add(`${baseUrlServidor}:${sessaoId}`);
    preloadRunning.current = true;
    setPreCarga({ rodando: true, progresso: null, erro: null });
    const mineStill = () => preloadKeyRef.current === key;
    try {
      await preloadBatch(db, baseUrlServidor, (p) => {
        if (mineStill())
          setPreCarga((s) => ({ ...s, progresso: `${p.concluidas}/${p.total} provas prontas · ${p.mensagem}` }));
      });
      if (!mineStill()) return;
      notifyExamsUpdated();
    } catch (error) {
      if (!mineStill()) return;
      if (!(error instanceof PreloadCancelledError)) setPreCarga((s) => ({ ...s, erro: messageOf(error) }));
      void reload();
    } finally {
      if (mineStill()) {
        preloadRunning.current = false;
        setPreCarga((s) => ({ ...s, rodando: false }));
      }
    }
  }, [db, baseUrlServidor, preloadKey, sessaoId, reload]);

  // Automatically once per server address and session for the life of the window.
  useEffect(() => {
    if (!online || !db || !isReady || !baseUrlServidor || !sessao || isOffline) return;
    if (Number(sessao.offline_valido) !== 0) return;
    const mark = `${baseUrlServidor}:${sessao.id}`;
    if (autoPreloadMarks.has(mark)) return;
    autoPreloadMarks.add(mark);
    void runPreload();
  }, [online, db, isReady, baseUrlServidor, sessao, isOffline, runPreload]);

  useErrorNotice("provas-online", erroFila);
  useErrorNotice("pre-carga-online", preCarga.erro);
  useErrorNotice("recuperacao-online", erroRecuperacao);

  // ------------------------------------------------------------ document

  const carregar = useCallback((): Promise<OpenDocument> => {
    if (!ativa) return Promise.reject(new Error(ONLINE_TEXTS.documentNoExam));
    if (carregarDocumento) return carregarDocumento(ativa);
    if (!db || !baseUrlServidor || !sessao || !usuario)
      return Promise.reject(new Error(ONLINE_TEXTS.documentNoSession));
    return loadExamDocument(
      db,
      ativa,
      { donoUsuarioId: sessao.usuario_id, servidorUrl: sessao.servidor_url ?? baseUrlServidor, sessaoId: sessao.id },
      undefined,
      watermarkText(usuario.cpf, Date.now(), sessao.id, impersonatedBy?.cpf ?? null),
    );
    // the document is loaded once per exam: its key changes only with the exam
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ativa?.id, carregarDocumento, db, baseUrlServidor, sessaoId]);

  const locked = disp !== "pronto" || manterConfirmando || manterGravando;

  // When the document shows, the grid takes the keyboard unless something else holds the focus.
  const formGroup = useRef<HTMLFieldSetElement>(null);
  useEffect(() => {
    if (locked || !keysActive) return;
    const timer = setTimeout(() => {
      const group = formGroup.current;
      const focused = document.activeElement;
      if (!group || isDialogOpen() || (focused && focused !== document.body && !group.contains(focused))) return;
      if (focused && group.contains(focused)) return;
      group.querySelector<HTMLElement>('[role="radio"]')?.focus();
    }, 0);
    return () => clearTimeout(timer);
  }, [locked, keysActive, ativaId, formKey]);

  // ------------------------------------------------------------ rendering

  const preloadRow = baseUrlServidor ? (
    <div className="flex flex-wrap items-center gap-3 text-sm">
      <button
        type="button"
        className="acao"
        data-testid="pre-carregar-online"
        disabled={preCarga.rodando || !db || edicao}
        title={edicao ? ONLINE_TEXTS.preloadEditing : undefined}
        onClick={() => void runPreload()}
      >
        {ONLINE_TEXTS.preload}
      </button>
      {preCarga.progresso && (
        <span role="status" className="text-brand-muted">
          {preCarga.progresso}
        </span>
      )}
      {preCarga.erro && (
        <span role="alert" className="text-red-700">
          {preCarga.erro}
        </span>
      )}
    </div>
  ) : null;

  const header = ativa && (
    <div className="flex flex-col text-sm">
      <span data-testid="cabecalho-envelope" className="font-semibold">
        Envelope {String(ativa.envelope_numero)} · Posição {ativa.posicaoNoEnvelope} de {ativa.totalNoEnvelope}
      </span>
      <span data-testid="cabecalho-prova-online">
        Prova {String(ativa.id_prova_envelope)} · Avaliador {String(ativa.num_avaliador)}
      </span>
      <span data-testid="cabecalho-fase" className="text-brand-muted">
        {ativa.fase}
      </span>
    </div>
  );

  const recoveryBlock = (text: ReactNode, buttonLabel: string | null) => (
    <>
      {text}
      {buttonLabel && (
        <button
          ref={recoveryButton}
          type="button"
          className="acao acao-primaria self-start"
          data-testid="refazer-prova-online"
          disabled={conferindo}
          onClick={() => void startRecovery()}
        >
          {conferindo ? ONLINE_TEXTS.checking : buttonLabel}
        </button>
      )}
      {erroRecuperacao && (
        <p role="alert" data-testid="erro-recuperacao-online" className="text-sm text-red-700">
          {erroRecuperacao}
        </p>
      )}
    </>
  );

  let gradingArea: ReactNode = null;
  if (ativa && rejectedUnreleased && ativa.rejeicao) {
    gradingArea = (
      <div
        data-testid="prova-rejeitada"
        className="flex flex-col gap-3 rounded-lg border border-amber-300 bg-amber-50 p-4"
      >
        {recoveryBlock(
          <>
            <p role="alert" className="font-medium text-amber-900">
              {ativa.rejeicao.status}: {ativa.rejeicao.motivo}
            </p>
            {!ativa.rejeicao.elegivel && <p className="text-sm text-amber-900">{ONLINE_TEXTS.notReplaceable}</p>}
          </>,
          ativa.rejeicao.elegivel ? ONLINE_TEXTS.redo : null,
        )}
      </div>
    );
  } else if (ativa && concludedUnreleased) {
    gradingArea = (
      <div
        data-testid="prova-ja-concluida"
        role="status"
        className="flex flex-col gap-3 rounded-lg border border-emerald-300 bg-emerald-50 p-4"
      >
        {recoveryBlock(<p className="text-emerald-900">{ONLINE_TEXTS.concluded}</p>, ONLINE_TEXTS.regrade)}
      </div>
    );
  } else if (ativa && !benchReady) {
    gradingArea = (
      <p data-testid="carregando-contexto-banca" role="status" className="text-brand-muted">
        {ONLINE_TEXTS.loadingBench}
      </p>
    );
  } else if (ativa) {
    const regradeOfConcluded = !!released && ativa.status === "Concluída";
    const arbitration = kind === "arbitragem" && contexto?.tipo === "arbitragem" ? contexto : null;
    const destacadas =
      kind === "arbitragem" && notasVisiveis && !regradeOfConcluded && arbitration
        ? differingQuestions(arbitration.c1, arbitration.c2)
        : undefined;
    gradingArea = (
      <div className="flex flex-col gap-3">
        {kind === "arbitragem" && !regradeOfConcluded && (
          <PainelConfrontoArbitro
            contexto={arbitration}
            discrepancia={bench?.discrepancia ?? null}
            notasVisiveis={notasVisiveis}
            onAlternar={() => setNotasVisiveis((v) => !v)}
          />
        )}
        {kind === "revisao" && !regradeOfConcluded && (
          <BarraRevisao
            contexto={reviewContext}
            onManter={() => {
              if (canKeep) openKeep();
            }}
            gravando={manterGravando}
            confirmando={manterConfirmando}
            edicaoPendente={edicao}
            onConfirmarManter={() => void confirmKeep()}
            onCancelarManter={closeKeep}
            erro={manterErro}
          />
        )}
        {kind === "correcao" && painelDesmembramento?.(ativa, () => void afterWithdrawal(ativa))}
        {retida && retida.id === ativa.id && (
          <p
            role="alert"
            data-testid="aviso-prova-retida"
            className="rounded border border-amber-300 bg-amber-50 p-2 text-sm text-amber-900"
          >
            {ONLINE_TEXTS.retained}
          </p>
        )}
        {disp === "carregando" && (
          <p role="status" data-testid="grade-aguardando-documento" className="text-sm text-brand-muted">
            {DOCUMENT_LOADING_MESSAGE}
          </p>
        )}
        {disp === "falhou" && (
          <p role="alert" data-testid="grade-bloqueada-sem-documento" className="text-sm text-red-700">
            {DOCUMENT_FAILURE_MESSAGE}
          </p>
        )}
        {avisoLeitura.visivel && (
          <p
            role="status"
            data-testid="aviso-leitura-descartada"
            className="rounded border border-red-300 bg-red-50 px-3 py-2 text-sm font-medium text-red-800"
          >
            {ONLINE_TEXTS.scanIgnored}
          </p>
        )}
        <fieldset
          ref={formGroup}
          data-testid="grade-revisao-suspensa"
          disabled={locked}
          inert={locked}
          aria-disabled={locked}
          className={`min-w-0 ${locked ? "pointer-events-none opacity-60" : ""}`}
          onClickCapture={locked ? swallow : undefined}
          onKeyDownCapture={locked ? swallow : undefined}
          onChangeCapture={locked ? swallow : undefined}
          onInputCapture={locked ? swallow : undefined}
        >
          <PainelGrade
            key={`${ativa.id}#${formKey}`}
            disciplinaFixa={ativa.disciplina_id}
            provaCacheId={ativa.id}
            prova={released}
            beepHabilitado={beepHabilitado}
            exigirAnuenciaSupervisorNotaZero={exigirAnuenciaSupervisorNotaZero}
            cabecalho={header}
            questoesDestacadas={destacadas}
            exigirParecer={ativa.exigirParecerRevisao}
            onEdicaoPendente={(p) => {
              live.current.edicao = p;
              setEdicao(p);
            }}
            onAvaliacaoGravada={() => void afterSave(ativa.id, sessaoId)}
            onCancelar={released ? endRecovery : undefined}
            onLeituraDescartada={scanDiscarded}
          />
        </fieldset>
      </div>
    );
  }

  const rec = recovery && ativa && recovery.provaId === ativa.id && !recovery.liberacaoId ? recovery : null;
  const attempts = rec && db ? lockoutState(db, rec.chave) : null;

  return (
    <section
      data-testid="tela-correcao-online"
      aria-label="Correção online"
      className="flex min-h-0 flex-1 flex-col gap-3"
    >
      {preloadRow}
      <BarraNavegacaoProvas
        fila={fila}
        ativaId={ativaId}
        onSelecionar={requestSelect}
        onAnterior={() => index > 0 && requestSelect(fila[index - 1].id)}
        onProxima={() => index >= 0 && index < fila.length - 1 && requestSelect(fila[index + 1].id)}
        teclasAtivas={keysActive}
      />
      {erroFila && (
        <p role="alert" className="text-sm text-red-700">
          {erroFila}
        </p>
      )}
      {avisoEnvelope && (
        <div
          role="status"
          data-testid="aviso-envelope-concluido"
          className="rounded border border-emerald-300 bg-emerald-50 p-2 text-sm"
        >
          <strong className="mr-2">Envelope concluído</strong>
          {avisoEnvelope}
        </div>
      )}
      {troca && (
        <div
          role="alertdialog"
          aria-label="Descartar notas não gravadas"
          aria-modal="true"
          data-testid="confirmacao-troca-prova"
          className="rounded-lg border border-amber-400 bg-amber-50 p-3"
        >
          <p className="text-sm text-amber-950">
            Há notas ou parecer não gravados nesta prova. Ao trocar para {navigationText(troca)}, as notas e o parecer
            serão descartados.
          </p>
          <div className="mt-2 flex gap-2">
            <button
              type="button"
              className="acao"
              data-testid="confirmar-troca-prova"
              onClick={() => {
                const target = troca;
                setTroca(null);
                activate(target.id);
              }}
            >
              Descartar e trocar
            </button>
            <button
              type="button"
              className="acao acao-primaria"
              data-testid="cancelar-troca-prova"
              autoFocus
              onClick={() => setTroca(null)}
            >
              Continuar nesta prova
            </button>
          </div>
        </div>
      )}
      {!ativa ? (
        <p role="status" data-testid="online-sem-prova" className="text-brand-muted">
          {!carregado ? ONLINE_TEXTS.loading : fila.length === 0 ? ONLINE_TEXTS.empty : ONLINE_TEXTS.allDone}
        </p>
      ) : (
        <TelaDividida
          orientacao={orientacao}
          proporcao={prefs.proporcao[orientacao]}
          onProporcao={(v) => setSplitRatio(orientacao, v)}
          documento={
            sessao && (
              <VisualizadorProva
                key={ativa.id}
                chaveDocumento={ativa.id}
                carregar={carregar}
                cpf={usuario?.cpf}
                sessaoId={sessao.id}
                cpfOperador={impersonatedBy?.cpf ?? null}
                filtros={prefs.filtros}
                onAlternarFiltro={toggleViewerFilter}
                rotulo={`Prova ${String(ativa.id_prova_envelope)}`}
                teclasAtivas={keysActive}
                onDisponibilidade={(d) => {
                  const id = ativa.id;
                  setDisponibilidade((all) => (all[id] === d ? all : { ...all, [id]: d }));
                }}
              />
            )
          }
          grade={<div className="p-2">{gradingArea}</div>}
        />
      )}
      {rec && attempts && (
        <ModalLiberacaoSupervisor
          codigoProva={formatExamLabel(rec.eligibility.identificacao)}
          disciplinaNome={rec.eligibility.resultado.disciplina.nome}
          divergencias={rec.eligibility.resultado.divergencias}
          avisoBloqueio={rec.bloqueio}
          bloqueadoPorTentativas={attempts.falhas >= PASSWORD_ATTEMPT_LIMIT}
          validacaoPendente={attempts.pendente}
          onConfirmarSenha={confirmPassword}
          onCancelar={endRecovery}
        />
      )}
      {toast > 0 && (
        <div
          role="status"
          data-testid="toast-prova-gravada-online"
          className="fixed right-4 top-[var(--mx-topo-avisos,1rem)] z-30 rounded-lg bg-emerald-700 px-4 py-2 font-semibold text-white shadow-lg"
        >
          {ONLINE_TEXTS.saved}
        </div>
      )}
    </section>
  );
}
