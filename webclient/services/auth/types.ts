// Shapes of the session service: the session row, the result of a sign-in or
// validation, the sign-in diagnostic and the service's configuration.
import type { PublicUser } from "../central/ids";

/** The row of `sessao_usuario`. */
export interface SessionRow {
  id: string;
  usuario_id: string;
  token: string;
  perfil: string;
  data_login: string;
  ttl_expiracao: number;
  offline_valido: number;
  impersonated_by_usuario_id: string | null;
  servidor_url: string | null;
  versao: number;
  autorizacao_offline_ate: string | null;
  representacao_id: string | null;
}

/** The result of a sign-in, a validation or a representation change. */
export interface AuthState {
  usuario: PublicUser;
  sessao: SessionRow;
  isOffline: boolean;
  isImpersonated: boolean;
  impersonatedBy: PublicUser | null;
  /** from a validation only: past its end and running on grace */
  ttlExpired?: boolean;
}

export interface AuthConfig {
  baseUrlServidor: string;
  timeoutSessaoMinutos: number;
}

export interface SignInDiagnostic {
  timestamp: string;
  cpf: string;
  serverUrl: string;
  online?: { attempted: true; url: string; status?: number; error?: string };
  offline?: {
    attempted: true;
    existingUserCount?: number;
    matchedUser?: { ativo: 1 };
    error?: string;
  };
  finalError?: string;
}

/** A stored pending verification record. */
export interface PendingRecord {
  key: string;
  cpf: string;
  serverUrl: string;
  state: "pending" | "rejected";
}

export type CredentialBlock = "rejected" | "pending" | null;

export interface RepresentableUser {
  id: string;
  cpf: string;
  nome: string;
  email: string;
  perfil: string;
  ativo: number;
}

export interface OnlineRepresentation {
  original: AuthState;
  id: string;
  server: string;
  epoch: number;
}

export interface PasswordChange {
  cpf: string;
  email: string;
  senhaAtual: string;
  novaSenha: string;
}
