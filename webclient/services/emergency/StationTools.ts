// Station tools: the access check in front of the technical diagnostics and
// the purge that demobilises a station. Guarantees: neither operation ever
// rejects (each reports through its result); access is decided only by the
// local user rows (no identifier or password lives in the program); the purge
// deletes nothing while any evaluation has not reached the central service,
// and its deletions run in one transaction led by a guard that rolls it back
// should such an evaluation be saved meanwhile; the delete-guard triggers are
// lifted and restored with their stored SQL inside that same transaction.
import type { DatabaseHandle, SqlOperation } from "../../database/types";
import { executeTransaction } from "../../database/transaction";
import { verifyPassword } from "../central/passwords";
import type { UserRow } from "../central/ids";
import { onlyDigits } from "../central/text";
import { releaseDocuments } from "../shell/documentHooks";
import { forgetRememberedCpf } from "../shell/rememberedCpf";
import { documentVault } from "../vault/DocumentVault";
import { NO_DATABASE } from "./emergencyExport";

export { NO_DATABASE };

export const DIAGNOSTIC_ROLES = ["Administrador", "Suporte Técnico", "Suporte", "Chefe de Banca"] as const;

export const INVALID_CREDENTIALS = "Credenciais inválidas ou acesso não permitido.";

export interface AccessCredentials {
  cpf?: string | null;
  senha?: string | null;
}

export type AccessResult = { sucesso: true; usuario: UserRow } | { sucesso: false; erro: string };

export function isDiagnosticRole(perfil: unknown): boolean {
  return typeof perfil === "string" && (DIAGNOSTIC_ROLES as readonly string[]).includes(perfil);
}

function messageOf(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

/** Whether the typed user may open the technical diagnostics; never rejects. */
export async function checkDiagnosticAccess(
  db: DatabaseHandle | null | undefined,
  credentials: AccessCredentials,
): Promise<AccessResult> {
  const typed = credentials?.cpf ?? "";
  const senha = credentials?.senha ?? "";
  const digits = onlyDigits(typed);
  if (typeof typed !== "string" || typed.trim() === "") return { sucesso: false, erro: "Informe o usuário." };
  if (typeof senha !== "string" || senha.trim() === "") return { sucesso: false, erro: "Informe a senha." };
  if (!db) return { sucesso: false, erro: NO_DATABASE };

  let rows: UserRow[];
  try {
    rows = await db.select<UserRow>("SELECT * FROM usuarios WHERE ativo = 1");
  } catch (failure) {
    return { sucesso: false, erro: `Falha ao validar credenciais: ${messageOf(failure)}` };
  }
  const row = rows.find((candidate) => {
    const cpf = typeof candidate.cpf === "string" ? candidate.cpf : "";
    const matches =
      (digits !== "" && onlyDigits(cpf) === digits) ||
      candidate.cpf === typed ||
      candidate.id === typed ||
      candidate.email === typed;
    return matches && isDiagnosticRole(candidate.perfil);
  });
  if (!row) return { sucesso: false, erro: INVALID_CREDENTIALS };
  const hash = typeof row.senha_hash === "string" ? row.senha_hash : "";
  if (hash === "" || !(await verifyPassword(senha, hash))) return { sucesso: false, erro: INVALID_CREDENTIALS };
  return { sucesso: true, usuario: row };
}

// ---------------------------------------------------------------- purge

export interface PurgeOperator {
  nome: string;
  cpf: string;
}

export interface PurgeReport {
  sucesso: boolean;
  itensPurgados: string[];
  erros: string[];
  desmobilizadaEm: string;
  estacaoSanitizada: boolean;
  mensagem: string;
  operadorAutorizador?: string;
}

export const PURGE_SUCCESS = "Estação 100% desmobilizada com 0 dados confidenciais do vestibular ORVANE.";
export const PURGE_WARNINGS = "Desmobilização concluída com avisos: ";
export const PURGE_NO_DATABASE = "Conexão SQLite indisponível para verificar a sanitização.";
export const PURGE_NO_INVENTORY = "Inventário SQLite indisponível; sanitização não verificada.";
export const PURGE_CYCLE = "Dependências cíclicas impedem purga atômica.";
export const PURGE_CHECKPOINT_BUSY =
  "Checkpoint do WAL não concluído (outra conexão lendo o banco): o arquivo do banco ainda pode conter dados apagados. Execute a purga novamente.";

export const ITEM_VAULT = "Cofre de Documentos e Chaves Transitórias AES-GCM em RAM";
export const ITEM_DOCUMENTS = "Estado e Cache da Vertente Online";
export const ITEM_BROWSER = "Credenciais Salvas (saved_credentials) e LocalStorage/SessionStorage";
export const ITEM_VACUUM = "Otimização e Higienização Física SQLite (VACUUM)";

/** Tables whose rows a purge keeps. */
const KEPT_TABLES = new Set(["_migrations", "controle_distribuicao"]);

/** Fails the deletion transaction when any evaluation is not yet at the central service. */
const UNSENT_GUARD: SqlOperation = {
  query:
    "UPDATE controle_distribuicao SET versao = versao WHERE id = 'especial' AND NOT EXISTS (SELECT 1 FROM avaliacoes_locais WHERE status <> 'SINCRONIZADO')",
  expectedRowsAffected: 1,
};

export function unsentRefusal(count: number): string {
  return `Desmobilização recusada: ${count} avaliação(ões) ainda não sincronizada(s) com a central. Nenhum dado foi apagado.`;
}

export function quoteIdentifier(name: string): string {
  return `"${name.replace(/"/g, '""')}"`;
}

interface InventoryRow {
  name: string;
  type: string;
  tbl_name: string;
  sql: string | null;
}

function report(itens: string[], erros: string[], operador: string | undefined, mensagem?: string): PurgeReport {
  const sucesso = erros.length === 0;
  const result: PurgeReport = {
    sucesso,
    itensPurgados: itens,
    erros,
    desmobilizadaEm: new Date().toISOString(),
    estacaoSanitizada: sucesso,
    mensagem: mensagem ?? (sucesso ? PURGE_SUCCESS : PURGE_WARNINGS + erros.join("; ")),
  };
  if (operador !== undefined) result.operadorAutorizador = operador;
  return result;
}

/** Tables in an order where every table comes before the tables it references. */
async function deletionOrder(db: DatabaseHandle, tables: string[]): Promise<string[]> {
  const purged = new Set(tables);
  const references = new Map<string, Set<string>>();
  for (const table of tables) {
    const keys = await db.select<{ table: string }>(`PRAGMA foreign_key_list(${quoteIdentifier(table)})`);
    references.set(table, new Set(keys.map((k) => k.table).filter((t) => purged.has(t) && t !== table)));
  }
  const order: string[] = [];
  let remaining = [...tables];
  while (remaining.length > 0) {
    const referenced = new Set(remaining.flatMap((t) => [...references.get(t)!]));
    const free = remaining.filter((t) => !referenced.has(t));
    if (free.length === 0) throw new Error(PURGE_CYCLE);
    order.push(...free);
    remaining = remaining.filter((t) => referenced.has(t));
  }
  return order;
}

async function purgeDatabase(db: DatabaseHandle, itens: string[]): Promise<void> {
  const inventory = await db.select<InventoryRow>(
    "SELECT name, type, tbl_name, sql FROM sqlite_master WHERE type IN ('table', 'trigger')",
  );
  const tables = inventory
    .filter((r) => r.type === "table" && !r.name.startsWith("sqlite_") && !KEPT_TABLES.has(r.name))
    .map((r) => r.name);
  if (tables.length === 0) throw new Error(PURGE_NO_INVENTORY);
  const order = await deletionOrder(db, tables);
  const guards = inventory.filter(
    (r) => r.type === "trigger" && typeof r.sql === "string" && r.sql !== "" && /BEFORE\s+DELETE/i.test(r.sql),
  );

  await executeTransaction(db, [
    // The guarded transaction runs on a connection of its own, closed after it: the deleted rows' bytes are
    // overwritten with zeros on the pages that held them, and no other caller inherits the setting.
    { query: "PRAGMA secure_delete = ON" },
    UNSENT_GUARD,
    ...guards.map((t) => ({ query: `DROP TRIGGER ${quoteIdentifier(t.name)}` })),
    ...order.map((t) => ({ query: `DELETE FROM ${quoteIdentifier(t)}` })),
    ...guards.map((t) => ({ query: t.sql as string })),
  ]);

  const remaining: string[] = [];
  for (const table of tables) {
    const [row] = await db.select<{ total: unknown }>(`SELECT COUNT(*) AS total FROM ${quoteIdentifier(table)}`);
    if (row?.total !== 0) remaining.push(table);
  }
  if (remaining.length > 0) throw new Error(`Dados remanescentes: ${remaining.join(", ")}`);

  for (const table of order) itens.push(`Tabela SQLite: ${table}`);
  // In WAL mode the rebuilt pages of the VACUUM go to the log, and the main file keeps every earlier page until
  // a checkpoint copies them back. Only a checkpoint that completed, truncating the log, leaves no earlier byte
  // in either file; one that was held back by a reader is reported, never taken for a clean station.
  await db.execute("VACUUM;");
  const [checkpoint] = await db.select<{ busy: unknown }>("PRAGMA wal_checkpoint(TRUNCATE);");
  if (checkpoint?.busy !== 0) throw new Error(PURGE_CHECKPOINT_BUSY);
  itens.push(ITEM_VACUUM);
}

/**
 * Erases the station's local data at the end of the grading period. Never
 * rejects: every failure becomes an entry of `erros` and the later steps
 * still run, except that unsent evaluations stop the purge before any step.
 */
export async function purgeLocalData(
  db: DatabaseHandle | null | undefined,
  operator?: PurgeOperator | null,
): Promise<PurgeReport> {
  const operador = operator ? `${operator.nome} (${operator.cpf})` : undefined;
  const itens: string[] = [];
  const erros: string[] = [];

  if (db) {
    try {
      const [row] = await db.select<{ total: number }>(
        "SELECT COUNT(*) AS total FROM avaliacoes_locais WHERE status <> 'SINCRONIZADO'",
      );
      const unsent = Number(row?.total ?? 0);
      if (unsent > 0) {
        const refusal = unsentRefusal(unsent);
        return report(itens, [refusal], operador, refusal);
      }
    } catch (failure) {
      const text = `Falha na purga SQLite: ${messageOf(failure)}`;
      return report(itens, [text], operador);
    }
  }

  if (operador !== undefined) itens.push(`Usuário: ${operador}`);

  try {
    await documentVault.purgar();
    itens.push(ITEM_VAULT);
  } catch (failure) {
    erros.push(`Falha ao purgar cofre de documentos: ${messageOf(failure)}`);
  }

  try {
    await releaseDocuments();
    itens.push(ITEM_DOCUMENTS);
  } catch (failure) {
    erros.push(`Falha ao purgar vertente online: ${messageOf(failure)}`);
  }

  try {
    forgetRememberedCpf();
    window.localStorage.clear();
    window.sessionStorage.clear();
    itens.push(ITEM_BROWSER);
  } catch (failure) {
    erros.push(`Falha ao limpar armazenamento do navegador: ${messageOf(failure)}`);
  }

  if (!db) {
    erros.push(PURGE_NO_DATABASE);
  } else {
    try {
      await purgeDatabase(db, itens);
    } catch (failure) {
      erros.push(`Falha na purga SQLite: ${messageOf(failure)}`);
    }
  }

  return report(itens, erros, operador);
}
