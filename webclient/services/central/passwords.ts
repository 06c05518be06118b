// Password hashing (bcrypt, cost 10) and verification of bcrypt and
// "pbkdf2$" values; every anomaly counts as a wrong password.
import bcrypt from "bcryptjs";
import { toHex } from "./ids";

export const BCRYPT_COST = 10;

export async function hashPassword(password: string): Promise<string> {
  return bcrypt.hash(password, await bcrypt.genSalt(BCRYPT_COST));
}

const HEX = /^[0-9a-fA-F]*$/;

function hexToBytes(hex: string): Uint8Array<ArrayBuffer> | undefined {
  if (hex.length % 2 !== 0 || !HEX.test(hex)) return undefined;
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  return out;
}

function constantTimeEqual(a: string, b: string): boolean {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return diff === 0;
}

async function verifyPbkdf2(password: string, stored: string): Promise<boolean> {
  const parts = stored.split("$");
  if (parts.length !== 4 || parts[0] !== "pbkdf2") return false;
  const [, countText, saltHex, expected] = parts;
  if (!/^[0-9]+$/.test(countText)) return false;
  const iterations = Number(countText);
  if (!Number.isSafeInteger(iterations) || iterations <= 0) return false;
  const salt = hexToBytes(saltHex);
  if (!salt || !HEX.test(expected)) return false;
  const key = await crypto.subtle.importKey("raw", new TextEncoder().encode(password), "PBKDF2", false, ["deriveBits"]);
  const bits = await crypto.subtle.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt, iterations }, key, 256);
  return constantTimeEqual(toHex(bits), expected.toLowerCase());
}

export async function verifyPassword(password: string, stored: string | null | undefined): Promise<boolean> {
  try {
    if (!password || !stored) return false;
    if (/^\$2[aby]\$/.test(stored)) {
      // "$2y$" is the same algorithm under another name
      return await bcrypt.compare(password, stored.replace(/^\$2y\$/, "$2b$"));
    }
    if (stored.startsWith("pbkdf2$")) return await verifyPbkdf2(password, stored);
    return false;
  } catch {
    return false;
  }
}

/** The message that refuses a new password, or undefined when it is acceptable. */
export function newPasswordProblem(password: string): string | undefined {
  if (password.includes("\0")) return "A nova senha contém um caractere inválido (NUL).";
  if ([...password].length < 6) return "A nova senha deve conter pelo menos seis caracteres.";
  if (new TextEncoder().encode(password).length > 72) return "A nova senha deve conter no máximo 72 bytes em UTF-8.";
  return undefined;
}
