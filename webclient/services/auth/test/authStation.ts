// Test support: one headless native core per test file with its database
// open, a fresh session service per test on a simulator scope of its own, and
// readers of the rows the tests check.
import { afterAll, beforeAll } from "vitest";
import { run, startStation, type Station } from "../../../database/test/station";
import type { DatabaseHandle } from "../../../database/types";
import { SimScope } from "../../../../tools/central-simulator/control";
import { AuthService } from "../AuthService";
import { PENDING_PREFIX } from "../messages";

export interface AuthFixture {
  station(): Station;
  db(): DatabaseHandle;
}

export function authStationForFile(): AuthFixture {
  let station: Station;
  let db: DatabaseHandle;
  beforeAll(async () => {
    station = await startStation();
    db = await station.layer.initDatabase();
  });
  afterAll(async () => {
    await station?.stop();
  });
  return { station: () => station, db: () => db };
}

/** Empties what the session service writes. */
export async function wipe(db: DatabaseHandle): Promise<void> {
  await run(
    db,
    "DELETE FROM log_representacoes",
    "DELETE FROM sessao_usuario",
    "DELETE FROM cofre_chaves",
    "DELETE FROM documentos_cifrados",
    "DELETE FROM falhas_pre_carga",
    "DELETE FROM provas_cache",
    "DELETE FROM usuarios",
    "DELETE FROM configuracoes_locais",
  );
}

/** A configured session service on a new simulator scope, over an emptied database. */
export async function freshService(
  db: DatabaseHandle,
  options: { minutes?: number; sim?: SimScope } = {},
): Promise<{ svc: AuthService; sim: SimScope }> {
  await wipe(db);
  const sim = options.sim ?? new SimScope();
  const svc = new AuthService(Promise.resolve(db), {
    baseUrlServidor: sim.baseUrl(),
    timeoutSessaoMinutos: options.minutes ?? 480,
  });
  svc.configured = true;
  return { svc, sim };
}

export const USERS = {
  corretor: { id: "usr-101", cpf: "52998224725", senha: "corretor123" },
  corretor2: { id: "usr-111", cpf: "11144477735", senha: "corretor456" },
  supervisor: { id: "usr-102", cpf: "12345678909", senha: "supervisor123" },
  coordenador: { id: "usr-104", cpf: "39053344705", senha: "coordenador123" },
  admin: { id: "usr-107", cpf: "84629013598", senha: "admin123" },
  inativo: { id: "usr-109", cpf: "63501874235", senha: "inativo123" },
  visitante: { id: "usr-110", cpf: "31850596115", senha: "visitante123" },
} as const;

export async function pendingRows(db: DatabaseHandle): Promise<{ chave: string; valor: string }[]> {
  return db.select("SELECT chave, valor FROM configuracoes_locais WHERE substr(chave, 1, ?) = ?", [
    PENDING_PREFIX.length,
    PENDING_PREFIX,
  ]);
}

export async function userRow(db: DatabaseHandle, id: string): Promise<Record<string, unknown> | undefined> {
  return (await db.select("SELECT * FROM usuarios WHERE id = ?", [id]))[0];
}

export async function sessionRows(db: DatabaseHandle): Promise<Record<string, unknown>[]> {
  return db.select("SELECT * FROM sessao_usuario");
}

export async function setSetting(db: DatabaseHandle, key: string, value: string): Promise<void> {
  await db.execute(
    "INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES (?, ?, ?) ON CONFLICT(chave) DO UPDATE SET valor = excluded.valor",
    [key, value, new Date().toISOString()],
  );
}

/** Moves the effective central time to `central` from now on. */
export async function setCentralTime(db: DatabaseHandle, central: number): Promise<void> {
  await setSetting(db, "referencia_relogio_central", JSON.stringify({ central, local: Date.now() }));
}

/** The failure of a promise (an error, or a native failure text). */
export async function failure(p: Promise<unknown>): Promise<Error> {
  try {
    await p;
  } catch (e) {
    return e instanceof Error ? e : new Error(String(e));
  }
  throw new Error("expected a failure");
}
