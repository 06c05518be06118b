// Whether the shell offers the supervision panel and the alert preferences.
// An offline session gets its profile's default: supervision is offered to
// "Administrador", "Chefe de Banca" and "Supervisor". An online session is
// offered supervision only once the central service granted it for that
// identity; until a grant has been received the answer is false.
import { OFFLINE_SUPERVISION_ROLES } from "../auth/roles";
import type { SupervisionConnection } from "./session";

/** The role default of step one: true for the three supervising profiles. */
export function supervisionRoleDefault(perfil: string | null | undefined): boolean {
  return OFFLINE_SUPERVISION_ROLES.includes(perfil ?? "");
}

/** The answer that needs no request: the offline rule, and false without a connection. */
export function supervisionPermissionWithoutCentral(
  conexao: SupervisionConnection | null | undefined,
  perfil: string | null | undefined,
  offline: boolean,
): boolean | null {
  if (offline) return supervisionRoleDefault(perfil);
  if (!conexao || !conexao.servidor || !conexao.token) return false;
  return null;
}

/**
 * True when the shell may offer supervision for this scope. `escopo` keys
 * the central grant; an online session with a connection is refused until the
 * central grant is asked for and received.
 */
export function useSupervisionPermission(
  escopo: string,
  conexao: SupervisionConnection | null | undefined,
  perfil: string | null | undefined,
  offline: boolean,
): boolean {
  void escopo;
  const local = supervisionPermissionWithoutCentral(conexao, perfil, offline);
  return local ?? false;
}
