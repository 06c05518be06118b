// Test support: users and the current session row of a harness-backed station.
import type { DatabaseHandle } from "../../../database/types";

export const SERVER = "https://central.example/api";

/** Inserts the user (when missing) and makes a new session of it the latest. */
export async function signIn(
  db: DatabaseHandle,
  o: { user?: string; server?: string; session?: string; token?: string; at?: string } = {},
): Promise<{ id: string; usuario_id: string; servidor_url: string; token: string; versao: number }> {
  const user = o.user ?? "usr-101";
  const server = o.server ?? SERVER;
  const session = o.session ?? `sess-${user}`;
  const token = o.token ?? `tok-${session}`;
  const cpf = String(user.replace(/\D/g, "")).padStart(11, "7");
  await db.transaction([
    {
      query:
        "INSERT OR IGNORE INTO usuarios (id, cpf, nome, email, perfil, senha_hash, criado_em, servidor_url) " +
        "VALUES (?, ?, ?, ?, 'Corretor', '', ?, ?)",
      bindValues: [user, cpf, `Usuário ${user}`, `${user}@x`, "2026-12-13T10:00:00.000Z", server],
    },
    { query: "DELETE FROM sessao_usuario" },
    {
      query:
        "INSERT INTO sessao_usuario (id, usuario_id, token, perfil, data_login, ttl_expiracao, offline_valido, " +
        "servidor_url, versao) VALUES (?, ?, ?, 'Corretor', ?, ?, 1, ?, 1)",
      bindValues: [session, user, token, o.at ?? new Date().toISOString(), Date.now() + 3_600_000, server],
    },
  ]);
  return { id: session, usuario_id: user, servidor_url: server, token, versao: 1 };
}
