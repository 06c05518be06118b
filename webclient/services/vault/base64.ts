// Base64 of byte arrays, converted in slices of 32,768 bytes so that large
// documents never pass one huge argument list to String.fromCharCode.

const SLICE = 32_768;
const STRICT_BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

export function bytesToBase64(bytes: Uint8Array): string {
  const parts: string[] = [];
  for (let i = 0; i < bytes.length; i += SLICE) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + SLICE) as unknown as number[]));
  }
  return btoa(parts.join(""));
}

/** Decodes canonical Base64 (padded, no blanks); anything else throws. */
export function base64ToBytes(text: string): Uint8Array<ArrayBuffer> {
  if (!STRICT_BASE64.test(text)) throw new Error("Base64 inválido.");
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += SLICE) {
    const end = Math.min(binary.length, i + SLICE);
    for (let j = i; j < end; j++) out[j] = binary.charCodeAt(j);
  }
  return out;
}
