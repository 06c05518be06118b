// In-person grading: the grader scans a booklet's label (or types it, or the
// envelope's data), the exam is identified against the station's
// distribution, a supervisor releases it when it diverges, and the grading
// form opens; after a save the screen listens again at once. One exam at a
// time: every asynchronous step notes the screen's generation and its result
// is dropped once the screen has moved on. A reader burst never leaves stray
// digits in the manual form.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { useDatabase } from "../../database/useDatabase";
import { useAuth } from "../../services/auth";
import { logDebug } from "../../services/central/log";
import {
  differingQuestions,
  onExamsUpdated,
  type ArbitrationContext,
  type ReviewContext,
} from "../../services/exams/ExamCache";
import { findCachedExam } from "../../services/exams/ExamLookup";
import { readConfrontationContext, readDiscrepancy, type LocalDiscrepancy } from "../../services/grading/benchContext";
import {
  consentCandidates,
  countsWrongPassword,
  isBlocked,
  lockoutState,
  monotonicNow,
  NO_SUPERVISOR_TEXT,
  PASSWORD_ATTEMPT_LIMIT,
  verifySupervisorPassword,
  withPasswordAttempts,
  type AttemptState,
} from "../../services/grading/consent";
import { keepHomologatedGrades, type LocalEvaluation } from "../../services/grading/EvaluationStore";
import { identifyExam, type IdentificationResult } from "../../services/grading/identification";
import {
  caretAfterDigit,
  digitsBefore,
  formatExamLabel,
  formatPartialLabel,
  listAvaliacaoOptions,
  listManualDisciplines,
  parseExamLabel,
  type AvaliacaoOption,
  type ManualDiscipline,
  type ExamLabel,
} from "../../services/grading/label";
import { messageOf, pad } from "../../services/grading/records";
import { registerRelease } from "../../services/grading/release";
import { useBarcodeScanner } from "../../services/grading/useBarcodeScanner";
import { useErrorNotice } from "../../services/notices";
import { useAutoPreload } from "../../services/preload/useAutoPreload";
import { useScannerActive } from "../../services/shell/scanner";
import { isRestartPending } from "../../services/update";
import { BarraCota, useDailyQuota } from "./BarraCota";
import { BarraRevisao } from "./BarraRevisao";
import { EntradaManual, type EntradaManualHandle } from "./EntradaManual";
import { ModalLiberacaoSupervisor } from "./ModalLiberacaoSupervisor";
import { PainelConfrontoArbitro } from "./PainelConfrontoArbitro";
import { PainelGrade } from "./PainelGrade";
import { PainelLateralMetricas } from "./PainelLateralMetricas";
import { playErrorBeep } from "./tones";

export type Passo = "escuta" | "validando" | "liberacao" | "grade";
type Modo = "leitor" | "manual";
type TipoAviso = "leitura" | "validacao" | "prova-aberta";

type Autorizada = Exclude<IdentificationResult, { tipo: "erro" }>;

interface Correcao {
  resultado: Autorizada;
  liberacaoId: string | null;
}

/** What the withdrawal panel gets for a regular exam. */
export interface ProvaDesmembramento {
  provaEnvelopeId: string | null;
  disciplinaId: string;
  numEnvelope: number;
  numPosicao: number;
}

export interface PainelPresencialProps {
  exibirBarraCota?: boolean;
  exibirUltimasProvas?: boolean;
  exibirPainelLateral?: boolean;
  beepHabilitado?: boolean;
  exigirAnuenciaSupervisorNotaZero?: boolean;
  baseUrlServidor: string;
  online?: boolean;
  onEdicaoPendente?: (pendente: boolean) => void;
  onCorrecaoAtiva?: (ativa: boolean) => void;
  /** The withdrawal panel shown under a regular (1st or 2nd) grading. */
  desmembramento?: (prova: ProvaDesmembramento, onConcluido: () => void) => ReactNode;
}

export const TEXTS = {
  salva: "Prova gravada com sucesso",
  contingencia:
    "Avaliação salva localmente com sucesso! Prova retida em contingência (aguardando confirmação da central).",
  provaAberta: "Termine ou cancele esta prova antes de bipar a próxima",
  leituraInvalida: "Código de barras inválido",
  sessaoExpirada: "Sessão expirada. Efetue login novamente.",
  semCorretor: "Nenhum corretor autenticado.",
  semSessao: "Sessão indisponível para liberar a prova.",
} as const;

const NOTICE_MS = 3000;
const SAVED_MS = 4000;
const M_GAP_MS = 50;
const RELEASE_OPERATION = "LIBERACAO_PRESENCIAL";

const isRegrading = (c: Correcao | null) =>
  c !== null &&
  c.liberacaoId !== null &&
  c.resultado.tipo === "divergente" &&
  c.resultado.motivo.includes("JA_CORRIGIDA");

function isEditable(el: EventTarget | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  return el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT" || el.isContentEditable;
}

function BookletImage({ label }: { label: boolean }) {
  return (
    <svg
      role="img"
      aria-label={label ? "Código de barras" : "Sem código de barras"}
      viewBox="0 0 80 100"
      className="h-20 w-16 shrink-0"
    >
      <rect x="4" y="4" width="72" height="92" rx="4" fill="#fff" stroke="#64748b" strokeWidth="3" />
      <rect x="14" y="50" width="52" height="4" fill="#cbd5e1" />
      <rect x="14" y="62" width="52" height="4" fill="#cbd5e1" />
      <rect x="14" y="74" width="36" height="4" fill="#cbd5e1" />
      {label ? (
        <g fill="#0f172a">
          {[14, 18, 20, 25, 28, 30, 35, 38, 42, 44, 48, 52, 55, 58, 62, 64].map((x, i) => (
            <rect key={x} x={x} y="14" width={i % 3 === 0 ? 2 : 1} height="22" />
          ))}
        </g>
      ) : (
        <rect x="14" y="14" width="52" height="22" fill="none" stroke="#94a3b8" strokeDasharray="4 3" />
      )}
    </svg>
  );
}

export function PainelPresencial({
  exibirBarraCota = false,
  exibirUltimasProvas = false,
  exibirPainelLateral = false,
  beepHabilitado = true,
  exigirAnuenciaSupervisorNotaZero = true,
  baseUrlServidor,
  online = false,
  onEdicaoPendente,
  onCorrecaoAtiva,
  desmembramento,
}: PainelPresencialProps) {
  const { db, isReady } = useDatabase();
  const { usuario, sessao, avisoTTL, concluirProvaAtual } = useAuth();
  const scannerAllowed = useScannerActive();

  const [passo, setPasso] = useState<Passo>("escuta");
  const [modo, setModo] = useState<Modo>("leitor");
  const [digitado, setDigitado] = useState("");
  const [rotulo, setRotulo] = useState<ExamLabel | null>(null);
  const [correcao, setCorrecao] = useState<Correcao | null>(null);
  const [contextoRevisao, setContextoRevisao] = useState<{ de: Correcao; ctx: ReviewContext | null } | null>(null);
  const [contextoArbitragem, setContextoArbitragem] = useState<{
    de: Correcao;
    ctx: ArbitrationContext | null;
    discrepancia: LocalDiscrepancy | null;
  } | null>(null);
  const [provaCacheId, setProvaCacheId] = useState<{ de: Correcao; id: string } | null>(null);
  const [notasVisiveis, setNotasVisiveis] = useState(false);
  const [manter, setManter] = useState({ confirmando: false, gravando: false, erro: null as string | null });
  const [avisoLiberacao, setAvisoLiberacao] = useState<string | null>(null);
  const [tentativas, setTentativas] = useState<{ chave: string; estado: AttemptState } | null>(null);
  const [, setTick] = useState(0);
  const [avaliacoes, setAvaliacoes] = useState<AvaliacaoOption[]>([]);
  const [disciplinasManuais, setDisciplinasManuais] = useState<ManualDiscipline[]>([]);
  const [ultimaAvaliacao, setUltimaAvaliacao] = useState<string>("");
  const [aviso, setAviso] = useState<{ tipo: TipoAviso; texto: string } | null>(null);
  const [toast, setToast] = useState<string | null>(null);
  const [edicaoPendente, setEdicaoPendente] = useState(false);

  const generation = useRef(0);
  const [section, setSection] = useState<HTMLElement | null>(null);
  const readerCard = useRef<HTMLDivElement>(null);
  const labelField = useRef<HTMLInputElement>(null);
  const manual = useRef<EntradaManualHandle>(null);
  const identifying = useRef<HTMLDivElement>(null);
  const savedLabel = useRef<string | null>(null);
  const pendingCaret = useRef<number | null>(null);
  const lastKey = useRef<string>("");
  const lastKeyAt = useRef(Number.NEGATIVE_INFINITY);
  const manterFocus = useRef<HTMLElement | null>(null);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const preload = useAutoPreload({ baseUrlServidor, online, emEscuta: passo === "escuta" });
  useErrorNotice("grade-pre-carga", preload.erro);
  const quota = useDailyQuota(exibirBarraCota ? usuario?.id : null);
  const server = sessao?.servidor_url ?? null;

  // The shell's flags.
  useEffect(() => onCorrecaoAtiva?.(passo === "grade"), [passo, onCorrecaoAtiva]);
  useEffect(
    () => () => {
      generation.current++;
      onCorrecaoAtiva?.(false);
      onEdicaoPendente?.(false);
      clearTimeout(noticeTimer.current);
      clearTimeout(toastTimer.current);
    },
    // once, when the screen closes
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  const reportEdit = useCallback(
    (pendente: boolean) => {
      setEdicaoPendente(pendente);
      onEdicaoPendente?.(pendente);
    },
    [onEdicaoPendente],
  );

  const showNotice = useCallback((tipo: TipoAviso, texto: string) => {
    clearTimeout(noticeTimer.current);
    setAviso({ tipo, texto });
    noticeTimer.current = setTimeout(() => setAviso(null), NOTICE_MS);
  }, []);
  const clearNotice = useCallback(() => {
    clearTimeout(noticeTimer.current);
    setAviso(null);
  }, []);
  const tone = useCallback(() => {
    if (beepHabilitado) playErrorBeep();
  }, [beepHabilitado]);

  const backToListening = useCallback(() => {
    generation.current++;
    setRotulo(null);
    setCorrecao(null);
    setAvisoLiberacao(null);
    setDigitado("");
    setTentativas(null);
    setContextoRevisao(null);
    setContextoArbitragem(null);
    setProvaCacheId(null);
    setManter({ confirmando: false, gravando: false, erro: null });
    setModo("leitor");
    setPasso("escuta");
    reportEdit(false);
  }, [reportEdit]);

  // Entering "escuta": the reader card takes the focus.
  useEffect(() => {
    if (passo === "escuta") readerCard.current?.focus();
    if (passo === "validando") identifying.current?.focus();
  }, [passo]);

  const refuse = useCallback(
    (label: ExamLabel | null, mensagem: string) => {
      const codigo = label ? formatExamLabel(label) : "";
      logDebug("Presencial:ProvaRecusada", `codigo=${codigo} motivo=${JSON.stringify(mensagem)}`);
      tone();
      backToListening();
      showNotice("validacao", mensagem);
    },
    [tone, backToListening, showNotice],
  );

  const attemptKey = (disciplinaId: string) =>
    JSON.stringify([usuario?.id ?? null, server ?? (baseUrlServidor || ""), disciplinaId]);

  const identify = async (label: ExamLabel) => {
    if (isRestartPending() || preload.carregando) return;
    const ttl = Number(sessao?.ttl_expiracao);
    if (avisoTTL || (sessao && Number.isFinite(ttl) && ttl <= Date.now())) {
      showNotice("validacao", TEXTS.sessaoExpirada);
      void concluirProvaAtual();
      return;
    }
    clearNotice();
    if (label.codAvaliacao !== null) setUltimaAvaliacao(String(label.codAvaliacao));
    const mine = ++generation.current;
    setRotulo(label);
    setPasso("validando");
    const stale = () => isRestartPending() || generation.current !== mine;
    try {
      if (!usuario) return refuse(label, TEXTS.semCorretor);
      if (!db) throw new Error("Banco de dados indisponível.");
      const result = await identifyExam(db, usuario.id, label, Date.now());
      if (stale()) return;
      if (result.tipo === "erro") return refuse(label, result.mensagem);
      if (result.tipo === "autorizada") {
        setCorrecao({ resultado: result, liberacaoId: null });
        setPasso("grade");
        return;
      }
      const recorrecao = result.motivo.includes("JA_CORRIGIDA");
      const candidatos = await consentCandidates(db, usuario.id, result.disciplina.id, recorrecao);
      if (stale()) return;
      logDebug("Presencial:Divergencia", `codigo=${formatExamLabel(label)} motivo=${result.motivo}`);
      const chave = attemptKey(result.disciplina.id);
      setTentativas({ chave, estado: lockoutState(db, chave) });
      setAvisoLiberacao(candidatos.length === 0 ? NO_SUPERVISOR_TEXT : null);
      setCorrecao({ resultado: result, liberacaoId: null });
      setPasso("liberacao");
    } catch (error) {
      if (generation.current !== mine) return;
      refuse(label, `Falha ao validar a prova: ${messageOf(error)}`);
    }
  };

  // The lock-out: the screen follows the state's changes and looks again when the block ends.
  const estado = tentativas?.estado ?? null;
  useEffect(() => {
    if (!estado) return;
    const listener = () => setTick((n) => n + 1);
    estado.ouvintes.add(listener);
    return () => void estado.ouvintes.delete(listener);
  }, [estado]);
  const bloqueadoAte = estado?.bloqueadoAte ?? 0;
  useEffect(() => {
    if (!estado || !db || bloqueadoAte <= 0 || !tentativas) return;
    const chave = tentativas.chave;
    const timer = setTimeout(
      () => {
        lockoutState(db, chave);
        setTick((n) => n + 1);
      },
      Math.max(0, bloqueadoAte - monotonicNow()) + 50,
    );
    return () => clearTimeout(timer);
  }, [estado, bloqueadoAte, db, tentativas]);

  const release = async (senha: string) => {
    const mine = generation.current;
    const r = correcao?.resultado;
    if (!usuario || !rotulo || !tentativas || !db || !r || r.tipo !== "divergente" || !r.motivo) {
      throw new Error(TEXTS.semSessao);
    }
    const codigo = formatExamLabel(rotulo);
    const recorrecao = r.motivo.includes("JA_CORRIGIDA");
    const supervisor = await withPasswordAttempts(
      tentativas.estado,
      {
        operacao: RELEASE_OPERATION,
        detalhe: `codigoProva=${codigo} disciplina=${r.disciplina.id} divergencias=${r.motivo}`,
      },
      countsWrongPassword,
      () => verifySupervisorPassword(db, { corretorId: usuario.id, disciplinaId: r.disciplina.id, senha, recorrecao }),
    );
    if (isRestartPending() || generation.current !== mine) return;
    const id = await registerRelease(db, {
      corretorId: usuario.id,
      supervisorId: supervisor.id,
      disciplinaId: r.disciplina.id,
      prova: r.prova,
      motivo: r.motivo,
      identificacao: rotulo,
    });
    logDebug("Presencial:Liberacao", `id=${id} supervisor=${supervisor.id} motivo=${r.motivo}`);
    if (isRestartPending() || generation.current !== mine) return;
    setCorrecao({ resultado: r, liberacaoId: id });
    setAvisoLiberacao(null);
    setPasso("grade");
  };

  const afterSave = useCallback(
    (avaliacao: Pick<LocalEvaluation, "id_prova_envelope">) => {
      const contingencia = String(avaliacao.id_prova_envelope ?? "").startsWith("CONTINGENCIA:");
      clearTimeout(toastTimer.current);
      setToast(contingencia ? TEXTS.contingencia : TEXTS.salva);
      toastTimer.current = setTimeout(() => setToast(null), SAVED_MS);
      backToListening();
    },
    [backToListening],
  );

  // The bench context of an arbitration or a review, tagged with its grading.
  const avaliador = correcao?.resultado.prova.numAvaliador ?? null;
  useEffect(() => {
    if (passo !== "grade" || !correcao || !db || !usuario || !server) return;
    if (avaliador !== 3 && avaliador !== 4) return;
    const de = correcao;
    const prova = de.resultado.prova;
    queueMicrotask(() => {
      setContextoRevisao(null);
      setContextoArbitragem(null);
      setProvaCacheId(null);
      setNotasVisiveis(false);
      setManter({ confirmando: false, gravando: false, erro: null });
    });
    let alive = true;
    (async () => {
      const row = await findCachedExam(db, {
        usuarioId: usuario.id,
        servidorUrl: server,
        disciplinaId: de.resultado.disciplina.id,
        numEnvelope: prova.numEnvelope,
        numAvaliador: prova.numAvaliador,
        numPosicao: prova.numPosicao,
        provaEnvelopeId: prova.provaEnvelopeId,
      });
      if (!row || !alive) return;
      setProvaCacheId({ de, id: row.id });
      const ctx = await readConfrontationContext(db, row);
      const discrepancia = avaliador === 3 ? await readDiscrepancy(db, row) : null;
      if (!alive) return;
      if (avaliador === 4) setContextoRevisao({ de, ctx: ctx?.tipo === "revisao" ? ctx : null });
      else setContextoArbitragem({ de, ctx: ctx?.tipo === "arbitragem" ? ctx : null, discrepancia });
    })().catch(() => {
      // the contexts stay empty; grading goes on with the grid
    });
    return () => {
      alive = false;
    };
  }, [passo, correcao, avaliador, db, usuario, server]);

  const revisao = contextoRevisao && contextoRevisao.de === correcao ? contextoRevisao.ctx : null;
  const arbitragem = contextoArbitragem && contextoArbitragem.de === correcao ? contextoArbitragem : null;
  const cacheId = provaCacheId && provaCacheId.de === correcao ? provaCacheId.id : null;
  const manterAplica =
    passo === "grade" &&
    avaliador === 4 &&
    !isRegrading(correcao) &&
    revisao !== null &&
    revisao.homologadas !== null &&
    Object.keys(revisao.homologadas).length > 0;

  const askKeep = useCallback(() => {
    if (manter.confirmando || manter.gravando) return;
    manterFocus.current = document.activeElement as HTMLElement | null;
    setManter((m) => ({ ...m, confirmando: true, erro: null }));
  }, [manter.confirmando, manter.gravando]);

  const confirmKeep = async () => {
    if (!db || !usuario || !correcao || !cacheId || manter.gravando) return;
    const mine = generation.current;
    setManter({ confirmando: true, gravando: true, erro: null });
    try {
      const row = await keepHomologatedGrades(db, {
        provaCacheId: cacheId,
        corretorId: usuario.id,
        prova: { ...correcao.resultado.prova, liberacaoId: correcao.liberacaoId },
      });
      const ended = await concluirProvaAtual();
      if (ended || generation.current !== mine) return;
      afterSave(row);
    } catch (error) {
      if (generation.current !== mine) return;
      setManter({ confirmando: false, gravando: false, erro: messageOf(error) });
    }
  };
  const manterAtivo = manter.confirmando || manter.gravando;
  useEffect(() => {
    if (manterAtivo) return;
    const el = manterFocus.current;
    manterFocus.current = null;
    if (el && el.isConnected) el.focus();
  }, [manterAtivo]);

  // Keys: F2 switches to manual entry; M asks for "Manter Notas".
  const listenable = scannerAllowed && !preload.carregando;
  const keyState = useRef({ passo, listenable, manterAplica, askKeep });
  useLayoutEffect(() => {
    keyState.current = { passo, listenable, manterAplica, askKeep };
  });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const now = monotonicNow();
      const gap = now - lastKeyAt.current;
      lastKeyAt.current = now;
      const s = keyState.current;
      if (!s.listenable) return;
      if (e.key === "F2" && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey && s.passo === "escuta") {
        e.preventDefault();
        clearNotice();
        flushSync(() => setModo("manual"));
        manual.current?.focusFirst();
        return;
      }
      if ((e.key === "m" || e.key === "M") && !e.ctrlKey && !e.altKey && !e.metaKey && s.manterAplica) {
        if (e.repeat || gap <= M_GAP_MS || isEditable(e.target)) return;
        if (document.querySelector("[aria-modal='true']")) return;
        e.preventDefault();
        e.stopPropagation();
        s.askKeep();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [clearNotice]);

  // Examination list for manual entry.
  useEffect(() => {
    if (passo !== "escuta" || !db || !isReady) return;
    let latest = 0;
    let alive = true;
    const read = () => {
      const mine = ++latest;
      listManualDisciplines(db, server).then(
        (list) => {
          if (alive && mine === latest) setDisciplinasManuais(list);
        },
        (error) => logDebug("Presencial:DisciplinasManuais", `falha ao carregar: ${messageOf(error)}`),
      );
      listAvaliacaoOptions(db, server).then(
        (list) => {
          if (alive && mine === latest) setAvaliacoes(list);
        },
        (error) => {
          if (alive && mine === latest)
            logDebug("Presencial:AvaliacoesDisponiveis", `falha ao carregar: ${messageOf(error)}`);
        },
      );
    };
    read();
    const stop = onExamsUpdated(read);
    return () => {
      alive = false;
      stop();
    };
  }, [passo, modo, db, isReady, server]);
  const avaliacaoInicial = avaliacoes.length === 1 ? String(avaliacoes[0].codAvaliacao) : ultimaAvaliacao;

  // Reading bad labels.
  const badRead = (motivo: string, texto: string, restaurar: boolean) => {
    if (restaurar) restoreSaved();
    else savedLabel.current = null;
    logDebug("Presencial:LeituraInvalida", `motivo=${motivo} texto=${JSON.stringify(texto)}`);
    tone();
    showNotice("leitura", TEXTS.leituraInvalida);
  };
  const restoreSaved = () => {
    if (savedLabel.current !== null) setDigitado(savedLabel.current);
    savedLabel.current = null;
    manual.current?.restore();
  };

  // The reader, in the capture phase, while listening with no pre-load.
  useBarcodeScanner({
    ativo: passo === "escuta" && !preload.carregando,
    faseCaptura: true,
    escopoEditavel: section,
    onInicioSequencia: () => {
      savedLabel.current = digitado;
      manual.current?.snapshot();
    },
    onBufferChange: (buffer) => {
      if (buffer === "" || document.activeElement === labelField.current) return;
      if (buffer.length >= 6) {
        manual.current?.restore();
        const typed = buffer.slice(0, -1).slice(0, 12);
        flushSync(() => {
          setModo("leitor");
          setDigitado(typed);
        });
        const field = labelField.current;
        if (field) {
          field.focus();
          const end = field.value.length;
          field.setSelectionRange(end, end);
        }
      } else if (modo === "leitor") {
        setDigitado(buffer);
      }
    },
    onRajadaExpirada: () => restoreSaved(),
    onLeitura: (label) => {
      if (isRestartPending()) return;
      savedLabel.current = null;
      setDigitado("");
      void identify(label);
    },
    onLeituraInvalida: (motivo, texto) => badRead(motivo, texto, true),
  });

  // The label field.
  useLayoutEffect(() => {
    if (pendingCaret.current === null || !labelField.current) return;
    const caret = pendingCaret.current;
    pendingCaret.current = null;
    labelField.current.setSelectionRange(caret, caret);
  });
  const setTypedWithCaret = (digits: string, digitCaret: number) => {
    setDigitado(digits);
    pendingCaret.current = caretAfterDigit(formatPartialLabel(digits), digitCaret);
  };
  const onLabelChange = (text: string, caret: number) => {
    const previous = formatPartialLabel(digitado);
    let digits = text.replace(/[^0-9]/g, "");
    let at = digitsBefore(text, caret);
    if (digits === digitado && text.length < previous.length) {
      if (lastKey.current === "Delete") digits = digits.slice(0, at) + digits.slice(at + 1);
      else if (at > 0) {
        digits = digits.slice(0, at - 1) + digits.slice(at);
        at -= 1;
      }
    }
    digits = digits.slice(0, 12);
    setTypedWithCaret(digits, Math.min(at, digits.length));
  };
  const submitLabel = () => {
    const digits = digitado.slice(0, 12);
    if (digits === "") return;
    setDigitado("");
    const parsed = parseExamLabel(digits);
    if (parsed.ok) void identify(parsed.identificacao);
    else badRead(parsed.motivo, digits, false);
  };

  const labelEnabled = modo === "leitor" && !preload.carregando;
  const manualEnabled = modo === "manual" && !preload.carregando;
  const sidePanel = exibirPainelLateral || exibirUltimasProvas;

  const cancelManual = () => {
    manual.current?.clear();
    setModo("leitor");
    readerCard.current?.focus();
  };

  const prova = correcao?.resultado.prova ?? null;
  const header =
    correcao && prova ? (
      <span className="flex flex-col">
        <span data-testid="cabecalho-disciplina">{correcao.resultado.disciplina.nome}</span>
        <span data-testid="cabecalho-prova" className="text-sm font-normal text-slate-600">
          Envelope {pad(prova.numEnvelope, 4)} · Posição {pad(prova.numPosicao, 2)} · Avaliador {prova.numAvaliador}
        </span>
      </span>
    ) : null;

  const cardClass = (selected: boolean) =>
    `flex flex-col gap-3 rounded-lg border-2 p-4 outline-none focus-visible:ring-4 focus-visible:ring-blue-300 ${
      selected
        ? "border-brand-primary bg-brand-primary/5 ring-2 ring-brand-primary/30"
        : "border-slate-200 bg-white opacity-60"
    }`;
  const selectByClick = (target: EventTarget, next: Modo) => {
    if (target instanceof Element && target.closest("button, input, select, textarea, label")) return;
    if (modo === next) return;
    setModo(next);
    if (next === "manual") queueMicrotask(() => manual.current?.focusFirst());
  };

  const blockedByAttempts = estado !== null && estado.falhas >= PASSWORD_ATTEMPT_LIMIT && isBlocked(estado);

  return (
    <section
      ref={setSection}
      aria-label="Correção presencial"
      data-testid="painel-presencial"
      className="flex max-h-full flex-col gap-4 overflow-y-auto"
    >
      {exibirBarraCota && <BarraCota {...quota} />}

      {passo === "escuta" && (
        <div className={`grid gap-4 ${sidePanel ? "lg:grid-cols-[1fr_1fr_18rem]" : "md:grid-cols-2"}`}>
          <div className="flex flex-col gap-1 md:col-span-2">
            <h2 className="text-lg font-semibold text-slate-900">Nova correção de prova</h2>
            <p className="text-sm text-slate-700">
              Passe o leitor na etiqueta da prova ou utilize a identificação manual pelos dados do envelope.
            </p>
            <div>
              <button
                type="button"
                data-testid="abrir-entrada-manual"
                className="acao"
                onClick={() => {
                  clearNotice();
                  flushSync(() => setModo("manual"));
                  manual.current?.focusFirst();
                }}
              >
                Não tenho o código de barras [F2]
              </button>
            </div>
            {(preload.carregando || preload.erro) && (
              <div className="flex flex-wrap items-center gap-2 text-sm">
                {preload.erro ? (
                  <p role="alert" className="text-red-700">
                    {preload.erro}
                  </p>
                ) : (
                  <p role="status" className="text-slate-700">
                    {preload.mensagem ?? "Carregando dados das provas…"}
                  </p>
                )}
                {preload.erro && (
                  <button type="button" className="acao" disabled={!online} onClick={preload.tentarNovamente}>
                    Tentar carregar novamente
                  </button>
                )}
              </div>
            )}
          </div>
          <div
            ref={readerCard}
            tabIndex={0}
            aria-live="polite"
            data-testid="tela-escuta"
            data-selecionado={modo === "leitor" ? "true" : "false"}
            className={cardClass(modo === "leitor")}
            onClick={(e) => selectByClick(e.target, "leitor")}
          >
            <div className="flex items-start gap-3">
              <BookletImage label />
              <div className="flex flex-col gap-2">
                <label className="flex items-center gap-2 font-semibold text-slate-900">
                  <input
                    type="radio"
                    id="modo-identificacao-leitor"
                    data-testid="radio-modo-leitor"
                    name="modo-identificacao"
                    checked={modo === "leitor"}
                    onChange={() => setModo("leitor")}
                  />
                  Tenho o código de barras
                </label>
                <p className="text-sm text-slate-700">
                  Aguardando leitura do código de barras. Bipe com o leitor ou digite os 12 dígitos.
                </p>
              </div>
            </div>
            <label htmlFor="input-codigo-barras" className="text-sm font-medium text-slate-800">
              Use o leitor:
            </label>
            <input
              ref={labelField}
              id="input-codigo-barras"
              data-testid="input-codigo-barras"
              type="text"
              inputMode="numeric"
              autoComplete="off"
              maxLength={17}
              placeholder="##.##.####.##.#.#"
              value={formatPartialLabel(digitado)}
              disabled={!labelEnabled}
              onFocus={(e) => e.currentTarget.select()}
              onKeyDown={(e) => {
                lastKey.current = e.key;
                if (e.key === "Enter" && !e.defaultPrevented) {
                  e.preventDefault();
                  submitLabel();
                } else if (e.key === "Escape") {
                  e.preventDefault();
                  setDigitado("");
                  readerCard.current?.focus();
                }
              }}
              onChange={(e) => onLabelChange(e.target.value, e.target.selectionStart ?? e.target.value.length)}
              onPaste={(e) => {
                e.preventDefault();
                const pasted = e.clipboardData.getData("text").replace(/[^0-9]/g, "");
                const input = e.currentTarget;
                const value = input.value;
                const from = digitsBefore(value, input.selectionStart ?? value.length);
                const to = digitsBefore(value, input.selectionEnd ?? value.length);
                const digits = (digitado.slice(0, from) + pasted + digitado.slice(to)).slice(0, 12);
                setTypedWithCaret(digits, Math.min(from + pasted.length, digits.length));
              }}
              className="w-full rounded border border-slate-400 px-3 py-2 font-mono text-lg tracking-wider disabled:bg-slate-100 focus-visible:outline focus-visible:outline-2 focus-visible:outline-blue-700"
            />
            <p className="text-xs text-slate-600">
              Passe o leitor na etiqueta da prova. A grade abre assim que a prova for identificada.
            </p>
            <div>
              <button
                type="button"
                data-testid="btn-corrigir-barcode"
                className="acao acao-primaria"
                disabled={!labelEnabled}
                onClick={submitLabel}
              >
                Corrigir [Enter]
              </button>
            </div>
          </div>
          <div
            data-testid="card-entrada-manual"
            className={cardClass(modo === "manual")}
            onClick={(e) => selectByClick(e.target, "manual")}
          >
            <div className="flex items-start gap-3">
              <BookletImage label={false} />
              <div className="flex flex-col gap-2">
                <label className="flex items-center gap-2 font-semibold text-slate-900">
                  <input
                    type="radio"
                    id="modo-identificacao-manual"
                    data-testid="radio-modo-manual"
                    name="modo-identificacao"
                    checked={modo === "manual"}
                    onChange={() => {
                      flushSync(() => setModo("manual"));
                      manual.current?.focusFirst();
                    }}
                  />
                  Não tenho o código de barras
                </label>
                <p className="text-sm text-slate-700">
                  Preencha os campos abaixo caso a etiqueta esteja danificada ou ilegível.
                </p>
              </div>
            </div>
            <EntradaManual
              ref={manual}
              avaliacoes={avaliacoes}
              avaliacaoInicial={avaliacaoInicial}
              disciplinas={disciplinasManuais}
              desabilitado={!manualEnabled}
              onIdentificar={(label) => {
                manual.current?.clear();
                void identify(label);
              }}
              onCancelar={cancelManual}
            />
          </div>
          {sidePanel && (
            <div className="lg:row-span-2">
              <PainelLateralMetricas
                usuarioId={usuario?.id}
                exibirBarraCota={exibirBarraCota}
                exibirUltimasProvas={exibirUltimasProvas || exibirPainelLateral}
              />
            </div>
          )}
        </div>
      )}

      {passo === "validando" && (
        <div
          ref={identifying}
          tabIndex={-1}
          role="status"
          aria-busy="true"
          data-testid="prova-identificada"
          className="flex flex-col gap-1 rounded-lg border border-slate-200 bg-white p-4 outline-none"
        >
          <p className="font-semibold text-slate-900">
            Prova identificada:{" "}
            <span data-testid="prova-identificada-codigo" className="font-mono">
              {rotulo ? formatExamLabel(rotulo) : ""}
            </span>
          </p>
          <p className="text-sm text-slate-700">Conferindo a distribuição...</p>
        </div>
      )}

      {passo === "liberacao" && correcao && correcao.resultado.tipo === "divergente" && rotulo && (
        <ModalLiberacaoSupervisor
          codigoProva={formatExamLabel(rotulo)}
          disciplinaNome={correcao.resultado.disciplina.nome}
          divergencias={correcao.resultado.divergencias}
          avisoBloqueio={avisoLiberacao}
          bloqueadoPorTentativas={blockedByAttempts}
          validacaoPendente={estado?.pendente ?? false}
          onConfirmarSenha={release}
          onCancelar={backToListening}
        />
      )}

      {passo === "grade" && correcao && prova && (
        <div className="flex flex-col gap-3">
          {avaliador === 3 && !isRegrading(correcao) && (
            <PainelConfrontoArbitro
              contexto={arbitragem?.ctx ?? null}
              discrepancia={arbitragem?.discrepancia ?? null}
              notasVisiveis={notasVisiveis}
              onAlternar={() => setNotasVisiveis((v) => !v)}
            />
          )}
          {avaliador === 4 && !isRegrading(correcao) && (
            <BarraRevisao
              contexto={revisao}
              onManter={askKeep}
              gravando={manter.gravando}
              confirmando={manter.confirmando}
              edicaoPendente={edicaoPendente}
              onConfirmarManter={() => void confirmKeep()}
              onCancelarManter={() => setManter((m) => ({ ...m, confirmando: false }))}
              erro={manter.erro}
            />
          )}
          {(avaliador === 1 || avaliador === 2) &&
            desmembramento?.(
              {
                provaEnvelopeId: prova.provaEnvelopeId,
                disciplinaId: correcao.resultado.disciplina.id,
                numEnvelope: prova.numEnvelope,
                numPosicao: prova.numPosicao,
              },
              backToListening,
            )}
          <fieldset
            data-testid="grade-revisao-suspensa"
            disabled={manterAtivo}
            inert={manterAtivo}
            onClickCapture={(e) => {
              if (manterAtivo) e.stopPropagation();
            }}
            onKeyDownCapture={(e) => {
              if (manterAtivo) e.stopPropagation();
            }}
            onChangeCapture={(e) => {
              if (manterAtivo) e.stopPropagation();
            }}
            className="min-w-0 border-0 p-0"
          >
            <PainelGrade
              disciplinaFixa={correcao.resultado.disciplina.id}
              prova={{ ...prova, liberacaoId: correcao.liberacaoId }}
              beepHabilitado={beepHabilitado}
              exigirAnuenciaSupervisorNotaZero={exigirAnuenciaSupervisorNotaZero}
              cabecalho={header}
              questoesDestacadas={
                notasVisiveis && arbitragem?.ctx ? differingQuestions(arbitragem.ctx.c1, arbitragem.ctx.c2) : undefined
              }
              onAvaliacaoGravada={afterSave}
              onCancelar={backToListening}
              onEdicaoPendente={reportEdit}
              onLeituraDescartada={() => {
                logDebug("Presencial:LeituraDescartada", "rajada do leitor com a grade aberta");
                tone();
                showNotice("prova-aberta", TEXTS.provaAberta);
              }}
              escopoLeitor={section}
            />
          </fieldset>
        </div>
      )}

      {aviso && (
        <p
          role="status"
          data-testid={
            aviso.tipo === "leitura"
              ? "aviso-leitura-invalida"
              : aviso.tipo === "validacao"
                ? "aviso-validacao"
                : "aviso-prova-aberta"
          }
          className="rounded border border-red-300 bg-red-50 px-3 py-2 text-sm font-medium text-red-800"
        >
          {aviso.texto}
        </p>
      )}
      {toast && (
        <div
          role="status"
          data-testid="toast-prova-gravada"
          className="fixed right-4 top-[var(--mx-topo-avisos,1rem)] z-30 max-w-sm rounded-lg bg-emerald-700 px-4 py-3 text-sm font-semibold text-white shadow-lg"
        >
          {toast}
        </div>
      )}
    </section>
  );
}
