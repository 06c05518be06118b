// Opens a scanned exam document made of one or more parts into a list of
// pages, each rendered once, on demand, to a PNG with the forensic watermark
// burned in. Guarantees: every failure is an `ErroDocumento`; nothing is
// rendered without a watermark text; no page bigger than 100,000,000 pixels is
// ever drawn; releasing a document revokes its page addresses, destroys its PDF
// handles and overwrites its private copies and the caller's bytes with zeros,
// and a page finished after the release is revoked at once.
import * as UTIF from "utif2";
import { burnWatermark } from "./watermark";
import { sniffDocumentFormat, type DocumentFormat } from "./sniff";
import { pictureHeaderSize } from "./imageHeader";
import { loadPdfRenderer, pdfOpenOptions } from "./pdfRenderer";
import { openDocuments } from "./openRegistry";

export class ErroDocumento extends Error {
  readonly detalhe?: string;
  constructor(detalhe?: string) {
    super(detalhe ? `Não foi possível abrir o documento: ${detalhe}` : "Não foi possível abrir o documento");
    this.name = "ErroDocumento";
    this.detalhe = detalhe;
  }
}

/** A failure of the download itself (network, time-out). */
export class DocumentDownloadError extends ErroDocumento {
  constructor(detalhe?: string) {
    super(detalhe);
    this.name = "DocumentDownloadError";
  }
}

export const DOCUMENT_FAILURE_MESSAGE =
  "A prova não pôde ser carregada. Não lance nota: entre em contato com o suporte. Uma falha técnica não pode virar nota zero ou prova em branco.";
export const DOCUMENT_LOADING_MESSAGE = "A grade é liberada quando a prova terminar de carregar.";

export const MAX_PAGE_PIXELS = 100_000_000;
export const PDF_SCALE = 2.5;
export const SVG_MIN_WIDTH = 1488;

export const PIXEL_LIMIT_TEXT = "página excede o limite de pixels permitido";

export interface DocumentPart {
  bytes: Uint8Array;
  nome: string;
}

export interface RenderedPage {
  url: string;
  largura: number;
  altura: number;
}

export interface RenderedBlob {
  blob: Blob;
  largura: number;
  altura: number;
}

export interface PdfHandle {
  numPaginas: number;
  renderizarPagina(indice: number, marca: string): Promise<RenderedBlob>;
  destruir(): Promise<void> | void;
}

/** The drawing operations a document uses; the default draws on in-memory canvases. */
export interface PageRenderer {
  criarUrl(blob: Blob): string;
  revogarUrl(url: string): void;
  rgbaParaBlob(rgba: Uint8Array, largura: number, altura: number, marca: string): Promise<Blob>;
  imagemParaBlob(imagem: Blob, marca: string): Promise<RenderedBlob>;
  abrirPdf(bytes: Uint8Array): Promise<PdfHandle>;
}

export interface OpenDocument {
  readonly formatos: DocumentFormat[];
  readonly totalPaginas: number;
  readonly liberado: boolean;
  obterPagina(indice: number): Promise<RenderedPage>;
  liberar(): void;
}

function asDocumentError(error: unknown): ErroDocumento {
  if (error instanceof ErroDocumento) return error;
  return new ErroDocumento(error instanceof Error ? error.message : String(error));
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// ---- The canvas renderer ----

function newCanvas(width: number, height: number): HTMLCanvasElement {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

/** Encodes the canvas as PNG, then shrinks it to nothing. */
function encodeCanvas(canvas: HTMLCanvasElement): Promise<Blob> {
  return new Promise<Blob>((resolve, reject) => {
    try {
      canvas.toBlob((blob) => {
        canvas.width = 0;
        canvas.height = 0;
        if (blob) resolve(blob);
        else reject(new ErroDocumento("falha ao rasterizar a página"));
      }, "image/png");
    } catch {
      canvas.width = 0;
      canvas.height = 0;
      reject(new ErroDocumento("falha ao rasterizar a página"));
    }
  });
}

function checkPixels(width: number, height: number): void {
  if (width * height > MAX_PAGE_PIXELS) throw new ErroDocumento(PIXEL_LIMIT_TEXT);
}

async function decodePicture(blob: Blob): Promise<HTMLImageElement> {
  const url = URL.createObjectURL(blob);
  try {
    const image = new Image();
    image.decoding = "async";
    image.src = url;
    await image.decode();
    return image;
  } finally {
    URL.revokeObjectURL(url);
  }
}

export const canvasRenderer: PageRenderer = {
  criarUrl: (blob) => URL.createObjectURL(blob),
  revogarUrl: (url) => URL.revokeObjectURL(url),

  async rgbaParaBlob(rgba, largura, altura, marca) {
    const canvas = newCanvas(largura, altura);
    const ctx = canvas.getContext("2d");
    if (!ctx) {
      canvas.width = 0;
      canvas.height = 0;
      throw new ErroDocumento("canvas indisponível");
    }
    const pixels = new Uint8ClampedArray(rgba.buffer as ArrayBuffer, rgba.byteOffset, largura * altura * 4);
    ctx.putImageData(new ImageData(pixels, largura, altura), 0, 0);
    burnWatermark(ctx, largura, altura, marca);
    return encodeCanvas(canvas);
  },

  async imagemParaBlob(imagem, marca) {
    let picture: HTMLImageElement;
    try {
      picture = await decodePicture(imagem);
    } catch {
      throw new ErroDocumento("imagem sem dimensões");
    }
    const naturalWidth = picture.naturalWidth;
    const naturalHeight = picture.naturalHeight;
    const scale = imagem.type === "image/svg+xml" && naturalWidth > 0 ? Math.max(1, SVG_MIN_WIDTH / naturalWidth) : 1;
    const largura = Math.round(naturalWidth * scale);
    const altura = Math.round(naturalHeight * scale);
    if (!(largura > 0) || !(altura > 0)) throw new ErroDocumento("imagem sem dimensões");
    checkPixels(largura, altura);
    const canvas = newCanvas(largura, altura);
    const ctx = canvas.getContext("2d");
    if (!ctx) {
      canvas.width = 0;
      canvas.height = 0;
      throw new ErroDocumento("canvas indisponível");
    }
    ctx.drawImage(picture, 0, 0, largura, altura);
    picture.src = "";
    burnWatermark(ctx, largura, altura, marca);
    return { blob: await encodeCanvas(canvas), largura, altura };
  },

  async abrirPdf(bytes) {
    const { pdfjs, worker } = await loadPdfRenderer();
    const task = pdfjs.getDocument(pdfOpenOptions(bytes, worker));
    let doc: Awaited<typeof task.promise>;
    try {
      doc = await task.promise;
    } catch (error) {
      await task.destroy().catch(() => {});
      throw error;
    }
    return {
      numPaginas: doc.numPages,
      async renderizarPagina(indice, marca) {
        const page = await doc.getPage(indice + 1);
        try {
          const viewport = page.getViewport({ scale: PDF_SCALE });
          const largura = Math.ceil(viewport.width);
          const altura = Math.ceil(viewport.height);
          checkPixels(largura, altura);
          const canvas = newCanvas(largura, altura);
          const ctx = canvas.getContext("2d");
          if (!ctx) {
            canvas.width = 0;
            canvas.height = 0;
            throw new ErroDocumento("canvas indisponível para marcar a página PDF");
          }
          await page.render({ canvasContext: ctx, canvas, viewport }).promise;
          burnWatermark(ctx, largura, altura, marca);
          return { blob: await encodeCanvas(canvas), largura, altura };
        } finally {
          page.cleanup();
        }
      },
      destruir: () => doc.destroy(),
    };
  },
};

// ---- Open documents ----

type Page =
  | { kind: "picture"; part: number; type: string }
  | { kind: "tiff"; part: number; ifd: UTIF.IFD }
  | { kind: "pdf"; part: number; indice: number };

export { releaseAllDocuments, openDocumentCount } from "./openRegistry";

function tiffNumber(value: unknown): number | undefined {
  if (Array.isArray(value)) return typeof value[0] === "number" ? value[0] : undefined;
  return typeof value === "number" ? value : undefined;
}

export async function openDocument(
  parts: DocumentPart[],
  renderer: PageRenderer = canvasRenderer,
  marca?: string,
): Promise<OpenDocument> {
  if (!marca || !marca.trim()) throw new ErroDocumento("marca d’água forense obrigatória");
  if (!parts.length) throw new ErroDocumento("documento vazio");

  const formatos: DocumentFormat[] = [];
  const pages: Page[] = [];
  const tiffCopies: Uint8Array[] = [];
  const pdfs = new Map<number, PdfHandle>();
  const urls = new Set<string>();
  const results = new Map<number, Promise<RenderedPage>>();
  let liberado = false;

  const release = () => {
    if (liberado) return;
    liberado = true;
    openDocuments.delete(handle);
    for (const url of urls) renderer.revogarUrl(url);
    urls.clear();
    results.clear();
    for (const pdf of pdfs.values()) {
      try {
        Promise.resolve(pdf.destruir()).catch(() => {});
      } catch {
        // a failed destruction changes nothing for the caller
      }
    }
    pdfs.clear();
    for (const copy of tiffCopies) copy.fill(0);
    for (const page of pages) if (page.kind === "tiff" && page.ifd.data) page.ifd.data.fill(0);
    for (const part of parts) part.bytes.fill(0);
  };

  async function render(indice: number): Promise<RenderedPage> {
    const page = pages[indice];
    let made: RenderedBlob;
    if (page.kind === "picture") {
      const bytes = parts[page.part].bytes;
      if (page.type !== "image/svg+xml") {
        const size = pictureHeaderSize(bytes, page.type === "image/png" ? "png" : "jpeg");
        if (size) checkPixels(size.width, size.height);
      }
      made = await renderer.imagemParaBlob(new Blob([bytes as BlobPart], { type: page.type }), marca!);
    } else if (page.kind === "tiff") {
      const ifd = page.ifd;
      const taggedWidth = tiffNumber(ifd.t256) ?? 0;
      const taggedHeight = tiffNumber(ifd.t257) ?? 0;
      if (taggedWidth * taggedHeight > MAX_PAGE_PIXELS)
        throw new ErroDocumento("TIFF excede o limite de pixels permitido");
      const copy = tiffCopies[page.part];
      let rgba: Uint8Array | undefined;
      try {
        UTIF.decodeImage(copy.buffer as ArrayBuffer, ifd);
        const width = ifd.width;
        const height = ifd.height;
        if (!(width > 0) || !(height > 0) || width * height > MAX_PAGE_PIXELS)
          throw new ErroDocumento("TIFF corrompido");
        rgba = UTIF.toRGBA8(ifd);
        if (!rgba || rgba.length < width * height * 4) throw new ErroDocumento("TIFF corrompido");
        const blob = await renderer.rgbaParaBlob(rgba, width, height, marca!);
        made = { blob, largura: width, altura: height };
      } catch (error) {
        if (error instanceof ErroDocumento) throw error;
        throw new ErroDocumento("TIFF corrompido");
      } finally {
        rgba?.fill(0);
        if (ifd.data) ifd.data.fill(0);
      }
    } else {
      const pdf = pdfs.get(page.part);
      if (!pdf) throw new ErroDocumento("documento já liberado");
      made = await pdf.renderizarPagina(page.indice, marca!);
    }
    if (liberado) throw new ErroDocumento("documento já liberado");
    const url = renderer.criarUrl(made.blob);
    if (liberado) {
      renderer.revogarUrl(url);
      throw new ErroDocumento("documento já liberado");
    }
    urls.add(url);
    return { url, largura: made.largura, altura: made.altura };
  }

  const handle: OpenDocument = {
    get formatos() {
      return [...formatos];
    },
    get totalPaginas() {
      return pages.length;
    },
    get liberado() {
      return liberado;
    },
    obterPagina(indice: number): Promise<RenderedPage> {
      if (liberado) return Promise.reject(new ErroDocumento("documento já liberado"));
      if (!Number.isInteger(indice) || indice < 0 || indice >= pages.length) {
        return Promise.reject(new RangeError(`Página ${Math.trunc(indice) + 1} inexistente.`));
      }
      let result = results.get(indice);
      if (!result) {
        result = render(indice).catch((error: unknown) => {
          results.delete(indice); // a failed page can be tried again
          throw asDocumentError(error);
        });
        results.set(indice, result);
      }
      return result;
    },
    liberar: release,
  };

  try {
    for (let p = 0; p < parts.length; p++) {
      const part = parts[p];
      const format = sniffDocumentFormat(part.bytes, part.nome);
      if (!format) throw new ErroDocumento("formato desconhecido");
      formatos.push(format);
      if (format === "tiff") {
        const copy = part.bytes.slice();
        tiffCopies[p] = copy;
        let ifds: UTIF.IFD[];
        try {
          ifds = UTIF.decode(copy.buffer as ArrayBuffer);
        } catch (error) {
          throw new ErroDocumento(`TIFF corrompido (${errorText(error)})`);
        }
        const kept = ifds.filter((ifd) => {
          const subfile = tiffNumber(ifd.t254) ?? 0;
          return tiffNumber(ifd.t256) !== undefined && tiffNumber(ifd.t257) !== undefined && (subfile & 1) === 0;
        });
        if (!kept.length) throw new ErroDocumento("TIFF sem páginas");
        for (const ifd of kept) pages.push({ kind: "tiff", part: p, ifd });
      } else if (format === "pdf") {
        let pdf: PdfHandle;
        try {
          pdf = await renderer.abrirPdf(part.bytes.slice());
        } catch (error) {
          throw new ErroDocumento(`PDF corrompido (${errorText(error)})`);
        }
        pdfs.set(p, pdf);
        if (!(pdf.numPaginas > 0)) throw new ErroDocumento("PDF sem páginas");
        for (let i = 0; i < pdf.numPaginas; i++) pages.push({ kind: "pdf", part: p, indice: i });
      } else {
        const type = format === "jpeg" ? "image/jpeg" : format === "png" ? "image/png" : "image/svg+xml";
        pages.push({ kind: "picture", part: p, type });
      }
    }
  } catch (error) {
    release();
    throw asDocumentError(error);
  }
  openDocuments.add(handle);
  return handle;
}
