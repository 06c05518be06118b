// What the synchronisation accepts from the central service and how it names
// its own records: receipt times, the real operator carried by a
// representation token, the receipt check, and the keys of the per-session
// send block and the per-server destination pause.
import { centralUrls } from "../central/api";

export const CONTRACT_MESSAGE =
  "A central respondeu sem recibo de sincronização válido. Sincronização pausada para evitar duplicidade.";

export class ContractError extends Error {
  constructor() {
    super(CONTRACT_MESSAGE);
    this.name = "ContractError";
  }
}

/** The session columns the synchronisation relies on. */
export interface SyncSession {
  id: string;
  usuario_id: string;
  token: string | null;
  perfil?: string | null;
  ttl_expiracao: number;
  offline_valido: number;
  servidor_url: string | null;
  versao: number | null;
  impersonated_by_usuario_id: string | null;
  representacao_id: string | null;
}

const UUID_FORM = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const POSITIVE_INTEGER = /^[1-9][0-9]*$/;

export function isUuidForm(value: unknown): value is string {
  return typeof value === "string" && UUID_FORM.test(value);
}

export function isUuidV4(value: unknown): value is string {
  return typeof value === "string" && UUID_V4.test(value);
}

/** "sync_reautenticacao:{session id}", with ":v{versao}" when the version is above 1. */
export function syncBlockKey(session: Pick<SyncSession, "id" | "versao">): string {
  const versao = Number(session.versao ?? 1);
  return `sync_reautenticacao:${session.id}${versao > 1 ? `:v${versao}` : ""}`;
}

/** "sync_pausa:" and the normalised absolute address of the server's default send route. */
export function syncPauseKey(serverUrl: string): string {
  const address = centralUrls.send(serverUrl, "salvarRespostasCorrecao");
  let normalised = address;
  try {
    normalised = new URL(address).href;
  } catch {
    // an address that is not absolute stays as written
  }
  return `sync_pausa:${normalised}`;
}

function decodeBase64Url(part: string): string {
  const bare = part.replace(/=+$/, "");
  if (!/^[A-Za-z0-9_-]*$/.test(bare) || bare.length % 4 === 1) throw new ContractError();
  const base64 = bare.replace(/-/g, "+").replace(/_/g, "/") + "=".repeat((4 - (bare.length % 4)) % 4);
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
}

/**
 * The real operator of a representation session ("usr-" + `operadorRealId`
 * of the token's middle part), or null for a session that represents nobody.
 * Any unreadable token is a contract failure.
 */
export function realOperatorOf(session: Pick<SyncSession, "token" | "representacao_id">): string | null {
  if (!session.representacao_id) return null;
  try {
    const parts = String(session.token ?? "").split(".");
    if (parts.length !== 3) throw new ContractError();
    const claims = JSON.parse(decodeBase64Url(parts[1])) as Record<string, unknown>;
    if (!claims || typeof claims !== "object") throw new ContractError();
    if (!isUuidForm(claims.representacaoId) || claims.representacaoId !== session.representacao_id) {
      throw new ContractError();
    }
    const sub = claims.sub;
    const operator = claims.operadorRealId;
    const integerText = (v: unknown) =>
      (typeof v === "string" && POSITIVE_INTEGER.test(v)) ||
      (typeof v === "number" && Number.isSafeInteger(v) && v > 0);
    if (!integerText(sub) || !integerText(operator)) throw new ContractError();
    return `usr-${String(operator)}`;
  } catch {
    throw new ContractError();
  }
}

const RECEIPT_TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|([+-])(\d{2}):(\d{2}))$/;

/** A real calendar time with a zone, as the receipts carry. */
export function isValidReceiptTime(value: unknown): value is string {
  if (typeof value !== "string") return false;
  const m = RECEIPT_TIME.exec(value);
  if (!m) return false;
  const [year, month, day, hour, minute, second] = [m[1], m[2], m[3], m[4], m[5], m[6]].map(Number);
  if (month < 1 || month > 12 || day < 1) return false;
  const monthLength = new Date(Date.UTC(year, month, 0)).getUTCDate();
  if (day > monthLength || hour > 23 || minute > 59 || second > 59) return false;
  if (m[9] && (Number(m[10]) > 23 || Number(m[11]) > 59)) return false;
  return Number.isFinite(Date.parse(value));
}

export interface Receipt {
  id: string;
  recebidoEm: string;
  operadorRealId?: unknown;
  representacaoId?: unknown;
  [key: string]: unknown;
}

/**
 * The receipt of a successful reply for this evaluation, or null when the
 * reply breaks the contract: not JSON, `success` false, no receipt, another
 * id, an invalid time, or (for a representation) another real operator.
 */
export function checkReceipt(
  body: unknown,
  evaluationId: string,
  realOperator: string | null,
  representacaoId?: string | null,
): Receipt | null {
  if (!body || typeof body !== "object" || Array.isArray(body)) return null;
  const reply = body as Record<string, unknown>;
  if (reply.success === false) return null;
  const recibo = reply.recibo;
  if (!recibo || typeof recibo !== "object" || Array.isArray(recibo)) return null;
  const receipt = recibo as Receipt;
  if (receipt.id !== evaluationId || !isValidReceiptTime(receipt.recebidoEm)) return null;
  if (realOperator !== null) {
    const operator = receipt.operadorRealId;
    const named = typeof operator === "number" || typeof operator === "string" ? String(operator) : "";
    if (named !== realOperator && `usr-${named}` !== realOperator) return null;
    if (!isUuidForm(receipt.representacaoId)) return null;
    if (representacaoId && receipt.representacaoId !== representacaoId) return null;
  }
  return receipt;
}
