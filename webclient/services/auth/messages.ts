// Every text the session service shows or writes, in one place.

export const PENDING_PREFIX = "auth_verificacao_pendente:";
export const STALE_REASON = "Versão de autenticação ou servidor alterada";

export const MSG = {
  cpfLength: "CPF inválido: deve conter 11 dígitos.",
  passwordRequired: "A senha é obrigatória.",
  environmentChanged: "Operação cancelada: ambiente de servidor alterado.",
  pendingNotStored: "Não foi possível persistir a verificação online. Acesso bloqueado.",
  inactiveUser: "Usuário inativo ou não autorizado no servidor central",
  profileRefused: "Perfil não autorizado para acesso ao Sistema de Correção Orvane",
  staleBeforeHash: `Resposta do servidor anterior descartada: ambiente de rede foi alterado durante a requisição. (${STALE_REASON})`,
  staleAfterHash: `Operação de login descartada: sessão encerrada ou ambiente alterado durante a autenticação. (${STALE_REASON})`,
  staleBeforePersist: `Operação de login descartada: sessão encerrada ou ambiente alterado antes da persistência. (${STALE_REASON})`,
  pendingNotCleared: "Não foi possível concluir a verificação online. Acesso offline bloqueado.",
  rejectionNotStored: "Credenciais rejeitadas; falha ao invalidar o cache local. Acesso offline bloqueado.",
  invalidPending: "Verificação online pendente inválida. Conecte-se ao servidor central.",
  pendingBlock: "Verificação online não concluída. Conecte-se ao servidor central para recuperar o acesso.",
  noServer: "Servidor central não configurado.",
  wrongCredentials: "CPF ou senha inválidos",
  noOfflineAuthorisation: "Usuário sem autorização para login offline. Conecte-se ao servidor central.",
  offlineExpired: "Autorização offline expirada. É necessária uma sincronização online com o servidor central.",
  onlineNotStored: "Falha ao persistir a autenticação online. Acesso bloqueado.",
  clockMovedBackInValidation: "Relógio retrocedeu durante a validação. Acesso bloqueado.",
  // context
  useAuthOutside: "useAuth deve ser utilizado dentro de um <AuthProvider>",
  sessionExpired: "Sessão expirada. Efetue login novamente.",
  checkFailed: "Falha ao verificar sessão",
  actionSuperseded: "Ação cancelada por operação mais recente",
  logoutFailed: "Falha ao encerrar sessão no banco",
  representationSuperseded: "Operação cancelada por ação concorrente",
  representationFailed: "Falha ao representar usuário",
  representationStopFailed: "Falha ao encerrar representação",
  signInFailedConsole: "[useAuth] Falha na autenticação. Consulte os metadados do diagnóstico.",
  // representation
  adminOnly: "Representação exclusiva do administrador autenticado.",
  reasonRequired: "Informe o motivo da representação.",
  sessionChangedDuringStart: "Sessão alterada durante o início da representação.",
  activeAdminsOnly: "Ação permitida apenas para administradores ativos",
  targetMissing: "Usuário alvo não encontrado.",
  targetInactive: "Usuário alvo encontra-se inativo.",
  targetAdmin: "Usuários administradores não podem ser representados.",
  targetOtherServer: "Usuário alvo não pertence ao servidor ativo.",
  targetNoServer: "Usuário alvo sem vínculo com o servidor ativo.",
  defaultReason: "Auditoria técnica / Suporte operacional",
  invalidDelegation: "Delegação remota inválida.",
  representationDiscarded: "Representação descartada: sessão ou servidor alterado.",
  targetConflict: "Usuário alvo possui identidade conflitante ou pertence a outro servidor.",
  targetCpfElsewhere: "CPF do alvo pertence a outro servidor.",
  delegationExpired: "Delegação remota expirada.",
  noRepresentation: "Nenhuma representação ativa no momento.",
  stopDiscarded: "Encerramento descartado: sessão ou servidor alterado.",
  adminsOnlyCatalogue: "Acesso restrito a administradores",
  stopBeforeCatalogue: "Encerre a representação antes de consultar o catálogo.",
  catalogueDiscarded: "Catálogo descartado: sessão ou servidor alterado.",
  invalidCatalogue: "Catálogo remoto inválido.",
  invalidRemoteUser: "Usuário remoto inválido.",
  representationNotConfirmed: "A central não confirmou a representação.",
  closingNotConfirmed: "A central não confirmou o encerramento.",
  // passwords
  passwordOffline: "Conecte-se ao servidor central para recuperar ou alterar sua senha.",
  passwordTransport: "Não foi possível confirmar a operação. Conecte-se ao servidor central antes de tentar novamente.",
  invalidCpf: "Informe um CPF válido, incluindo os dígitos verificadores.",
  recoveryRunning: "Uma solicitação de recuperação já está em andamento.",
  recoveryEnvironmentChanged:
    "A central do ambiente anterior recebeu a solicitação. O ambiente foi alterado durante a operação.",
  invalidEmail: "Informe um e-mail válido.",
  currentPasswordRequired: "Informe a senha atual.",
  changeRunning: "Uma alteração de senha já está em andamento.",
  credentialNotProtected: "Não foi possível proteger a credencial local. A alteração não foi enviada à central.",
  changedReplyDiscarded:
    "Senha alterada na central do ambiente anterior. A resposta local foi descartada porque o ambiente mudou; faça login online nesse ambiente com a nova senha.",
  changedUpdateDiscarded:
    "Senha alterada na central do ambiente anterior. A atualização local foi descartada porque o ambiente mudou; faça login online com a nova senha.",
  changedLocalFailed:
    "Senha já alterada na central, mas não foi possível atualizar a credencial local. O acesso offline está bloqueado; faça login online com a nova senha.",
} as const;

export const passwordNotConfirmed = (status: number) => `O servidor central não confirmou a operação (HTTP ${status}).`;
export const representationRejected = (status: number) => `Representação rejeitada (HTTP ${status}).`;
export const ttlWarning = (minutes: number) =>
  `Sessão expirada. Grave a prova atual em até ${minutes} minutos ou saia da correção para efetuar login novamente.`;
