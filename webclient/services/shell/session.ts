// What the shell derives from the session: the identity scope that every
// notice and supervision state belongs to, the supervision connection, the
// vault key, and the time-out text of the session bar.

export interface SessionLike {
  id?: string | null;
  usuario_id?: string | null;
  token?: string | null;
  versao?: number | null;
  representacao_id?: string | null;
  servidor_url?: string | null;
  offline_valido?: number | boolean | null;
}

export interface SupervisionConnection {
  servidor: string;
  token: string;
  usuario?: string;
}

const trimSlashes = (text: string) => text.replace(/\/+$/, "");

/**
 * The JSON text of [user id, session id, session version, representation id,
 * session server, configured server]; any change of it means another identity.
 */
export function identityScope(
  usuarioId: string | null | undefined,
  sessao: SessionLike | null | undefined,
  baseUrlServidor: string,
): string {
  return JSON.stringify([
    usuarioId ?? null,
    sessao?.id ?? null,
    sessao?.versao ?? null,
    sessao?.representacao_id ?? null,
    sessao?.servidor_url ?? null,
    baseUrlServidor,
  ]);
}

/**
 * The connection of the supervision client: only for an online session with
 * a token whose server is the configured one (trailing slashes aside).
 */
export function supervisionConnection(
  usuarioId: string | null | undefined,
  sessao: SessionLike | null | undefined,
  isOffline: boolean,
  baseUrlServidor: string,
): SupervisionConnection | null {
  if (!sessao || isOffline || !sessao.token || !sessao.servidor_url) return null;
  const servidor = trimSlashes(sessao.servidor_url);
  if (servidor !== trimSlashes(baseUrlServidor)) return null;
  const connection: SupervisionConnection = { servidor, token: sessao.token };
  if (usuarioId !== null && usuarioId !== undefined && usuarioId !== "") connection.usuario = String(usuarioId);
  return connection;
}

/** The vault key: [owner, server, session id] while a session has all three, else null. */
export function vaultKey(sessao: SessionLike | null | undefined): string | null {
  if (!sessao?.usuario_id || !sessao.servidor_url || !sessao.id) return null;
  return JSON.stringify([sessao.usuario_id, sessao.servidor_url, sessao.id]);
}

/**
 * "{m} min ({h}h {r}m)", "{m} min ({h}h)" or "{m} min": m as configured, h and
 * r from its whole minutes.
 */
export function sessionTimeoutText(minutes: number): string {
  const whole = Math.floor(minutes);
  const h = Math.floor(whole / 60);
  const r = whole % 60;
  if (h > 0 && r > 0) return `${minutes} min (${h}h ${r}m)`;
  if (h > 0) return `${minutes} min (${h}h)`;
  return `${minutes} min`;
}
