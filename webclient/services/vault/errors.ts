// Named failures of the document vault that the screens and the pre-load test
// for: the vault session ended (released, replaced or never opened), and its
// locked kind (the user's key is not in memory for this sign-in).

export const SESSAO_COFRE_ENCERRADA = "A sessão do cofre de documentos foi encerrada.";
export const COFRE_BLOQUEADO = "Documentos protegidos bloqueados nesta sessão. Faça login novamente para liberá-los.";

export class SessaoCofreEncerrada extends Error {
  constructor(message = SESSAO_COFRE_ENCERRADA) {
    super(message);
    this.name = "SessaoCofreEncerrada";
  }
}

export class CofreBloqueado extends SessaoCofreEncerrada {
  constructor() {
    super(COFRE_BLOQUEADO);
    this.name = "CofreBloqueado";
  }
}

export const WRAPPED_KEY_INVALID = "Chave embrulhada inválida.";
export const OFFLINE_DURING_REPRESENTATION =
  "Documento digitalizado não disponível offline durante a representação de usuário";
export const OFFLINE_NOT_IN_VAULT = "Documento digitalizado não disponível offline no cofre local";
export const REPRESENTATION_DOES_NOT_STORE =
  "A representação de usuário não grava documentos no cofre do representado.";
