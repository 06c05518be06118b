// Password recovery: the instructions go to the e-mail registered centrally.
import { useEffect, useRef, useState } from "react";
import { authService } from "../../services/auth";
import { errorMessage } from "../../services/central/errors";
import type { HealthResult } from "../../services/central/health";
import { formatCpf, isValidCpf } from "../../services/central/text";
import { useCentralReachable } from "../../services/shell/centralReachable";
import { Campo } from "./Campo";
import { DialogoSenha } from "./DialogoSenha";

export const INVALID_CPF_MESSAGE = "Informe um CPF válido, incluindo os dígitos verificadores.";

export interface DialogoRecuperacaoSenhaProps {
  cpf: string;
  serverHealth: HealthResult["status"];
  onClose: () => void;
  onSuccess: (texto: string) => void;
}

export function DialogoRecuperacaoSenha({
  cpf: initialCpf,
  serverHealth,
  onClose,
  onSuccess,
}: DialogoRecuperacaoSenhaProps) {
  const [cpf, setCpf] = useState(() => formatCpf(initialCpf));
  const [erro, setErro] = useState("");
  const [invalido, setInvalido] = useState(false);
  const [enviando, setEnviando] = useState(false);
  const alcancavel = useCentralReachable(serverHealth);
  const open = useRef(true);
  useEffect(
    () => () => {
      open.current = false;
    },
    [],
  );

  const enviar = async () => {
    if (!isValidCpf(cpf)) {
      setErro(INVALID_CPF_MESSAGE);
      setInvalido(true);
      return;
    }
    setErro("");
    setInvalido(false);
    setEnviando(true);
    try {
      await authService.esqueciSenha(cpf);
      if (!open.current) return;
      onSuccess("Instruções enviadas para o e-mail cadastrado");
      onClose();
    } catch (failure) {
      if (!open.current) return;
      setErro(errorMessage(failure) || "Não foi possível recuperar a senha.");
      setEnviando(false);
    }
  };

  return (
    <DialogoSenha
      titulo="Recuperação de Senha"
      descricao="O link/instruções para redefinição serão enviados para o e-mail cadastrado na banca. Caso não possua e-mail ativo, utilize a opção 'Alterar senha' ou procure a coordenação."
      textoConexao="A recuperação de senha requer conexão ativa com o servidor central."
      alcancavel={alcancavel}
      enviando={enviando}
      rotuloEnviar="Enviar [Enter]"
      erro={erro}
      onEnviar={() => void enviar()}
      onFechar={onClose}
    >
      <Campo
        rotulo="Confirmação do CPF"
        name="cpf"
        inputMode="numeric"
        autoComplete="username"
        maxLength={14}
        value={cpf}
        readOnly={enviando}
        invalido={invalido}
        onChange={(e) => setCpf(formatCpf(e.target.value))}
      />
    </DialogoSenha>
  );
}
