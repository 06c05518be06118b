// The "Acesso Restrito" dialog in front of the technical diagnostics. It
// guarantees: it resets whenever it opens or the signed-in user changes while
// open; a check is never started twice at once; an accepted user reaches the
// shell (even when the dialog was closed meanwhile) and a refusal stays in
// the dialog.
import { useState, type FormEvent } from "react";
import type { DatabaseHandle } from "../../database";
import type { PublicUser, UserRow } from "../../services/central/ids";
import { formatCpf } from "../../services/central/text";
import { checkDiagnosticAccess, INVALID_CREDENTIALS, isDiagnosticRole } from "../../services/emergency/StationTools";
import { IconKey } from "../shell/icons";
import { ModalFrame } from "./ModalFrame";

export interface ModalSenhaDiagnosticoProps {
  isOpen: boolean;
  onSuccess: (usuario: UserRow) => void;
  onClose: () => void;
  db: DatabaseHandle | null;
  usuarioAtual: PublicUser | null;
}

const INPUT =
  "w-full rounded border border-brand-border bg-brand-surface px-3 py-2 text-brand-text placeholder:text-brand-muted disabled:opacity-60";

export function ModalSenhaDiagnostico({ isOpen, onSuccess, onClose, db, usuarioAtual }: ModalSenhaDiagnosticoProps) {
  const [usuario, setUsuario] = useState("");
  const [senha, setSenha] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  // Reset while rendering, so the dialog's first paint already shows the
  // pre-filled CPF (a user typing at once never sees it replaced).
  const [shownFor, setShownFor] = useState<{ isOpen: boolean; usuarioAtual: PublicUser | null }>({
    isOpen: false,
    usuarioAtual: null,
  });
  if (shownFor.isOpen !== isOpen || shownFor.usuarioAtual !== usuarioAtual) {
    setShownFor({ isOpen, usuarioAtual });
    if (isOpen) {
      setUsuario(usuarioAtual && isDiagnosticRole(usuarioAtual.perfil) ? formatCpf(usuarioAtual.cpf) : "");
      setSenha("");
      setError("");
    }
  }

  if (!isOpen) return null;

  const blank = usuario.trim() === "" || senha.trim() === "";

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (blank || busy) return;
    setBusy(true);
    setError("");
    try {
      const result = await checkDiagnosticAccess(db, { cpf: usuario, senha });
      if (result.sucesso) {
        setSenha("");
        setError("");
        onSuccess(result.usuario);
        onClose();
      } else {
        setError(result.erro || INVALID_CREDENTIALS);
      }
    } catch (failure) {
      setError(`Erro ao validar credenciais: ${failure instanceof Error ? failure.message : String(failure)}`);
    } finally {
      setBusy(false);
    }
  };

  const onUserChange = (value: string) => {
    setUsuario(/^[0-9.-]+$/.test(value) ? formatCpf(value) : value);
    setError("");
  };

  return (
    <ModalFrame
      title="Acesso Restrito"
      subtitle="Autenticação necessária"
      closeLabel="Fechar"
      closeTestId="btn-fechar-modal-senha"
      testId="modal-senha-diagnostico"
      icon={<IconKey className="h-5 w-5" />}
      onClose={onClose}
    >
      <form noValidate onSubmit={(event) => void submit(event)} className="flex flex-col gap-3 p-5">
        <p className="text-sm">Informe suas credenciais para prosseguir com o acesso.</p>
        <label className="flex flex-col gap-1 text-sm">
          <span className="font-semibold">Usuário</span>
          <input
            type="text"
            autoComplete="off"
            maxLength={20}
            data-testid="input-cpf-diagnostico"
            className={`${INPUT} font-mono`}
            placeholder="Digite o usuário..."
            value={usuario}
            disabled={busy}
            onChange={(event) => onUserChange(event.target.value)}
          />
        </label>
        <label className="flex flex-col gap-1 text-sm">
          <span className="font-semibold">Senha</span>
          <input
            type="password"
            autoComplete="off"
            data-testid="input-senha-diagnostico"
            className={INPUT}
            placeholder="Digite a senha..."
            value={senha}
            disabled={busy}
            onChange={(event) => {
              setSenha(event.target.value);
              setError("");
            }}
          />
        </label>
        {error && (
          <p
            role="alert"
            data-testid="erro-senha-diagnostico"
            className="rounded border border-red-600 bg-red-50 p-2 text-sm text-red-800"
          >
            {error}
          </p>
        )}
        <div className="mt-2 flex flex-wrap justify-end gap-2">
          <button type="button" data-testid="btn-cancelar-diagnostico" className="acao px-4" onClick={onClose}>
            Cancelar
          </button>
          <button
            type="submit"
            data-testid="btn-confirmar-diagnostico"
            className="acao acao-primaria px-4"
            disabled={busy || blank}
          >
            {busy ? "Autenticando..." : "Acessar"}
          </button>
        </div>
      </form>
    </ModalFrame>
  );
}
