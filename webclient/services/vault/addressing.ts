// Where a cached exam's scanned documents live: the list of its document paths
// and the central address of each one. The pre-load, the vault and the
// document loader share these, so one document always has one address (and
// one vault row).
import { documentServiceBase } from "../central/api";

export interface DocumentColumns {
  caminho_documento?: string | null;
  documento_fixture?: string | null;
}

function pathsOfColumn(value: unknown): string[] {
  if (typeof value !== "string") return [];
  const text = value.trim();
  if (text === "") return [];
  if (text.startsWith("[")) {
    try {
      const parsed: unknown = JSON.parse(text);
      if (Array.isArray(parsed)) {
        return parsed.filter((p): p is string => typeof p === "string" && p.trim() !== "").map((p) => p.trim());
      }
    } catch {
      // not a JSON list: the text is one path
    }
  }
  return [text];
}

/** The document paths of a cached exam: `caminho_documento`, else `documento_fixture`. */
export function documentPaths(exam: DocumentColumns): string[] {
  const paths = pathsOfColumn(exam.caminho_documento);
  return paths.length > 0 ? paths : pathsOfColumn(exam.documento_fixture);
}

const WEB_URL = /^https?:\/\//i;
const DOCUMENT_EXTENSION = /\.(tif|tiff|pdf|png|jpg|jpeg|svg)$/i;

function relativeToBase(path: string): string {
  return path.replace(/^\/+/, "").replace(/^api\//, "");
}

/**
 * The central address of one document path. `multiple` tells whether the exam
 * has more than one path (only then is the path itself sent as `caminho`).
 */
export function resolveDocumentUrl(
  path: string | null | undefined,
  serverUrl: string | null | undefined,
  examId?: string | number | null,
  evaluator?: string | number | null,
  multiple = false,
): string {
  const p = (path ?? "").trim();
  if (p === "") return "";
  const server = (serverUrl ?? "").trim();
  if (WEB_URL.test(p) || p.startsWith("/fixture-") || server === "") return p;
  const base = documentServiceBase(server);
  if (p.includes("consultarDocumentoProva")) return `${base}/${relativeToBase(p)}`;
  const id = examId === null || examId === undefined ? "" : String(examId).trim();
  if (id !== "" && (DOCUMENT_EXTENSION.test(p) || !p.includes("?"))) {
    const params = new URLSearchParams({ idProvaEnvelope: id });
    if (evaluator !== null && evaluator !== undefined && String(evaluator).trim() !== "") {
      params.append("numAvaliador", String(evaluator).trim());
    }
    if (multiple) params.append("caminho", p);
    return `${base}/consultarDocumentoProva?${params}`;
  }
  return `${base}/${relativeToBase(p)}`;
}
