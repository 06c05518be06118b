// Identity images named by the configuration: read through the native reader
// inside the station's window, fetched from the page's own origin elsewhere.
import { invoke, isDesktopRuntime } from "../bridge/core";
import { validateImagePath } from "../config/ExternalConfig";
import { MAX_IMAGE_BYTES } from "./ThemeCatalog";

const DATA_URL_RE = /^data:image\/(png|jpeg|gif|webp);base64,/;
const ALLOWED_TYPES = new Set(["image/png", "image/jpeg", "image/gif", "image/webp"]);

function bytesToDataUrl(type: string, bytes: Uint8Array): string {
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return `data:${type};base64,${btoa(binary)}`;
}

async function readLimited(response: Response): Promise<Uint8Array> {
  if (!response.body) throw new Error("Imagem vazia");
  const reader = response.body.getReader();
  const parts: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > MAX_IMAGE_BYTES) {
      void reader.cancel();
      throw new Error("Imagem maior que 5 MiB");
    }
    parts.push(value);
  }
  if (total === 0) throw new Error("Imagem vazia");
  const out = new Uint8Array(total);
  let offset = 0;
  for (const part of parts) {
    out.set(part, offset);
    offset += part.byteLength;
  }
  return out;
}

async function fetchFromOrigin(path: string, configPath?: string): Promise<string> {
  const base = configPath ?? new URL("/mirtande.conf", location.href).href;
  const url = new URL(path, base);
  if (url.origin !== location.origin) throw new Error("Imagem deve ser local");
  let response: Response;
  try {
    response = await fetch(url.href, { redirect: "error", cache: "no-store" });
  } catch {
    throw new Error("Imagem indisponível");
  }
  if (!response.ok) throw new Error("Imagem indisponível");
  const type = (response.headers.get("content-type") ?? "").split(";")[0].trim().toLowerCase();
  const declared = Number(response.headers.get("content-length") ?? "0");
  if (!ALLOWED_TYPES.has(type) || declared > MAX_IMAGE_BYTES) {
    throw new Error("Tipo ou tamanho de imagem inválido");
  }
  const bytes = await readLimited(response);
  try {
    return bytesToDataUrl(type, bytes);
  } catch {
    throw new Error("Imagem ilegível");
  }
}

/** Loads a configured identity image as a data URL. */
export async function loadIdentityImage(path: string, configPath?: string): Promise<string> {
  const relative = validateImagePath(path);
  if (!isDesktopRuntime()) return fetchFromOrigin(relative, configPath);
  const answer = await invoke<unknown>("load_theme_asset", { reference: relative });
  if (typeof answer !== "string" || !DATA_URL_RE.test(answer)) throw new Error("Imagem local inválida");
  return answer;
}

/** Succeeds when the image decodes with a size above zero. */
export function checkImageDecodes(dataUrl: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => {
      if (img.naturalWidth > 0 && img.naturalHeight > 0) resolve();
      else reject(new Error("Imagem vazia"));
    };
    img.onerror = () => reject(new Error("Imagem inválida"));
    img.src = dataUrl;
  });
}
