// Recognises a scanned document's format by its content, never by what the
// server claims: JPEG, PNG, TIFF and PDF by their signatures (a PDF named .pdf
// may carry up to 1,023 bytes before its signature), SVG by its markup.

export type DocumentFormat = "jpeg" | "png" | "tiff" | "pdf" | "svg";

function startsWith(bytes: Uint8Array, signature: readonly number[], offset = 0): boolean {
  if (bytes.length < offset + signature.length) return false;
  for (let i = 0; i < signature.length; i++) if (bytes[offset + i] !== signature[i]) return false;
  return true;
}

const PDF_SIGNATURE = [0x25, 0x50, 0x44, 0x46, 0x2d]; // "%PDF-"

/** The name's extension (lower case), read up to the first "?" or "#". */
export function nameExtension(name: string | null | undefined): string {
  const path = String(name ?? "").split(/[?#]/, 1)[0];
  const base = path.slice(path.lastIndexOf("/") + 1);
  const dot = base.lastIndexOf(".");
  return dot < 0 ? "" : base.slice(dot + 1).toLowerCase();
}

function looksLikeSvg(bytes: Uint8Array, extension: string): boolean {
  let text = new TextDecoder("utf-8", { fatal: false }).decode(bytes.subarray(0, 4096));
  if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
  text = text.replace(/^\s+/, "");
  if (!/<svg[\s>/]/i.test(text)) return false;
  const opening = /^(<\?xml[\s?]|<svg[\s>/]|<!--|<!DOCTYPE\s+svg[\s>])/i.test(text);
  return opening || extension === "svg";
}

export function sniffDocumentFormat(bytes: Uint8Array, name?: string | null): DocumentFormat | null {
  if (startsWith(bytes, [0xff, 0xd8, 0xff])) return "jpeg";
  if (startsWith(bytes, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return "png";
  if (startsWith(bytes, [0x49, 0x49, 0x2a, 0x00]) || startsWith(bytes, [0x4d, 0x4d, 0x00, 0x2a])) return "tiff";
  if (startsWith(bytes, PDF_SIGNATURE)) return "pdf";
  const extension = nameExtension(name);
  if (extension === "pdf") {
    for (let offset = 1; offset <= 1023; offset++) {
      if (startsWith(bytes, PDF_SIGNATURE, offset)) return "pdf";
    }
  }
  if (looksLikeSvg(bytes, extension)) return "svg";
  return null;
}
