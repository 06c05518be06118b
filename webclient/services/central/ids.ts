// Identifiers and the public form of a user row.

export function toHex(bytes: ArrayBuffer | Uint8Array): string {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let out = "";
  for (const b of view) out += b.toString(16).padStart(2, "0");
  return out;
}

/** A random UUID from the secure random source (64 hex digits where UUIDs are not offered). */
export function randomId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return toHex(crypto.getRandomValues(new Uint8Array(32)));
}

export interface PublicUser {
  id: string;
  cpf: string;
  nome: string;
  email: string;
  perfil: string;
  ativo: number;
  autorizacao_offline_ate: string | null;
}

/** A row of `usuarios`, secrets included. */
export interface UserRow extends Omit<PublicUser, "autorizacao_offline_ate"> {
  autorizacao_offline_ate?: string | null;
  [column: string]: unknown;
}

/** The user record without secrets. */
export function publicUser(row: UserRow): PublicUser {
  return {
    id: row.id,
    cpf: row.cpf,
    nome: row.nome,
    email: row.email,
    perfil: row.perfil,
    ativo: row.ativo,
    autorizacao_offline_ate: row.autorizacao_offline_ate ?? null,
  };
}
