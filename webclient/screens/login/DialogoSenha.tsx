// The frame of both password dialogs. It guarantees: the focus stays inside
// while it is open and returns where it was when it closes; Escape closes it;
// the page does not scroll behind it; Enter submits only from the last field,
// never while an input method composes and never while a request runs; the
// submit does nothing while the central service is unreachable.
import { useId, useRef, type FormEvent, type KeyboardEvent, type ReactNode } from "react";
import { useDialogFocus } from "../shell/dialogFocus";
import { IconKey } from "../shell/icons";

export const DEFAULT_CONNECTION_TEXT =
  "Conecte-se ao servidor central para recuperar ou alterar sua senha. Este serviço exige conexão.";

const FIELDS = "input, select, textarea";

export interface DialogoSenhaProps {
  titulo: string;
  descricao: string;
  textoConexao?: string;
  alcancavel: boolean;
  enviando: boolean;
  rotuloEnviar: string;
  erro?: string;
  onEnviar: () => void;
  onFechar: () => void;
  children: ReactNode;
}

export function DialogoSenha(props: DialogoSenhaProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const { onFechar } = props;
  const closeRef = useRef(onFechar);
  closeRef.current = onFechar;

  // Focus in on opening, back on closing; no page scroll meanwhile.
  const trapFocus = useDialogFocus(dialog, () => closeRef.current(), { fields: FIELDS, lockScroll: true });

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const root = dialog.current!;
    trapFocus(event);
    if (event.key === "Enter") {
      const target = event.target as HTMLElement;
      if (!target.matches(FIELDS)) return;
      // An input method composing a character keeps its Enter.
      if (event.nativeEvent.isComposing || event.keyCode === 229) return;
      event.preventDefault();
      const fields = Array.from(root.querySelectorAll<HTMLElement>(FIELDS));
      if (target === fields[fields.length - 1] && !props.enviando) submit();
    }
  };

  const submit = () => {
    if (props.enviando || !props.alcancavel) return;
    props.onEnviar();
  };

  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    submit();
  };

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4">
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={onKeyDown}
        className="animate-fade-in flex max-h-[95vh] w-full max-w-lg flex-col overflow-hidden rounded-xl bg-brand-surface text-brand-text shadow-2xl"
      >
        <div className="flex items-center gap-3 theme-header px-5 py-3">
          <IconKey className="h-5 w-5" />
          <h2 id={titleId} className="flex-1 text-lg font-bold">
            {props.titulo}
          </h2>
          <button
            type="button"
            aria-label="Fechar diálogo"
            className="rounded px-2 text-xl leading-none hover:bg-white/10"
            onClick={() => closeRef.current()}
          >
            ×
          </button>
        </div>
        <form noValidate onSubmit={onSubmit} className="flex flex-col gap-3 overflow-y-auto p-5">
          <p className="text-sm">{props.descricao}</p>
          <p className="text-xs text-brand-muted">Todos os campos são obrigatórios.</p>
          {!props.alcancavel && (
            <p role="alert" className="rounded border border-amber-500 bg-amber-50 p-2 text-sm text-amber-950">
              {props.textoConexao ?? DEFAULT_CONNECTION_TEXT}
            </p>
          )}
          {props.children}
          {props.erro && (
            <p role="alert" className="rounded border border-red-600 bg-red-50 p-2 text-sm text-red-800">
              {props.erro}
            </p>
          )}
          <div className="mt-2 flex flex-wrap justify-end gap-2">
            <button type="button" className="acao" onClick={() => closeRef.current()}>
              Cancelar [Esc]
            </button>
            <button type="submit" className="acao acao-primaria" disabled={props.enviando || !props.alcancavel}>
              {props.enviando ? "Enviando…" : props.rotuloEnviar}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
