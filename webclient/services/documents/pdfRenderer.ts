// The PDF renderer, loaded on the first PDF and kept for the window. Its
// worker is a module worker started from the embedded file and handed over as
// the renderer's port: a worker that cannot start is an error, never a silent
// fallback onto the page's thread. Decoders come from the embedded folder.
import type * as PdfJs from "pdfjs-dist";
import type { DocumentInitParameters, PDFWorkerParameters } from "pdfjs-dist/types/src/display/api";

/** Address of the renderer's WebAssembly decoders among the embedded files. */
export const PDF_WASM_URL = "/pdfjs-wasm/";

const WORKER_START_TIMEOUT_MS = 15_000;

/** The renderer module and the one renderer worker of the window. */
export interface PdfRenderer {
  pdfjs: typeof PdfJs;
  worker: PdfJs.PDFWorker;
}

let loading: Promise<PdfRenderer> | null = null;

function startWorker(url: string): Promise<Worker> {
  return new Promise((resolve, reject) => {
    let worker: Worker;
    try {
      worker = new Worker(url, { type: "module", name: "pdf-renderer" });
    } catch (error) {
      reject(new Error(`o processo de renderização de PDF não iniciou (${String(error)})`));
      return;
    }
    const done = () => {
      clearTimeout(timer);
      worker.removeEventListener("message", onMessage);
      worker.removeEventListener("error", onError);
    };
    // The worker announces itself once its module has loaded.
    const onMessage = () => {
      done();
      resolve(worker);
    };
    const onError = (event: ErrorEvent) => {
      done();
      worker.terminate();
      reject(new Error(`o processo de renderização de PDF não iniciou (${event.message || "erro desconhecido"})`));
    };
    const timer = setTimeout(() => {
      done();
      worker.terminate();
      reject(new Error("o processo de renderização de PDF não respondeu"));
    }, WORKER_START_TIMEOUT_MS);
    worker.addEventListener("message", onMessage);
    worker.addEventListener("error", onError);
  });
}

/**
 * The renderer module with its worker running; a failed load is tried again
 * on the next need. Every document is opened on this one worker, which no
 * document's destruction ends.
 */
export function loadPdfRenderer(): Promise<PdfRenderer> {
  loading ??= (async () => {
    const [pdfjs, workerModule] = await Promise.all([
      import("pdfjs-dist"),
      import("pdfjs-dist/build/pdf.worker.min.mjs?url"),
    ]);
    const port = await startWorker(workerModule.default);
    const params: PDFWorkerParameters = { port };
    const worker = pdfjs.PDFWorker.create(params);
    return { pdfjs, worker };
  })().catch((error: unknown) => {
    loading = null;
    throw error;
  });
  return loading;
}

/** Options of every PDF opening: no XFA, no evaluated code, stop at the first error. */
export function pdfOpenOptions(data: Uint8Array, worker: PdfJs.PDFWorker): DocumentInitParameters {
  return {
    data,
    worker,
    enableXfa: false,
    isEvalSupported: false,
    stopAtErrors: true,
    wasmUrl: PDF_WASM_URL,
  };
}
