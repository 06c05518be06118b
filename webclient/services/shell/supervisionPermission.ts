// Whether the shell offers the supervision panel and the alert preferences.
// An offline session gets its profile's default: supervision is offered to
// "Administrador", "Chefe de Banca" and "Supervisor". Without a connection it
// is not offered. An online session with a connection is offered supervision
// only once the central service granted it for that identity; until an answer
// for the current scope exists the answer is false, and any change of scope,
// server, token, user or role default starts the check again.
import { useEffect, useState } from "react";
import { OFFLINE_SUPERVISION_ROLES } from "../auth/roles";
import { SupervisionGrantCheck, grantKey, isGrantRemembered } from "../supervision/permission";
import type { SupervisionConnection } from "./session";

/** The role default: true for the three supervising profiles. */
export function supervisionRoleDefault(perfil: string | null | undefined): boolean {
  return OFFLINE_SUPERVISION_ROLES.includes(perfil ?? "");
}

/** The answer that needs no request: the offline rule, and false without a connection; null otherwise. */
export function supervisionPermissionWithoutCentral(
  conexao: SupervisionConnection | null | undefined,
  perfil: string | null | undefined,
  offline: boolean,
): boolean | null {
  if (offline) return supervisionRoleDefault(perfil);
  if (!conexao || !conexao.servidor || !conexao.token) return false;
  return null;
}

/** True when the shell may offer supervision for this identity scope. */
export function useSupervisionPermission(
  escopo: string,
  conexao: SupervisionConnection | null | undefined,
  perfil: string | null | undefined,
  offline: boolean,
): boolean {
  const local = supervisionPermissionWithoutCentral(conexao, perfil, offline);
  const servidor = conexao?.servidor ?? "";
  const token = conexao?.token ?? "";
  const usuario = conexao?.usuario;
  const roleDefault = supervisionRoleDefault(perfil);
  const key = JSON.stringify([escopo, servidor, token, usuario ?? null, roleDefault]);
  const [answer, setAnswer] = useState<{ key: string; permitido: boolean } | null>(null);

  useEffect(() => {
    if (local !== null) return;
    const check = new SupervisionGrantCheck({
      escopo,
      conexao: usuario === undefined ? { servidor, token } : { servidor, token, usuario },
      perfil,
      aoResponder: (permitido) => setAnswer({ key, permitido }),
    });
    check.start();
    return () => check.stop();
    // The key holds every input of the check.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, local === null]);

  if (local !== null) return local;
  // a grant this page already received for the same scope, server and user holds at once
  if (isGrantRemembered(grantKey(escopo, { servidor, token, usuario }))) return true;
  return answer?.key === key ? answer.permitido : false;
}
