// The assisted grading session of one special-attention exam: the scanned
// exam (or the paper notice), the report and guidance, two grade grids kept
// inert until the document is ready, zero-grade justifications, the opinion,
// and the confirmation with two-person authentication. A failed save clears
// both passwords and keeps everything else; unsaved data is reported to the
// shell and marks grading active.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useDatabase } from "../../database/useDatabase";
import { useAuth } from "../../services/auth/AuthProvider";
import { logDebug } from "../../services/central/log";
import {
  DOCUMENT_FAILURE_MESSAGE,
  DOCUMENT_LOADING_MESSAGE,
  loadExamDocument,
  toggleViewerFilter,
  useViewerPreferences,
  watermarkText,
} from "../../services/documents";
import { BannerObservacoesProva } from "../../services/exams/ExamLookup";
import { listZeroJustifications, type ZeroJustification } from "../../services/grading/EvaluationStore";
import { gradeTotal, type GradeMap } from "../../services/grading/GradingScale";
import type { SessionRow } from "../../services/grading/records";
import { useDiscardedScanNotice, useGradeBurstGuard } from "../../services/grading/useGradeBurstGuard";
import { useErrorNotice } from "../../services/notices/NotificationCenter";
import {
  concludeSpecialGrading,
  openSpecialGrading,
  refreshSpecialAvailability,
  type OpenedSpecialExam,
  type RegradeAuthorization,
} from "../../services/special-attention";
import { setEditPending, setGradingActive } from "../../services/update/UpdateManager";
import { GradeQuestoes } from "../grading/GradeQuestoes";
import { VisualizadorProva, type Disponibilidade } from "../viewer/VisualizadorProva";
import { AutorizacaoRecorrecao } from "./AutorizacaoRecorrecao";
import { useDialogFocus } from "../shell/dialogFocus";
import { FIELD_INPUT_CLASS, disciplineLabel, emptyCredentials, eventLabel, type Credentials } from "./shared";

export interface SessaoAssistidaProps {
  id: string;
  onVoltar: () => void;
  onConcluido: () => void;
  onEdicaoPendente: (pendente: boolean) => void;
  onGravando: (gravando: boolean) => void;
}

const messageOf = (error: unknown) =>
  error instanceof Error ? error.message : typeof error === "string" ? error : String(error);
const EDIT_KEY = "sessao-assistida";
const SCAN_IGNORED_TEXT =
  "Leitura do código de barras ignorada: termine a sessão ou volte à fila antes de bipar outra prova. Nenhuma nota foi alterada.";

export function SessaoAssistida({ id, onVoltar, onConcluido, onEdicaoPendente, onGravando }: SessaoAssistidaProps) {
  const { db } = useDatabase();
  const { usuario, sessao, impersonatedBy, concluirProvaAtual } = useAuth();
  const [dados, setDados] = useState<OpenedSpecialExam | null>(null);
  const [erro, setErro] = useState("");
  const [justificativas, setJustificativas] = useState<ZeroJustification[]>([]);
  const [erroJustificativas, setErroJustificativas] = useState("");
  const [tentativaJustificativas, setTentativaJustificativas] = useState(0);
  const [recorrecao, setRecorrecao] = useState<RegradeAuthorization | null>(null);
  const [notas, setNotas] = useState<[GradeMap, GradeMap]>([{}, {}]);
  const [zeros, setZeros] = useState<[string, string]>(["", ""]);
  const [parecer, setParecer] = useState("");
  const [pedagoga, setPedagoga] = useState<Credentials>(emptyCredentials);
  const [coordenador, setCoordenador] = useState<Credentials>(emptyCredentials);
  const [documento, setDocumento] = useState<Disponibilidade>("carregando");
  const [confirmando, setConfirmando] = useState(false);
  const [descartando, setDescartando] = useState(false);
  const [gravando, setGravando] = useState(false);
  const [gravado, setGravado] = useState(false);
  const saving = useRef(false);
  // once a re-grade is authorised the keyboard continues on the first grade
  const gradingArea = useRef<HTMLDivElement | null>(null);
  const [focusGrades, setFocusGrades] = useState(false);
  useEffect(() => {
    if (!focusGrades) return;
    setFocusGrades(false);
    gradingArea.current?.querySelector<HTMLElement>('[role="radio"][tabindex="0"]')?.focus();
  }, [focusGrades]);
  const preferences = useViewerPreferences();

  // A reader's burst while the session is open never becomes grades, a zero
  // justification or opinion text, and its Enter never confirms: everything
  // is put back as it was at its first digit and the grader is told. Typing
  // into the credential fields outside the grading area is never a burst.
  const [scope, setScope] = useState<Element | null>(null);
  const gradingAreaRef = useCallback((el: HTMLDivElement | null) => {
    gradingArea.current = el;
    setScope(el);
  }, []);
  const current = useRef({ notas, zeros });
  useLayoutEffect(() => {
    current.current = { notas, zeros };
  });
  const avisoLeitura = useDiscardedScanNotice();
  useGradeBurstGuard({
    escopo: scope,
    ler: () => current.current,
    restaurar: (kept) => {
      setNotas(kept.notas);
      setZeros(kept.zeros);
    },
    onLeituraDescartada: () => {
      logDebug("Especial:LeituraDescartada", "rajada do leitor com a sessão assistida aberta");
      avisoLeitura.mostrar();
    },
  });

  useErrorNotice("sessao-especial", erro);
  useErrorNotice(
    "justificativas-especial",
    erroJustificativas ? `Justificativas indisponíveis: ${erroJustificativas}` : "",
  );

  useEffect(() => {
    let live = true;
    if (!db) return;
    if (!sessao) {
      setErro("Sessão encerrada.");
      return;
    }
    void (async () => {
      try {
        await refreshSpecialAvailability(db, id, sessao as unknown as SessionRow);
        const opened = await openSpecialGrading(db, id);
        if (live) setDados(opened);
      } catch (error) {
        if (live) setErro(messageOf(error));
      }
    })();
    return () => {
      live = false;
    };
    // opened once per exam: the shell mounts the screen anew for another session
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [db, id]);

  const prova = dados?.prova;
  useEffect(() => {
    if (!db || !prova) return;
    let live = true;
    setErroJustificativas("");
    listZeroJustifications(
      db,
      String(prova.disciplina_id),
      String(prova.cod_evento),
      String(prova.cod_disciplina),
      String(prova.servidor_url),
    )
      .then((list) => live && setJustificativas(list))
      .catch((error) => live && setErroJustificativas(messageOf(error)));
    return () => {
      live = false;
    };
  }, [db, prova, tentativaJustificativas]);

  const questoes = recorrecao ? recorrecao.questoes : (dados?.questoes ?? []);
  const presencial = prova?.modalidade === "presencial";
  const concluida = prova?.status === "CONCLUIDA";
  const enabled = presencial || documento === "pronto";
  const pedagogo = usuario?.perfil === "Pedagogo";
  const totals = notas.map((n) => gradeTotal(questoes, n));

  const unsaved =
    !gravado &&
    (recorrecao !== null ||
      notas.some((n) => Object.keys(n).length > 0) ||
      parecer !== "" ||
      zeros.some((z) => z !== "") ||
      [pedagoga.cpf, pedagoga.senha, coordenador.cpf, coordenador.senha].some((v) => v !== "") ||
      gravando);
  useEffect(() => {
    onEdicaoPendente(unsaved);
    setEditPending(unsaved, EDIT_KEY);
    setGradingActive(unsaved || (!!dados && !gravado), EDIT_KEY);
  }, [unsaved, dados, gravado, onEdicaoPendente]);
  useEffect(
    () => () => {
      setEditPending(false, EDIT_KEY);
      setGradingActive(false, EDIT_KEY);
      onEdicaoPendente(false);
      onGravando(false);
    },
    // on unmount only
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const carregar = useCallback(async () => {
    if (!db || !sessao || !usuario) throw new Error("Sessão encerrada.");
    const again = await openSpecialGrading(db, id, dados?.autorizacaoConclusao);
    const p = again.prova;
    return loadExamDocument(
      db,
      {
        caminho_documento: (p.caminho_documento as string | null) ?? null,
        documento_fixture: (p.documento_fixture as string | null) ?? null,
        id_prova_envelope: String(p.id_prova_envelope),
        servidor_url: String(p.servidor_url),
        atendimentoEspecialId: p.id,
      },
      { donoUsuarioId: usuario.id, servidorUrl: String(sessao.servidor_url), sessaoId: sessao.id },
      undefined,
      watermarkText(usuario.cpf, new Date(), sessao.id, impersonatedBy?.cpf ?? null),
    );
  }, [db, sessao, usuario, id, dados?.autorizacaoConclusao, impersonatedBy]);

  const setGrade = (index: 0 | 1, numero: number, valor: number) => {
    const next: [GradeMap, GradeMap] = [{ ...notas[0] }, { ...notas[1] }];
    next[index][numero] = valor;
    setNotas(next);
    if (gradeTotal(questoes, next[index]) > 0 && zeros[index] !== "") {
      const z: [string, string] = [...zeros];
      z[index] = "";
      setZeros(z);
    }
  };

  const save = async () => {
    if (!db || saving.current || !enabled) return;
    saving.current = true;
    setGravando(true);
    onGravando(true);
    setDescartando(false);
    setErro("");
    let ok = false;
    try {
      await concludeSpecialGrading(
        db,
        {
          atendimentoId: id,
          ...(recorrecao ? { recorrecao } : {}),
          avaliacoes: [
            { notas: notas[0], idJustificativaZero: zeros[0] || null },
            { notas: notas[1], idJustificativaZero: zeros[1] || null },
          ],
          parecer,
          ...(pedagogo ? {} : { pedagoga, coordenador }),
        },
        dados?.autorizacaoConclusao,
      );
      ok = true;
      setGravado(true);
      setPedagoga(emptyCredentials());
      setCoordenador(emptyCredentials());
      setConfirmando(false);
    } catch (error) {
      setPedagoga((c) => ({ ...c, senha: "" }));
      setCoordenador((c) => ({ ...c, senha: "" }));
      setErro(messageOf(error));
    } finally {
      saving.current = false;
      setGravando(false);
      onGravando(false);
    }
    if (ok) {
      onConcluido();
      await concluirProvaAtual().catch(() => false);
    }
  };

  const reloadGuidance = async () => {
    if (!db) return;
    try {
      setDados(await openSpecialGrading(db, id, dados?.autorizacaoConclusao));
    } catch (error) {
      setErro(messageOf(error));
    }
  };

  const grading = useMemo(() => !concluida || recorrecao !== null, [concluida, recorrecao]);
  const back = () => (unsaved ? setDescartando(true) : onVoltar());

  return (
    <div data-testid="sessao-assistida">
      {/* while a dialog is open the screen behind it takes no focus or input */}
      <div className="flex flex-col gap-4" inert={confirmando || descartando}>
        <div className="flex flex-wrap items-center justify-between gap-2">
          <button type="button" className="acao" onClick={back} disabled={gravando}>
            ← Voltar à fila
          </button>
          {prova && (
            <div className="text-right">
              <h3 className="text-lg font-semibold">
                {disciplineLabel(prova)} · Envelope {String(prova.num_envelope)} · Posição {String(prova.num_posicao)}
              </h3>
              <p className="text-sm text-brand-muted">
                {eventLabel(prova)}
                {presencial ? " · Correção presencial com caderno físico" : ""}
              </p>
            </div>
          )}
        </div>
        {erro && (
          <p role="alert" className="rounded-md bg-red-50 p-2 text-red-800">
            {erro}
          </p>
        )}
        {avisoLeitura.visivel && (
          <p
            role="status"
            data-testid="aviso-leitura-descartada"
            className="rounded-md border border-red-300 bg-red-50 p-2 text-sm font-medium text-red-800"
          >
            {SCAN_IGNORED_TEXT}
          </p>
        )}
        {!dados ? (
          <p role="status">Carregando correção especial...</p>
        ) : (
          <>
            <div className={`grid grid-cols-1 gap-4 ${presencial ? "" : "xl:grid-cols-[1fr_320px]"}`}>
              {!presencial && sessao && usuario && (
                <div className="h-[600px]">
                  <VisualizadorProva
                    chaveDocumento={`especial:${id}`}
                    carregar={carregar}
                    cpf={usuario.cpf}
                    sessaoId={sessao.id}
                    cpfOperador={impersonatedBy?.cpf ?? null}
                    filtros={preferences.filtros}
                    onAlternarFiltro={toggleViewerFilter}
                    onDisponibilidade={setDocumento}
                  />
                </div>
              )}
              <aside aria-label="Laudo e orientações pedagógicas" className="flex flex-col gap-2 rounded-md border p-3">
                <h4 className="font-semibold">Laudo e orientações pedagógicas</h4>
                <BannerObservacoesProva observacoes={(prova?.observacoes as string | null) ?? null} />
                {dados.laudo ? (
                  <>
                    <p className="whitespace-pre-line">{dados.laudo.laudo}</p>
                    <p className="whitespace-pre-line">{dados.laudo.orientacoes}</p>
                  </>
                ) : (
                  <p>Laudo indisponível. As notas e o parecer permanecem disponíveis.</p>
                )}
                <button type="button" className="acao" onClick={() => void reloadGuidance()}>
                  Tentar carregar orientações novamente
                </button>
              </aside>
            </div>
            {!concluida && !presencial && documento === "falhou" && <p role="alert">{DOCUMENT_FAILURE_MESSAGE}</p>}
            {!concluida && !presencial && documento === "carregando" && <p role="status">{DOCUMENT_LOADING_MESSAGE}</p>}
            {concluida && prova && db && (
              <AutorizacaoRecorrecao
                db={db}
                prova={prova}
                atual={recorrecao}
                aoAutorizar={(authorization) => {
                  if (!recorrecao) {
                    setNotas([{}, {}]);
                    setZeros(["", ""]);
                    setParecer("");
                  }
                  setRecorrecao(authorization);
                  setFocusGrades(true);
                }}
              />
            )}
            {!grading ? (
              <p role="status">Correção especial concluída.</p>
            ) : (
              <div
                ref={gradingAreaRef}
                inert={!enabled}
                aria-disabled={!enabled}
                onClickCapture={(e) => !enabled && e.stopPropagation()}
                onKeyDownCapture={(e) => !enabled && e.stopPropagation()}
                onChangeCapture={(e) => !enabled && e.stopPropagation()}
                className={`flex flex-col gap-4 ${enabled ? "" : "opacity-50"}`}
              >
                {([0, 1] as const).map((index) => (
                  <section key={index} aria-label={`Avaliação ${index + 1}`} className="flex flex-col gap-2">
                    <h4 className="font-semibold">Avaliação {index + 1}</h4>
                    <GradeQuestoes
                      questoes={questoes}
                      notas={notas[index]}
                      onChange={(numero, valor) => setGrade(index, numero, valor)}
                      onSubmeter={() => setConfirmando(true)}
                      desabilitada={!enabled}
                    />
                    {/* the choice is offered only while the total is 0; its place stays, so that the
                        grades below or above do not move under the pointer when the total changes */}
                    <label
                      className={`flex flex-col gap-1 text-sm ${totals[index] === 0 ? "" : "invisible"}`}
                      inert={totals[index] !== 0}
                    >
                      Justificativa de zero — Avaliação {index + 1}
                      <select
                        className={FIELD_INPUT_CLASS}
                        value={zeros[index]}
                        onChange={(e) => {
                          const z: [string, string] = [...zeros];
                          z[index] = e.target.value;
                          setZeros(z);
                        }}
                      >
                        <option value="">Selecione</option>
                        {justificativas.map((j) => (
                          <option key={j.id} value={j.id}>
                            {j.motivo}
                          </option>
                        ))}
                      </select>
                    </label>
                  </section>
                ))}
                {erroJustificativas && (
                  <p role="alert">
                    Justificativas indisponíveis: {erroJustificativas}{" "}
                    <button type="button" className="acao" onClick={() => setTentativaJustificativas((n) => n + 1)}>
                      Tentar carregar justificativas novamente
                    </button>
                  </p>
                )}
                <label className="flex flex-col gap-1 text-sm">
                  Parecer pedagógico (opcional)
                  <textarea
                    className={FIELD_INPUT_CLASS}
                    value={parecer}
                    onChange={(e) => setParecer(e.target.value)}
                  />
                </label>
                <button type="button" className="acao acao-primaria self-start" onClick={() => setConfirmando(true)}>
                  {pedagogo ? "Confirmar avaliações" : "Confirmar avaliações com dupla autenticação"}
                </button>
              </div>
            )}
          </>
        )}
      </div>
      {confirmando && (
        <ConfirmDialog
          pedagogo={pedagogo}
          pedagoga={pedagoga}
          coordenador={coordenador}
          onPedagoga={setPedagoga}
          onCoordenador={setCoordenador}
          erro={erro}
          gravando={gravando}
          onGravar={() => void save()}
          onContinuar={() => {
            setPedagoga(emptyCredentials());
            setCoordenador(emptyCredentials());
            setConfirmando(false);
          }}
        />
      )}
      {descartando && (
        <DiscardDialog gravando={gravando} onFicar={() => setDescartando(false)} onDescartar={onVoltar} />
      )}
    </div>
  );
}

function CredentialGroup({
  nome,
  valor,
  onChange,
}: {
  nome: string;
  valor: Credentials;
  onChange: (c: Credentials) => void;
}) {
  return (
    <fieldset className="flex flex-col gap-2 rounded-md border p-3">
      <legend className="px-1 font-medium">{nome}</legend>
      <label className="flex flex-col gap-1 text-sm">
        CPF {nome}
        <input
          className={FIELD_INPUT_CLASS}
          inputMode="numeric"
          autoComplete="off"
          value={valor.cpf}
          onChange={(e) => onChange({ ...valor, cpf: e.target.value })}
        />
      </label>
      <label className="flex flex-col gap-1 text-sm">
        Senha {nome}
        <input
          className={FIELD_INPUT_CLASS}
          type="password"
          autoComplete="off"
          value={valor.senha}
          onChange={(e) => onChange({ ...valor, senha: e.target.value })}
        />
      </label>
    </fieldset>
  );
}

function ConfirmDialog(props: {
  pedagogo: boolean;
  pedagoga: Credentials;
  coordenador: Credentials;
  onPedagoga: (c: Credentials) => void;
  onCoordenador: (c: Credentials) => void;
  erro: string;
  gravando: boolean;
  onGravar: () => void;
  onContinuar: () => void;
}) {
  const { pedagogo, gravando } = props;
  const dialog = useRef<HTMLDivElement>(null);
  const gravar = useRef<HTMLButtonElement>(null);
  const onKeyDown = useDialogFocus(dialog, props.onContinuar, { initial: gravar });
  return (
    <div
      ref={dialog}
      role="dialog"
      aria-modal="true"
      aria-label={pedagogo ? "Confirmar avaliações" : "Dupla autenticação"}
      className="fixed inset-0 z-40 flex items-center justify-center bg-black/40"
      onKeyDown={onKeyDown}
    >
      <form
        className="flex w-full max-w-xl flex-col gap-3 rounded-lg bg-brand-surface p-5"
        onSubmit={(e) => {
          e.preventDefault();
          props.onGravar();
        }}
      >
        <h3 className="text-lg font-semibold">{pedagogo ? "Confirmar avaliações" : "Dupla autenticação"}</h3>
        {!pedagogo && (
          <>
            <p className="text-sm">
              A confirmação inclui anuência à nota zero, quando houver. Pedagogo e coordenação devem ser pessoas
              distintas.
            </p>
            <CredentialGroup nome="Pedagogo" valor={props.pedagoga} onChange={props.onPedagoga} />
            <CredentialGroup
              nome="Coordenação ou supervisor vinculado"
              valor={props.coordenador}
              onChange={props.onCoordenador}
            />
          </>
        )}
        {props.erro && (
          <p role="alert" className="text-sm text-red-800">
            {props.erro}
          </p>
        )}
        <div className="flex justify-end gap-2">
          <button type="button" className="acao" onClick={props.onContinuar}>
            Continuar editando
          </button>
          <button ref={gravar} type="submit" className="acao acao-primaria" disabled={gravando}>
            {gravando ? "Gravando..." : "Gravar as duas avaliações"}
          </button>
        </div>
      </form>
    </div>
  );
}

function DiscardDialog({
  gravando,
  onFicar,
  onDescartar,
}: {
  gravando: boolean;
  onFicar: () => void;
  onDescartar: () => void;
}) {
  const dialog = useRef<HTMLDivElement>(null);
  const ficar = useRef<HTMLButtonElement>(null);
  const onKeyDown = useDialogFocus(dialog, onFicar, { initial: ficar });
  return (
    <div
      ref={dialog}
      role="alertdialog"
      aria-modal="true"
      aria-label="Descartar sessão assistida"
      className="fixed inset-0 z-40 flex items-center justify-center bg-black/40"
      onKeyDown={onKeyDown}
    >
      <div className="flex w-full max-w-xl flex-col gap-3 rounded-lg bg-brand-surface p-5">
        <h3 className="font-semibold">Descartar sessão assistida</h3>
        <p>Há dados não gravados na sessão assistida. Deseja descartá-los?</p>
        <div className="flex justify-end gap-2">
          <button ref={ficar} type="button" className="acao" onClick={onFicar}>
            Continuar na sessão
          </button>
          <button type="button" className="acao acao-primaria" disabled={gravando} onClick={onDescartar}>
            Descartar e voltar à fila
          </button>
        </div>
      </div>
    </div>
  );
}
