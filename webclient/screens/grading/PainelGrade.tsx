// The grading form of one exam: loads its questions, locks the grid behind
// the exam's observations, asks for the review opinion where needed, routes a
// zero total through the formal justification with the supervisor's consent
// and saves through the evaluation store. Grades survive every failed save;
// every asynchronous answer carries the generation it started under and is
// dropped when the exam changed meanwhile; a barcode burst while grading
// never survives as grades or as text.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useDatabase } from "../../database/useDatabase";
import { useAuth } from "../../services/auth";
import type { PublicUser } from "../../services/central/ids";
import { consentCandidates, NO_SUPERVISOR_TEXT, zeroConsentState } from "../../services/grading/consent";
import {
  listZeroJustifications,
  saveEvaluation,
  type InPersonExam,
  type LocalEvaluation,
  type ZeroJustification,
} from "../../services/grading/EvaluationStore";
import { formatGrade, type GradeMap } from "../../services/grading/GradingScale";
import { meetsMinimumLength, MIN_JUSTIFICATION_LENGTH, requiresReviewOpinion } from "../../services/exams/ExamCache";
import {
  findCachedExam,
  readCachedExamQuestions,
  readObservations,
  readQuestionStructure,
  type QuestionRecord,
} from "../../services/exams/ExamLookup";
import { messageOf, type CachedExamRow } from "../../services/grading/records";
import { listPendingExams } from "../../services/preload/BatchPreloader";
import { useGradeBurstGuard } from "../../services/grading/useGradeBurstGuard";
import { checkZeroConsent, zeroConsentKey } from "../../services/grading/zeroConsent";
import { useErrorNotice } from "../../services/notices";
import { isRestartPending, setEditPending, setGradingActive } from "../../services/update";
import { GradeQuestoes, type GradingSubmission } from "./GradeQuestoes";
import { ModalJustificativaZero, type ZeroConsent } from "./ModalJustificativaZero";
import { ModalObservacoesProva } from "./ModalObservacoesProva";

export interface PainelGradeExam extends InPersonExam {
  observacoes?: string | null;
}

export interface PainelGradeProps {
  disciplinaFixa: string;
  prova?: PainelGradeExam | null;
  provaCacheId?: string | null;
  beepHabilitado?: boolean;
  exigirAnuenciaSupervisorNotaZero?: boolean;
  cabecalho?: ReactNode;
  questoesDestacadas?: readonly number[];
  exigirParecer?: boolean;
  onAvaliacaoGravada?: (avaliacao: LocalEvaluation) => void;
  onCancelar?: () => void;
  onEdicaoPendente?: (pendente: boolean) => void;
  /** Told after a reader's burst was thrown away (the form throws bursts away whether or not it is given). */
  onLeituraDescartada?: () => void;
  /** The element inside which typing into text fields still counts as the reader's; the form by default. */
  escopoLeitor?: Element | null;
}

interface ZeroModalState {
  submissao: GradingSubmission;
  justificativas: ZeroJustification[] | null;
  erroCarregamento: string | null;
  avisoAnuencia: string | null;
}

const SUCCESS_MS = 6000;

function observationsOf(row: CachedExamRow | null, prova: PainelGradeExam | null | undefined): string | null {
  const cached = row ? readObservations(row.dados_json) : null;
  if (cached !== null) return cached;
  const own = prova?.observacoes?.trim();
  return own ? own : null;
}

let formSequence = 0;

export function PainelGrade({
  disciplinaFixa,
  prova,
  provaCacheId,
  beepHabilitado = true,
  exigirAnuenciaSupervisorNotaZero = true,
  cabecalho,
  questoesDestacadas,
  exigirParecer = false,
  onAvaliacaoGravada,
  onCancelar,
  onEdicaoPendente,
  onLeituraDescartada,
  escopoLeitor,
}: PainelGradeProps) {
  const { db, isReady } = useDatabase();
  const { usuario, sessao, concluirProvaAtual } = useAuth();
  const [blockerKey] = useState(() => `painel-grade-${++formSequence}`);
  const form = useRef<HTMLDivElement>(null);

  const [cachedRow, setCachedRow] = useState<CachedExamRow | null>(null);
  const [questoes, setQuestoes] = useState<QuestionRecord[] | null>(null);
  const [carregando, setCarregando] = useState(true);
  const [erroCarga, setErroCarga] = useState<string | null>(null);
  const [notas, setNotas] = useState<GradeMap>({});
  const [sucesso, setSucesso] = useState<string | null>(null);
  const [erroGravacao, setErroGravacao] = useState<string | null>(null);
  const [gravando, setGravando] = useState(false);
  const [zeroModal, setZeroModal] = useState<ZeroModalState | null>(null);
  const [ciente, setCiente] = useState(false);
  const [observacoesAbertas, setObservacoesAbertas] = useState(false);
  const [parecer, setParecer] = useState("");
  const [avisoParecer, setAvisoParecer] = useState(false);
  const [gravadaOnline, setGravadaOnline] = useState(false);
  const [, setAttemptTick] = useState(0);

  const generation = useRef(0);
  const modalGeneration = useRef(0);
  const submitting = useRef(false);
  const savingRef = useRef(false);
  const rememberedButton = useRef<HTMLElement | null>(null);
  const notasRef = useRef(notas);
  useLayoutEffect(() => {
    notasRef.current = notas;
  });

  const server = sessao?.servidor_url ?? null;
  const usuarioId = usuario?.id ?? null;
  const examKey = JSON.stringify([
    disciplinaFixa,
    provaCacheId ?? null,
    prova?.provaEnvelopeId ?? null,
    prova?.idProvaEnvelope ?? null,
    prova?.numEnvelope ?? null,
    prova?.numPosicao ?? null,
    prova?.numAvaliador ?? null,
    prova?.liberacaoId ?? null,
  ]);

  // Loading the exam: its cached row, then its questions. A new exam empties
  // the form and voids the zero modal's pending reads.
  useEffect(() => {
    const mine = ++generation.current;
    modalGeneration.current++;
    const reset = () => {
      setNotas({});
      setSucesso(null);
      setErroGravacao(null);
      setZeroModal(null);
      setCiente(false);
      setObservacoesAbertas(false);
      setParecer("");
      setAvisoParecer(false);
      setGravadaOnline(false);
      setErroCarga(null);
      setQuestoes(null);
      setCachedRow(null);
      setCarregando(true);
    };
    queueMicrotask(() => {
      if (generation.current === mine) reset();
    });
    if (!db || !isReady || !disciplinaFixa) return;
    (async () => {
      let row: CachedExamRow | null = null;
      if (server && usuarioId) {
        try {
          if (prova) {
            row = (await findCachedExam(db, {
              usuarioId,
              servidorUrl: server,
              disciplinaId: disciplinaFixa,
              numEnvelope: prova.numEnvelope,
              numAvaliador: prova.numAvaliador,
              numPosicao: prova.numPosicao,
              provaEnvelopeId: prova.provaEnvelopeId,
            })) as CachedExamRow | null;
          } else if (provaCacheId) {
            // a cached exam named by id is graded only while it is still pending
            const pending = await listPendingExams(db);
            row = (pending.find((e) => e.id === provaCacheId) as CachedExamRow | undefined) ?? null;
          }
        } catch {
          row = null;
        }
      }
      if (generation.current !== mine) return;
      const list =
        row && usuarioId && server
          ? await readCachedExamQuestions(db, row.id, usuarioId, server)
          : await readQuestionStructure(db, disciplinaFixa);
      if (generation.current !== mine) return;
      setCachedRow(row);
      setQuestoes(list);
      setCarregando(false);
    })().catch((error) => {
      if (generation.current !== mine) return;
      setErroCarga(`Falha ao carregar a grade: ${messageOf(error)}`);
      setCarregando(false);
    });
    // examKey stands for every part of the exam's identity
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [db, isReady, examKey, server, usuarioId]);

  useErrorNotice("grade-carregamento", erroCarga);
  useErrorNotice("grade-gravacao", zeroModal ? null : erroGravacao);

  const observacoes = observationsOf(cachedRow, prova);
  const bloqueadoPorObservacoes = observacoes !== null && !ciente;
  const numAvaliador = prova?.numAvaliador ?? cachedRow?.num_avaliador ?? null;
  const mostraParecer = exigirParecer || Number(numAvaliador) === 4;
  const parecerObrigatorio = exigirParecer || (cachedRow ? requiresReviewOpinion(cachedRow.dados_json) : false);
  const temNotas = Object.keys(notas).length > 0;

  // Update blockers and the screen's edit flag.
  const gradingActive = questoes !== null || temNotas || zeroModal !== null || gravando;
  const editPending = temNotas || zeroModal !== null || gravando || parecer.trim() !== "";
  useEffect(() => setGradingActive(gradingActive, blockerKey), [gradingActive, blockerKey]);
  useEffect(() => setEditPending(editPending, blockerKey), [editPending, blockerKey]);
  useEffect(() => onEdicaoPendente?.(temNotas || parecer.trim() !== ""), [temNotas, parecer, onEdicaoPendente]);
  useEffect(
    () => () => {
      setGradingActive(false, blockerKey);
      setEditPending(false, blockerKey);
      onEdicaoPendente?.(false);
    },
    // cleared once, when the form goes away
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  // The opinion's warning goes once the text is long enough (or blank when optional).
  useEffect(() => {
    const t = parecer.trim();
    if (meetsMinimumLength(t) || (!parecerObrigatorio && t === "")) setAvisoParecer(false);
  }, [parecer, parecerObrigatorio]);

  // The observations modal opens until acknowledged; the key C acknowledges.
  useEffect(() => {
    if (bloqueadoPorObservacoes && !carregando) setObservacoesAbertas(true);
  }, [bloqueadoPorObservacoes, carregando]);
  useEffect(() => {
    if (!observacoesAbertas) return;
    const onKey = (e: KeyboardEvent) => {
      if ((e.key !== "c" && e.key !== "C") || e.ctrlKey || e.metaKey || e.altKey) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable)) return;
      // only while the grading workspace is the visible panel
      if (!form.current || form.current.closest("[hidden], [inert], [aria-hidden='true']")) return;
      e.preventDefault();
      e.stopPropagation();
      setCiente(true);
      setObservacoesAbertas(false);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [observacoesAbertas]);

  // The success text disappears after six seconds.
  useEffect(() => {
    if (!sucesso) return;
    const timer = setTimeout(() => setSucesso(null), SUCCESS_MS);
    return () => clearTimeout(timer);
  }, [sucesso]);

  const disabled = bloqueadoPorObservacoes || gravando;

  // First value button gets focus once per question list, exam and acknowledgement.
  const focusKey = `${examKey}|${questoes === null ? "" : questoes.length}|${ciente}`;
  const focusedFor = useRef("");
  useEffect(() => {
    if (questoes === null || carregando || disabled || zeroModal || observacoesAbertas) return;
    if (focusedFor.current === focusKey) return;
    focusedFor.current = focusKey;
    form.current?.querySelector<HTMLElement>('[role="radio"][tabindex="0"]')?.focus();
  }, [focusKey, questoes, carregando, disabled, zeroModal, observacoesAbertas]);

  // After a failed save, focus returns to the remembered button once the modal is closed.
  useEffect(() => {
    if (!erroGravacao || zeroModal || gravando) return;
    const target = rememberedButton.current?.isConnected
      ? rememberedButton.current
      : form.current?.querySelector<HTMLElement>('[role="radio"]');
    target?.focus();
  }, [erroGravacao, zeroModal, gravando]);

  // The zero consent's attempt state of this exam's context.
  const consentKey = zeroConsentKey({
    sessaoId: sessao?.id ?? null,
    servidorUrl: server,
    usuarioId,
    disciplinaId: disciplinaFixa,
    provaCacheId: provaCacheId ?? null,
    idProvaEnvelope: prova?.idProvaEnvelope ?? null,
    numEnvelope: prova?.numEnvelope ?? null,
    numPosicao: prova?.numPosicao ?? null,
    numAvaliador: prova?.numAvaliador ?? null,
  });
  const attempts = db ? zeroConsentState(db, consentKey) : null;
  useEffect(() => {
    if (!attempts) return;
    const listener = () => setAttemptTick((n) => n + 1);
    attempts.ouvintes.add(listener);
    return () => {
      attempts.ouvintes.delete(listener);
    };
  }, [attempts]);
  const blockEnd = attempts?.bloqueadoAte ?? 0;
  useEffect(() => {
    if (!db || blockEnd <= 0) return;
    const timer = setTimeout(() => zeroConsentState(db, consentKey), Math.max(0, blockEnd - performance.now()) + 5);
    return () => clearTimeout(timer);
  }, [db, consentKey, blockEnd]);

  const changeGrade = (numero: number, valor: number) => {
    if (isRestartPending()) return;
    setNotas((m) => ({ ...m, [numero]: valor }));
    setSucesso(null);
    setErroGravacao(null);
  };
  const zeroAll = () => {
    if (isRestartPending() || !questoes) return;
    setNotas(Object.fromEntries(questoes.map((q) => [q.numero_questao, 0])));
    setSucesso(null);
    setErroGravacao(null);
  };

  const save = async (
    submissao: GradingSubmission,
    zero?: { idJustificativaZero: string; anuencia: ZeroConsent | null },
  ) => {
    if (!db || savingRef.current) return false;
    const active = document.activeElement as HTMLElement | null;
    rememberedButton.current = active?.getAttribute("role") === "radio" ? active : null;
    savingRef.current = true;
    setGravando(true);
    const mine = generation.current;
    try {
      const saved = await saveEvaluation(db, {
        disciplinaId: disciplinaFixa,
        corretorId: usuarioId ?? "",
        idProvaEnvelope: cachedRow?.id_prova_envelope ?? null,
        numAvaliador: cachedRow ? cachedRow.num_avaliador : null,
        provaCacheId: cachedRow?.id ?? null,
        codEvento: cachedRow?.cod_evento ?? null,
        codDisciplina: cachedRow?.cod_disciplina ?? null,
        notas: submissao.notas,
        somaDasNotas: submissao.somaDasNotas,
        prova: prova ?? null,
        parecerRevisao: mostraParecer && parecer.trim() !== "" ? parecer.trim() : null,
        exigirParecer,
        ...(zero
          ? {
              idJustificativaZero: zero.idJustificativaZero,
              supervisorAnuenteId: zero.anuencia?.supervisor.id ?? null,
              anuenciaEm: zero.anuencia?.anuenciaEm ?? null,
              exigirAnuenciaSupervisorNotaZero,
            }
          : {}),
      });
      if (generation.current !== mine) return true;
      setNotas({});
      setParecer("");
      if (provaCacheId && !prova) setGravadaOnline(true);
      let texto = `Avaliação gravada localmente (total ${formatGrade(saved.soma_das_notas)})`;
      if (zero) {
        const motivo = zeroModal?.justificativas?.find((j) => j.id === zero.idJustificativaZero)?.motivo;
        texto += ` com justificativa de nota zero: ${motivo ?? zero.idJustificativaZero}`;
      }
      setSucesso(`${texto} — status PENDENTE.`);
      if (await concluirProvaAtual()) return true;
      try {
        onAvaliacaoGravada?.(saved);
      } catch (error) {
        console.error("[PainelGrade] onAvaliacaoGravada falhou depois do COMMIT:", error);
      }
      return true;
    } catch (error) {
      if (generation.current === mine) setErroGravacao(messageOf(error));
      return false;
    } finally {
      savingRef.current = false;
      setGravando(false);
    }
  };

  const submit = async (submissao: GradingSubmission) => {
    if (submitting.current) return;
    setSucesso(null);
    setErroGravacao(null);
    if (!db || !usuarioId || (!prova && !cachedRow)) {
      setErroGravacao(
        usuarioId
          ? "Selecione uma prova pré-carregada."
          : "Nenhum corretor autenticado: não é possível gravar a avaliação.",
      );
      return;
    }
    const opinion = parecer.trim();
    if (mostraParecer && (parecerObrigatorio || opinion !== "") && !meetsMinimumLength(opinion)) {
      setAvisoParecer(true);
      return;
    }
    if (submissao.somaDasNotas > 0) {
      submitting.current = true;
      try {
        await save(submissao);
      } finally {
        submitting.current = false;
      }
      return;
    }
    submitting.current = true;
    const mine = ++modalGeneration.current;
    setZeroModal({ submissao, justificativas: null, erroCarregamento: null, avisoAnuencia: null });
    try {
      const [justificativas, candidatos] = await Promise.all([
        listZeroJustifications(
          db,
          disciplinaFixa,
          cachedRow?.cod_evento,
          cachedRow?.cod_disciplina,
          cachedRow?.servidor_url,
        ),
        exigirAnuenciaSupervisorNotaZero
          ? consentCandidates(db, usuarioId, disciplinaFixa, false)
          : Promise.resolve([]),
      ]);
      if (modalGeneration.current !== mine) return;
      setZeroModal(
        (m) =>
          m && {
            ...m,
            justificativas,
            avisoAnuencia: exigirAnuenciaSupervisorNotaZero && candidatos.length === 0 ? NO_SUPERVISOR_TEXT : null,
          },
      );
    } catch (error) {
      if (modalGeneration.current !== mine) return;
      setZeroModal((m) => m && { ...m, justificativas: [], erroCarregamento: messageOf(error) });
    }
  };

  const closeZeroModal = () => {
    modalGeneration.current++;
    submitting.current = false;
    setZeroModal(null);
    setErroGravacao(null);
  };

  const validarSenha = useCallback(
    (senha: string): Promise<PublicUser> =>
      checkZeroConsent(
        db,
        { usuarioId, disciplinaId: disciplinaFixa, chave: consentKey, aberto: zeroModal !== null },
        senha,
      ),
    [db, usuarioId, disciplinaFixa, consentKey, zeroModal],
  );

  // Barcode bursts while grading never survive as grades or as text, whatever
  // screen hosts the form; the screen is told when it asks to be.
  const [scope, setScope] = useState<Element | null>(null);
  useEffect(() => setScope(escopoLeitor ?? form.current), [escopoLeitor]);
  useGradeBurstGuard({
    escopo: scope,
    ler: () => notasRef.current,
    restaurar: setNotas,
    onLeituraDescartada,
  });

  const header = (
    <div data-testid="cabecalho-grade" className="flex items-center gap-3 border-b border-slate-200 pb-2">
      <div className="font-semibold text-slate-800">{cabecalho ?? "Grade de Questões"}</div>
      {onCancelar && (
        <button
          type="button"
          data-testid="cancelar-correcao"
          onClick={onCancelar}
          className="ml-auto rounded border border-slate-300 px-3 py-1 text-sm"
        >
          Cancelar correção
        </button>
      )}
    </div>
  );

  let body: ReactNode;
  if (erroCarga) {
    body = (
      <p role="alert" className="text-red-700">
        {erroCarga}
      </p>
    );
  } else if (gravadaOnline) {
    body = (
      <p data-testid="grade-prova-gravada" className="text-slate-700">
        Avaliação gravada. Abrindo a próxima prova...
      </p>
    );
  } else if (provaCacheId && !prova && !carregando && questoes !== null && cachedRow === null) {
    body = (
      <p data-testid="grade-prova-indisponivel" className="text-slate-700">
        Esta prova não está disponível para avaliação nesta sessão.
      </p>
    );
  } else if (carregando || !isReady || questoes === null) {
    body = (
      <div className="flex flex-col gap-2">
        {header}
        <p className="text-slate-600">Carregando questões...</p>
      </div>
    );
  } else {
    body = (
      <div className="flex flex-col gap-3">
        {mostraParecer && (
          <div data-testid="campo-parecer-revisao" className="flex flex-col gap-1">
            <label htmlFor={`${blockerKey}-parecer`} className="text-sm font-semibold text-slate-800">
              {parecerObrigatorio
                ? `Parecer da revisão (obrigatório para retificar, mínimo ${MIN_JUSTIFICATION_LENGTH} caracteres)`
                : "Parecer da revisão (opcional)"}
            </label>
            <textarea
              id={`${blockerKey}-parecer`}
              data-testid="parecer-revisao"
              rows={3}
              value={parecer}
              disabled={gravando}
              onChange={(e) => setParecer(e.target.value)}
              className={`rounded border px-2 py-1 ${avisoParecer ? "border-2 border-amber-500" : "border-slate-400"}`}
            />
            {avisoParecer && (
              <p data-testid="aviso-parecer-obrigatorio" className="text-sm text-amber-800">
                {parecerObrigatorio
                  ? `Para retificar as notas, escreva o parecer da revisão com pelo menos ${MIN_JUSTIFICATION_LENGTH} caracteres. Nada foi gravado.`
                  : `Complete o parecer da revisão com pelo menos ${MIN_JUSTIFICATION_LENGTH} caracteres ou apague o texto para continuar sem parecer. Nada foi gravado.`}
              </p>
            )}
          </div>
        )}
        <GradeQuestoes
          questoes={questoes}
          notas={notas}
          onChange={changeGrade}
          onSubmeter={(s) => void submit(s)}
          beepHabilitado={beepHabilitado}
          onZerarTodas={zeroAll}
          onCancelar={onCancelar}
          questoesDestacadas={questoesDestacadas}
          cabecalho={cabecalho}
          desabilitada={disabled}
          cabecalhoAcoes={
            <>
              <HelpButton />
              {observacoes !== null && ciente && (
                <button
                  type="button"
                  data-testid="badge-observacoes-prova"
                  title="Clique para reler as observações da prova"
                  onClick={() => setObservacoesAbertas(true)}
                  className="rounded-full bg-red-100 px-2 py-0.5 text-xs font-bold text-red-800"
                >
                  Observações da Prova
                </button>
              )}
            </>
          }
        />
      </div>
    );
  }

  return (
    <div ref={form} className="flex flex-col gap-3">
      {body}
      {erroGravacao && !zeroModal && (
        <p data-testid="erro-gravacao" role="alert" className="text-red-700">
          Falha ao gravar a avaliação: {erroGravacao}
        </p>
      )}
      {sucesso && (
        <div
          data-testid="mensagem-submissao"
          role="status"
          className="fixed right-4 top-[var(--mx-topo-avisos,1rem)] z-30 flex max-w-md items-start gap-2 rounded bg-green-700 px-4 py-3 text-white shadow-lg"
        >
          <span className="flex-1">{sucesso}</span>
          <button type="button" title="Fechar aviso" aria-label="Fechar aviso" onClick={() => setSucesso(null)}>
            ×
          </button>
        </div>
      )}
      {observacoes !== null && (
        <ModalObservacoesProva
          observacoes={observacoes}
          isOpen={observacoesAbertas}
          reabertura={ciente}
          onConfirmarCiencia={() => {
            setCiente(true);
            setObservacoesAbertas(false);
          }}
          onFechar={() => setObservacoesAbertas(false)}
        />
      )}
      {zeroModal && (
        <ModalJustificativaZero
          justificativas={zeroModal.justificativas}
          erroCarregamento={zeroModal.erroCarregamento}
          exigirAnuencia={exigirAnuenciaSupervisorNotaZero}
          avisoAnuencia={zeroModal.avisoAnuencia}
          validarSenha={validarSenha}
          onConfirmar={async (escolha) => {
            const ok = await save(zeroModal.submissao, escolha);
            if (ok) closeZeroModal();
          }}
          onCancelar={closeZeroModal}
          gravando={gravando}
          erroGravacao={erroGravacao}
          falhasPersistidas={attempts?.falhas ?? 0}
          bloqueadoAte={attempts?.bloqueadoAte ?? 0}
          validacaoPendente={attempts?.pendente ?? false}
          onLeituraDescartada={onLeituraDescartada}
        />
      )}
    </div>
  );
}

function HelpButton() {
  const [open, setOpen] = useState(false);
  return (
    <div className="relative">
      <button
        type="button"
        data-testid="icone-ajuda-grade"
        title="Ajuda e atalhos de teclado (0–9, Enter, [C])"
        aria-label="Ajuda e atalhos de teclado"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex h-6 w-6 items-center justify-center rounded-full border border-slate-400 text-sm font-bold text-slate-700"
      >
        ?
      </button>
      {open && (
        <div
          data-testid="toastr-ajuda-grade"
          role="tooltip"
          className="absolute left-0 top-8 z-30 w-96 rounded border border-slate-300 bg-white p-3 text-sm shadow-lg"
        >
          <p className="mb-2 font-semibold">Atalhos do Teclado Numérico</p>
          <ul className="flex list-none flex-col gap-1">
            <li>
              <strong>0–9 (Numpad):</strong> escolhe a nota pelo índice e avança o foco automaticamente.
            </li>
            <li>
              <strong>Setas (←/→/↑/↓) / Home / End:</strong> mudam a opção de nota dentro da questão.
            </li>
            <li>
              <strong>Enter ou &quot;Confirmar/Avançar&quot;:</strong> grava a avaliação quando todas as questões
              estiverem preenchidas.
            </li>
            <li>
              <strong>[C]:</strong> confirma a ciência rápida das observações pedagógicas da prova.
            </li>
          </ul>
          <button type="button" onClick={() => setOpen(false)} className="mt-2 text-blue-800 underline">
            Fechar ajuda
          </button>
        </div>
      )}
    </div>
  );
}
