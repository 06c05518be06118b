// The supervisor's release of an exam that does not match the station's
// distribution or must be graded again: the reasons, the supervisor's
// password and the release. One check at a time; a barcode burst typed while
// the dialog is open never reaches the password; digits typed outside the
// password field are dropped; focus stays inside the dialog.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { AnuenciaSupervisorError, LOCKOUT_TEXT, monotonicNow } from "../../services/grading/consent";
import { createPasswordScannerGuard, insertAsTyped } from "../../services/grading/passwordGuard";
import { messageOf } from "../../services/grading/records";

export interface LiberacaoDivergencia {
  codigo: string;
  mensagem: string;
}

export interface ModalLiberacaoSupervisorProps {
  codigoProva: string;
  disciplinaNome: string;
  divergencias: readonly LiberacaoDivergencia[];
  avisoBloqueio: string | null;
  bloqueadoPorTentativas: boolean;
  validacaoPendente: boolean;
  onConfirmarSenha: (senha: string) => Promise<void>;
  onCancelar: () => void;
}

export const EMPTY_PASSWORD_TEXT = "Digite a senha do supervisor.";

const CONTROLS = "button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled])";

export function ModalLiberacaoSupervisor({
  codigoProva,
  disciplinaNome,
  divergencias,
  avisoBloqueio,
  bloqueadoPorTentativas,
  validacaoPendente,
  onConfirmarSenha,
  onCancelar,
}: ModalLiberacaoSupervisorProps) {
  const [senha, setSenha] = useState("");
  const [erro, setErro] = useState<string | null>(null);
  const [verificando, setVerificando] = useState(false);
  const dialog = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const running = useRef(false);
  const alive = useRef(true);

  const checking = verificando || validacaoPendente;
  const fieldDisabled = avisoBloqueio !== null || checking || bloqueadoPorTentativas;
  const fieldEnabled = useRef(!fieldDisabled);
  useLayoutEffect(() => {
    fieldEnabled.current = !fieldDisabled;
  });

  const [guard] = useState(() =>
    createPasswordScannerGuard({
      inserir: (texto) => {
        if (field.current && !field.current.disabled) insertAsTyped(field.current, texto);
      },
      aceitaDigitos: () => fieldEnabled.current && document.activeElement === field.current,
      agora: () => monotonicNow(),
    }),
  );

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      guard.dispose();
    };
  }, [guard]);

  // Focus on opening and whenever the warning or the exhaustion changes.
  const blocked = avisoBloqueio !== null || bloqueadoPorTentativas;
  useEffect(() => {
    if (blocked) cancel.current?.focus();
    else field.current?.focus();
  }, [blocked]);

  const confirm = async () => {
    if (running.current || checking || blocked) return;
    guard.flush();
    const typed = field.current?.value ?? senha;
    if (typed === "") {
      setErro(EMPTY_PASSWORD_TEXT);
      field.current?.focus();
      return;
    }
    running.current = true;
    setVerificando(true);
    try {
      await onConfirmarSenha(typed);
    } catch (error) {
      if (!alive.current) return;
      setErro(
        error instanceof AnuenciaSupervisorError
          ? error.message
          : `Falha ao registrar a liberação: ${messageOf(error)}`,
      );
      setSenha("");
      queueMicrotask(() => field.current?.focus());
    } finally {
      running.current = false;
      if (alive.current) setVerificando(false);
    }
  };

  // Focus after a failed check: back to the field once it is enabled again.
  useEffect(() => {
    if (!checking && erro !== null && !blocked) field.current?.focus();
  }, [checking, erro, blocked]);

  const onKeyDownCapture = (e: KeyboardEvent<HTMLDivElement>) => {
    if (guard.handleKeyDown(e)) return;
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (checking) return;
      guard.discard();
      onCancelar();
      return;
    }
    if (e.key === "Tab") {
      const controls = [...(dialog.current?.querySelectorAll<HTMLElement>(CONTROLS) ?? [])];
      e.preventDefault();
      e.stopPropagation();
      if (controls.length === 0) return;
      const at = controls.indexOf(document.activeElement as HTMLElement);
      const next = at < 0 ? 0 : (at + (e.shiftKey ? controls.length - 1 : 1)) % controls.length;
      controls[next].focus();
    }
  };

  const shownError = bloqueadoPorTentativas ? LOCKOUT_TEXT : erro;

  return (
    <div
      data-testid="modal-liberacao-fundo"
      className="fixed inset-0 z-40 flex items-center justify-center bg-slate-900/50 p-4"
    >
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-labelledby="liberacao-titulo"
        data-testid="modal-liberacao-supervisor"
        data-barcode-protegido=""
        onKeyDownCapture={onKeyDownCapture}
        className="flex max-h-full w-full max-w-lg flex-col gap-4 overflow-y-auto rounded-lg bg-white p-5 shadow-xl"
      >
        <header className="flex flex-col gap-1">
          <h2 id="liberacao-titulo" className="text-lg font-semibold text-slate-900">
            Esta prova precisa da liberação do supervisor
          </h2>
          <p className="flex flex-wrap items-center gap-2 text-sm text-slate-700">
            <span>{disciplinaNome}</span>
            <span
              data-testid="prova-identificada-codigo"
              className="rounded bg-slate-100 px-2 py-0.5 font-mono text-sm font-semibold text-slate-900 ring-1 ring-slate-300"
            >
              {codigoProva}
            </span>
          </p>
        </header>
        <ul data-testid="liberacao-motivos" className="flex flex-col gap-1 text-sm text-slate-800">
          {divergencias.map((d) => (
            <li key={d.codigo} data-testid={`motivo-liberacao-${d.codigo}`} className="flex gap-2">
              <span aria-hidden="true" className="text-amber-600">
                ⚠
              </span>
              <span>{d.mensagem}</span>
            </li>
          ))}
        </ul>
        {avisoBloqueio !== null && (
          <p role="alert" data-testid="aviso-sem-supervisor" className="rounded bg-red-50 p-2 text-sm text-red-800">
            {avisoBloqueio}
          </p>
        )}
        <section className="flex flex-col gap-2 rounded border border-amber-300 bg-amber-50 p-3">
          <h3 className="font-semibold text-amber-900">Autorização da Supervisão</h3>
          <label className="flex flex-col gap-1 text-sm text-slate-800">
            Senha do supervisor
            <input
              ref={field}
              type="password"
              name="SenhaSupervisor"
              autoComplete="off"
              data-testid="liberacao-senha"
              value={senha}
              disabled={fieldDisabled}
              onBlur={() => guard.flush()}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !e.repeat) {
                  e.preventDefault();
                  void confirm();
                }
              }}
              onChange={(e) => {
                setSenha(e.target.value);
                setErro(null);
              }}
              className="rounded border border-slate-400 px-2 py-1 focus-visible:outline focus-visible:outline-2 focus-visible:outline-blue-700 disabled:bg-slate-100"
            />
          </label>
          {checking && (
            <p role="status" className="text-sm text-slate-700">
              Validando senha do supervisor.
            </p>
          )}
          {shownError !== null && (
            <p
              role="alert"
              data-testid="liberacao-erro"
              className={`text-sm ${bloqueadoPorTentativas ? "text-amber-800" : "text-red-700"}`}
            >
              {shownError}
            </p>
          )}
        </section>
        <div className="flex justify-end gap-2">
          <button
            ref={cancel}
            type="button"
            data-testid="liberacao-cancelar"
            disabled={checking}
            onClick={() => {
              guard.discard();
              onCancelar();
            }}
            className="acao"
          >
            Cancelar [Esc]
          </button>
          <button
            type="button"
            data-testid="liberacao-confirmar"
            disabled={fieldDisabled}
            onClick={() => {
              if (guard.consumeIgnoredPress()) return;
              void confirm();
            }}
            className="acao acao-primaria"
          >
            {checking ? (
              <>
                <span
                  aria-hidden="true"
                  className="mr-2 inline-block h-4 w-4 animate-spin rounded-full border-2 border-current border-t-transparent align-[-2px]"
                />
                Validando...
              </>
            ) : (
              "Liberar prova [Enter]"
            )}
          </button>
        </div>
      </div>
    </div>
  );
}
