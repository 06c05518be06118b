// The formal justification of a zero total: the grader picks the reason and,
// when the configuration asks for it, a supervisor types the password here to
// consent. Barcode bursts never reach the password field; three refused
// passwords block the context for five minutes (shown with a countdown).
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import type { PublicUser } from "../../services/central/ids";
import {
  AnuenciaSupervisorError,
  LOCKOUT_TEXT,
  monotonicNow,
  PASSWORD_ATTEMPT_LIMIT,
} from "../../services/grading/consent";
import type { ZeroJustification } from "../../services/grading/EvaluationStore";
import { createPasswordScannerGuard, insertAsTyped } from "../../services/grading/passwordGuard";
import { messageOf } from "../../services/grading/records";

export interface ZeroConsent {
  supervisor: PublicUser;
  anuenciaEm: string;
}

export interface ModalJustificativaZeroProps {
  justificativas: ZeroJustification[] | null;
  erroCarregamento: string | null;
  exigirAnuencia: boolean;
  avisoAnuencia: string | null;
  validarSenha: (senha: string) => Promise<PublicUser>;
  onConfirmar: (escolha: { idJustificativaZero: string; anuencia: ZeroConsent | null }) => void;
  onCancelar: () => void;
  gravando: boolean;
  erroGravacao: string | null;
  falhasPersistidas: number;
  /** End of the block on the monotonic clock (ms), 0 when not blocked. */
  bloqueadoAte: number;
  validacaoPendente: boolean;
  onLeituraDescartada?: () => void;
}

export const BLOCK_ENDED_TEXT = "Bloqueio encerrado. Você pode tentar validar a senha novamente.";

/** "{m}min {ss}s" of the time left, rounded up to the second. */
export function countdownText(remainingMs: number): string {
  const seconds = Math.max(0, Math.ceil(remainingMs / 1000));
  return `${Math.floor(seconds / 60)}min ${String(seconds % 60).padStart(2, "0")}s`;
}

const FOCUSABLE = "button:not([disabled]), input:not([disabled]), [tabindex]:not([tabindex='-1'])";

function Spinner() {
  return (
    <span
      aria-hidden="true"
      className="mr-2 inline-block h-4 w-4 animate-spin rounded-full border-2 border-current border-t-transparent align-[-2px]"
    />
  );
}

export function ModalJustificativaZero({
  justificativas,
  erroCarregamento,
  exigirAnuencia,
  avisoAnuencia,
  validarSenha,
  onConfirmar,
  onCancelar,
  gravando,
  erroGravacao,
  falhasPersistidas,
  bloqueadoAte,
  validacaoPendente,
  onLeituraDescartada,
}: ModalJustificativaZeroProps) {
  const [escolha, setEscolha] = useState<string | null>(null);
  const [senha, setSenha] = useState("");
  const [verificando, setVerificando] = useState(false);
  const [erroSenha, setErroSenha] = useState<string | null>(null);
  const [anuencia, setAnuencia] = useState<ZeroConsent | null>(null);
  const [agora, setAgora] = useState(() => monotonicNow());
  const [bloqueioEncerrado, setBloqueioEncerrado] = useState(false);
  const dialog = useRef<HTMLDivElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const passwordField = useRef<HTMLInputElement>(null);
  const firstChoice = useRef<HTMLInputElement>(null);
  const alive = useRef(true);
  const discarded = useRef(onLeituraDescartada);
  useLayoutEffect(() => {
    discarded.current = onLeituraDescartada;
  });
  const [guard] = useState(() =>
    createPasswordScannerGuard({
      inserir: (texto) => {
        if (passwordField.current) insertAsTyped(passwordField.current, texto);
      },
      onLeituraDescartada: () => discarded.current?.(),
      agora: () => monotonicNow(),
    }),
  );

  const blocked = falhasPersistidas >= PASSWORD_ATTEMPT_LIMIT && bloqueadoAte > agora;

  // Focus: the cancel button on opening, the first choice once the list
  // arrives, and back to where it was when the dialog goes away.
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    cancelButton.current?.focus();
    alive.current = true;
    return () => {
      alive.current = false;
      guard.dispose();
      before?.focus?.();
    };
  }, [guard]);
  const hasChoices = (justificativas?.length ?? 0) > 0;
  useEffect(() => {
    if (hasChoices) firstChoice.current?.focus();
  }, [hasChoices]);
  useEffect(() => {
    if (erroGravacao) firstChoice.current?.focus();
  }, [erroGravacao]);

  // The countdown refreshes every second while blocked; when the block ends
  // the failure text goes and the end is announced until the next block.
  useEffect(() => {
    if (!(falhasPersistidas >= PASSWORD_ATTEMPT_LIMIT && bloqueadoAte > 0)) return;
    const tick = () => setAgora(monotonicNow());
    tick();
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [falhasPersistidas, bloqueadoAte]);
  const wasBlocked = useRef(false);
  useEffect(() => {
    if (blocked && !wasBlocked.current) setBloqueioEncerrado(false);
    if (!blocked && wasBlocked.current) {
      setBloqueioEncerrado(true);
      setErroSenha(null);
    }
    wasBlocked.current = blocked;
  }, [blocked]);

  const checking = verificando || validacaoPendente;
  const fieldDisabled = avisoAnuencia !== null || gravando || checking || blocked;
  const canConfirm =
    escolha !== null &&
    (!exigirAnuencia || (anuencia !== null && avisoAnuencia === null)) &&
    !gravando &&
    !checking &&
    !blocked;

  const validate = async () => {
    if (checking || anuencia || avisoAnuencia !== null || blocked) return;
    guard.flush();
    const typed = passwordField.current?.value ?? senha;
    if (typed === "") {
      setErroSenha("Digite a senha do supervisor.");
      passwordField.current?.focus();
      return;
    }
    setVerificando(true);
    setErroSenha(null);
    try {
      const supervisor = await validarSenha(typed);
      if (!alive.current) return;
      setAnuencia({ supervisor, anuenciaEm: new Date().toISOString() });
      setSenha("");
    } catch (error) {
      if (!alive.current) return;
      setSenha("");
      setErroSenha(error instanceof AnuenciaSupervisorError ? error.message : messageOf(error));
      requestAnimationFrame(() => passwordField.current?.focus());
    } finally {
      if (alive.current) setVerificando(false);
    }
  };

  const confirm = () => {
    if (!canConfirm || escolha === null) return;
    onConfirmar({ idJustificativaZero: escolha, anuencia: exigirAnuencia ? anuencia : null });
  };

  const onDialogKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      if (!gravando) onCancelar();
      return;
    }
    if (e.key === "Tab") {
      const items = [...(dialog.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? [])];
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === items.length - 1 ? 0 : at + 1;
      e.preventDefault();
      items[next].focus();
      return;
    }
    if (e.key !== "Enter" || e.shiftKey || e.ctrlKey || e.altKey || e.metaKey) return;
    const target = e.target as HTMLElement;
    if (target.tagName === "BUTTON") {
      if (e.repeat) e.preventDefault();
      return;
    }
    e.preventDefault();
    if (e.repeat) return;
    if (target === passwordField.current) void validate();
    else confirm();
  };

  const loading = justificativas === null && erroCarregamento === null;
  return (
    <div
      data-testid="modal-justificativa-zero-fundo"
      className="fixed inset-0 z-40 flex items-center justify-center bg-slate-900/50 p-4"
    >
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-labelledby="titulo-justificativa-zero"
        data-testid="modal-justificativa-zero"
        onKeyDown={onDialogKey}
        className="flex max-h-full w-full max-w-xl flex-col overflow-hidden rounded-lg bg-white shadow-xl"
      >
        {/* the reasons and the consent scroll; the footer's buttons always stay in the window */}
        <div className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto p-6 pb-4">
          <h2 id="titulo-justificativa-zero" className="text-xl font-bold text-slate-900">
            Justificativa Formal de Nota Zero
          </h2>
          <p className="text-sm text-slate-700">
            {"A soma das notas é 0,0. Selecione o motivo formal" +
              (exigirAnuencia ? " e peça ao supervisor que digite a senha" : "") +
              " para gravar a avaliação."}
          </p>

          <fieldset className="flex flex-col gap-2">
            <legend className="mb-1 font-semibold text-slate-800">Motivo formal</legend>
            {erroCarregamento !== null ? (
              <p role="alert" className="text-sm text-red-700">
                Falha ao carregar os motivos: {erroCarregamento}
              </p>
            ) : loading ? (
              <p className="text-sm text-slate-600">Carregando motivos...</p>
            ) : justificativas!.length === 0 ? (
              <p className="text-sm text-red-700">Nenhum motivo de nota zero ativo para esta disciplina.</p>
            ) : (
              justificativas!.map((j, i) => (
                <label
                  key={j.id}
                  data-testid={`rotulo-motivo-${j.id}`}
                  className={`flex cursor-pointer items-start gap-2 rounded border px-3 py-2 ${escolha === j.id ? "border-blue-600 bg-blue-50" : "border-slate-300"}`}
                >
                  <input
                    ref={i === 0 ? firstChoice : undefined}
                    type="radio"
                    name="justificativa-zero"
                    data-testid={`motivo-${j.id}`}
                    value={j.id}
                    checked={escolha === j.id}
                    disabled={gravando}
                    onChange={() => setEscolha(j.id)}
                    className="mt-1 focus-visible:outline focus-visible:outline-2 focus-visible:outline-blue-700"
                  />
                  <span className="flex flex-col">
                    <strong className="text-slate-900">{j.motivo}</strong>
                    <span className="text-sm text-slate-600">{j.descricao}</span>
                  </span>
                </label>
              ))
            )}
          </fieldset>

          {exigirAnuencia && (
            <div
              data-testid="bloco-senha-supervisor"
              className="flex flex-col gap-2 rounded border border-amber-300 bg-amber-50 p-3"
            >
              <h3 className="font-semibold text-amber-900">Anuência Obrigatória da Supervisão</h3>
              {avisoAnuencia !== null && (
                <p data-testid="aviso-anuencia" className="text-sm text-red-700">
                  {avisoAnuencia}
                </p>
              )}
              <label className="flex flex-col gap-1 text-sm text-slate-800">
                Senha do supervisor
                <div className="flex gap-2">
                  <input
                    ref={passwordField}
                    type="password"
                    name="SenhaSupervisor"
                    autoComplete="off"
                    data-testid="senha-supervisor"
                    data-barcode-protegido=""
                    value={senha}
                    disabled={fieldDisabled}
                    onKeyDown={(e) => {
                      guard.handleKeyDown(e);
                    }}
                    onChange={(e) => {
                      setSenha(e.target.value);
                      setAnuencia(null);
                      setErroSenha(null);
                    }}
                    className="flex-1 rounded border border-slate-400 px-2 py-1 focus-visible:outline focus-visible:outline-2 focus-visible:outline-blue-700 disabled:bg-slate-100"
                  />
                  <button
                    type="button"
                    data-testid="botao-validar-senha"
                    disabled={fieldDisabled || anuencia !== null}
                    onClick={() => {
                      if (guard.consumeIgnoredPress()) return;
                      void validate();
                    }}
                    className="rounded bg-amber-700 px-3 py-1 font-semibold text-white disabled:opacity-50 focus-visible:outline focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-blue-700"
                  >
                    {checking ? (
                      <>
                        <Spinner />
                        Validando...
                      </>
                    ) : (
                      "Validar senha"
                    )}
                  </button>
                </div>
              </label>
              <p className="text-xs text-slate-600">
                Na senha, Enter valida a anuência. Nos motivos, Enter confirma a gravação.
              </p>
              <span role="status" className="sr-only">
                {checking ? "Validando senha do supervisor." : ""}
              </span>
              <div data-testid="erro-senha-supervisor" className="text-sm">
                {blocked ? (
                  <>
                    <p className="font-semibold text-amber-700">
                      {LOCKOUT_TEXT} Bloqueio temporário por cinco minutos.
                    </p>
                    <p className="text-amber-700">
                      Bloqueio temporário: tente novamente em {countdownText(bloqueadoAte - agora)}.
                    </p>
                  </>
                ) : erroSenha !== null ? (
                  <p role="alert" className="text-red-700">
                    {erroSenha}
                  </p>
                ) : null}
              </div>
              {bloqueioEncerrado && !blocked && (
                <p role="status" className="text-sm text-green-800">
                  {BLOCK_ENDED_TEXT}
                </p>
              )}
              {anuencia !== null && (
                <p role="status" data-testid="anuencia-validada" className="text-sm font-semibold text-green-800">
                  Anuência de {anuencia.supervisor.nome} validada.
                </p>
              )}
            </div>
          )}

          {erroGravacao !== null && (
            <p role="alert" data-testid="erro-gravacao-modal" className="text-sm text-red-700">
              Falha ao gravar a avaliação: {erroGravacao}
            </p>
          )}
        </div>
        <div className="flex shrink-0 justify-end gap-2 border-t border-slate-200 px-6 py-4">
          <button
            ref={cancelButton}
            type="button"
            data-testid="botao-cancelar-justificativa"
            disabled={gravando}
            onClick={onCancelar}
            className="rounded border border-slate-300 px-4 py-2 text-slate-800 disabled:opacity-50 focus-visible:outline focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-blue-700"
          >
            Cancelar [Esc]
          </button>
          <button
            type="button"
            data-testid="botao-confirmar-justificativa"
            disabled={!canConfirm}
            onClick={confirm}
            className="rounded bg-[#003366] px-4 py-2 font-semibold text-white disabled:opacity-50 focus-visible:outline focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-blue-700"
          >
            {gravando ? (
              <>
                <Spinner />
                Gravando...
              </>
            ) : (
              "Confirmar Gravação [Enter]"
            )}
          </button>
        </div>
      </div>
    </div>
  );
}
