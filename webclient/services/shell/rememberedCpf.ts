// The CPF remembered on this computer for the sign-in card, under
// "mirtandex:saved_credentials" in the web view's local storage. An entry in
// any other form is removed when read; storage failures are silent.
import { onlyDigits } from "../central/text";

export const REMEMBERED_CPF_KEY = "mirtandex:saved_credentials";

export interface RememberedCpf {
  cpf: string;
  lembrar: boolean;
}

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function remove(store: Storage): void {
  try {
    store.removeItem(REMEMBERED_CPF_KEY);
  } catch {
    // storage failures are ignored
  }
}

/** The remembered CPF, normalised and written back; nothing for a missing or malformed entry. */
export function readRememberedCpf(): RememberedCpf | null {
  const store = storage();
  if (!store) return null;
  let text: string | null;
  try {
    text = store.getItem(REMEMBERED_CPF_KEY);
  } catch {
    return null;
  }
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    remove(store);
    return null;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    remove(store);
    return null;
  }
  const entry = value as { cpf?: unknown; lembrar?: unknown };
  if (typeof entry.cpf !== "string" || onlyDigits(entry.cpf).length !== 11) {
    remove(store);
    return null;
  }
  if (entry.lembrar !== undefined && typeof entry.lembrar !== "boolean") {
    remove(store);
    return null;
  }
  const result: RememberedCpf = { cpf: entry.cpf, lembrar: entry.lembrar ?? true };
  try {
    store.setItem(REMEMBERED_CPF_KEY, JSON.stringify(result));
  } catch {
    remove(store);
  }
  return result;
}

export function rememberCpf(cpf: string): void {
  try {
    storage()?.setItem(REMEMBERED_CPF_KEY, JSON.stringify({ cpf, lembrar: true }));
  } catch {
    // storage failures are ignored
  }
}

export function forgetRememberedCpf(): void {
  const store = storage();
  if (store) remove(store);
}
