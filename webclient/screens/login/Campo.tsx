// A labelled field of the sign-in card and the password dialogs.
import { useId, useState, type InputHTMLAttributes, type ReactNode } from "react";
import { IconEye, IconEyeOff } from "../shell/icons";

export interface CampoProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "id"> {
  rotulo: string;
  id?: string;
  invalido?: boolean;
  dica?: ReactNode;
  mensagem?: string;
  /** Labels of the eye button ("Exibir …", "Ocultar …") for a hidden text. */
  alternarSenha?: { exibir: string; ocultar: string; foraDoTab?: boolean };
}

export function Campo({ rotulo, id, invalido, dica, mensagem, alternarSenha, type, className, ...input }: CampoProps) {
  const generated = useId();
  const fieldId = id ?? generated;
  const [visible, setVisible] = useState(false);
  const hintId = `${fieldId}-dica`;
  const messageId = `${fieldId}-mensagem`;
  const described = [dica ? hintId : null, mensagem ? messageId : null].filter(Boolean).join(" ") || undefined;
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={fieldId} className="text-sm font-semibold">
        {rotulo}
      </label>
      <div className="relative">
        <input
          {...input}
          id={fieldId}
          type={alternarSenha ? (visible ? "text" : "password") : type}
          aria-invalid={invalido || undefined}
          aria-describedby={described}
          className={`w-full rounded-md border px-3 py-2 text-brand-text ${invalido ? "border-red-600" : "border-brand-border"} ${
            alternarSenha ? "pr-12" : ""
          } read-only:bg-brand-surface-subtle ${className ?? ""}`}
        />
        {alternarSenha && (
          <button
            type="button"
            tabIndex={alternarSenha.foraDoTab ? -1 : undefined}
            title={visible ? alternarSenha.ocultar : alternarSenha.exibir}
            aria-label={visible ? alternarSenha.ocultar : alternarSenha.exibir}
            onClick={() => setVisible((v) => !v)}
            className="absolute inset-y-0 right-0 flex w-11 items-center justify-center text-brand-muted"
          >
            {visible ? <IconEyeOff className="h-5 w-5" /> : <IconEye className="h-5 w-5" />}
          </button>
        )}
      </div>
      {dica && (
        <p id={hintId} className="text-xs text-brand-muted">
          {dica}
        </p>
      )}
      {mensagem && (
        <p id={messageId} className="text-xs text-red-700">
          {mensagem}
        </p>
      )}
    </div>
  );
}
