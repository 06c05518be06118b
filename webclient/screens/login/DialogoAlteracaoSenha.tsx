// Password change at the central service, after confirming identity and the
// current password. The checks run in a fixed order before any request.
import { useEffect, useRef, useState } from "react";
import { authService } from "../../services/auth";
import { errorMessage, PasswordChangeConfirmedError } from "../../services/central/errors";
import type { HealthResult } from "../../services/central/health";
import { newPasswordProblem } from "../../services/central/passwords";
import { formatCpf, isValidCpf, isValidEmail } from "../../services/central/text";
import { useCentralReachable } from "../../services/shell/centralReachable";
import { Campo } from "./Campo";
import { DialogoSenha } from "./DialogoSenha";
import { INVALID_CPF_MESSAGE } from "./DialogoRecuperacaoSenha";

export const CONFIRMATION_MISMATCH = "A confirmação deve ser igual à nova senha.";

type Field = "cpf" | "email" | "atual" | "nova" | "confirmacao";

export interface PasswordChangeValues {
  cpf: string;
  email: string;
  atual: string;
  nova: string;
  confirmacao: string;
}

/** The first failing check, in the dialog's order, or null when all pass. */
export function firstChangeProblem(values: PasswordChangeValues): { campo: Field; mensagem: string } | null {
  if (!isValidCpf(values.cpf)) return { campo: "cpf", mensagem: INVALID_CPF_MESSAGE };
  if (!isValidEmail(values.email)) return { campo: "email", mensagem: "Informe um e-mail válido." };
  if (values.atual === "") return { campo: "atual", mensagem: "Informe a senha atual." };
  const rule = newPasswordProblem(values.nova);
  if (rule) return { campo: "nova", mensagem: rule };
  if (values.confirmacao !== values.nova) return { campo: "confirmacao", mensagem: CONFIRMATION_MISMATCH };
  return null;
}

export interface DialogoAlteracaoSenhaProps {
  cpf: string;
  serverHealth: HealthResult["status"];
  onClose: () => void;
  onSuccess: (texto: string) => void;
  onPasswordChanged: () => void;
}

export function DialogoAlteracaoSenha(props: DialogoAlteracaoSenhaProps) {
  const [values, setValues] = useState<PasswordChangeValues>(() => ({
    cpf: formatCpf(props.cpf),
    email: "",
    atual: "",
    nova: "",
    confirmacao: "",
  }));
  const [erro, setErro] = useState("");
  const [campoErro, setCampoErro] = useState<Field | null>(null);
  const [enviando, setEnviando] = useState(false);
  const alcancavel = useCentralReachable(props.serverHealth);
  const open = useRef(true);
  useEffect(
    () => () => {
      open.current = false;
    },
    [],
  );

  const set = (field: Field, value: string) => setValues((v) => ({ ...v, [field]: value }));

  const enviar = async () => {
    const problem = firstChangeProblem(values);
    if (problem) {
      setErro(problem.mensagem);
      setCampoErro(problem.campo);
      return;
    }
    setErro("");
    setCampoErro(null);
    setEnviando(true);
    try {
      await authService.alterarSenha({
        cpf: values.cpf,
        email: values.email,
        senhaAtual: values.atual,
        novaSenha: values.nova,
      });
      if (!open.current) return;
      props.onPasswordChanged();
      props.onSuccess("Senha alterada com sucesso! Faça login com a nova senha.");
      props.onClose();
    } catch (failure) {
      if (!open.current) return;
      setErro(errorMessage(failure) || "Não foi possível alterar a senha.");
      if (failure instanceof PasswordChangeConfirmedError) {
        props.onPasswordChanged();
        setValues((v) => ({ ...v, atual: "", nova: "", confirmacao: "" }));
      }
      setEnviando(false);
    }
  };

  const mismatch =
    values.confirmacao !== "" && values.confirmacao !== values.nova && campoErro !== "confirmacao"
      ? CONFIRMATION_MISMATCH
      : undefined;

  return (
    <DialogoSenha
      titulo="Alteração de Senha de Acesso"
      descricao="Confirme sua identidade e informe a senha atual para cadastrar uma nova senha na central."
      alcancavel={alcancavel}
      enviando={enviando}
      rotuloEnviar="Alterar Senha [Enter]"
      erro={erro}
      onEnviar={() => void enviar()}
      onFechar={props.onClose}
    >
      <Campo
        rotulo="Confirmação do CPF"
        name="cpf"
        inputMode="numeric"
        autoComplete="username"
        maxLength={14}
        value={values.cpf}
        readOnly={enviando}
        invalido={campoErro === "cpf"}
        onChange={(e) => set("cpf", formatCpf(e.target.value))}
      />
      <Campo
        rotulo="E-mail cadastrado"
        name="email"
        type="email"
        autoComplete="email"
        value={values.email}
        readOnly={enviando}
        invalido={campoErro === "email"}
        onChange={(e) => set("email", e.target.value)}
      />
      <Campo
        rotulo="Senha atual"
        name="atual"
        autoComplete="current-password"
        value={values.atual}
        readOnly={enviando}
        invalido={campoErro === "atual"}
        alternarSenha={{ exibir: "Exibir senha atual", ocultar: "Ocultar senha atual" }}
        onChange={(e) => set("atual", e.target.value)}
      />
      <hr className="border-brand-border" />
      <Campo
        rotulo="Nova senha"
        name="nova"
        type="password"
        autoComplete="new-password"
        value={values.nova}
        readOnly={enviando}
        invalido={campoErro === "nova"}
        dica="Pelo menos seis caracteres, no máximo 72 bytes em UTF-8."
        onChange={(e) => set("nova", e.target.value)}
      />
      <Campo
        rotulo="Confirmar nova senha"
        name="confirmacao"
        type="password"
        autoComplete="new-password"
        value={values.confirmacao}
        readOnly={enviando}
        invalido={campoErro === "confirmacao"}
        mensagem={mismatch}
        onChange={(e) => set("confirmacao", e.target.value)}
      />
    </DialogoSenha>
  );
}
