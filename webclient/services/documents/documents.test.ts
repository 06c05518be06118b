import { describe, expect, it } from "vitest";
import { sniffDocumentFormat } from "./sniff";
import { maskCpf, watermarkText } from "./watermark";
import { pictureHeaderSize } from "./imageHeader";
import {
  ErroDocumento,
  MAX_PAGE_PIXELS,
  openDocument,
  openDocumentCount,
  releaseAllDocuments,
  type PageRenderer,
  type PdfHandle,
} from "./openDocument";
import { isProtectedShortcut, isEditableTarget, isKeepGradesKey } from "./keyGuards";

const enc = new TextEncoder();

function bytesWith(prefix: number[] | string, at = 0, size = 2048): Uint8Array {
  const out = new Uint8Array(Math.max(size, at + prefix.length + 16)).fill(0x20);
  const head = typeof prefix === "string" ? enc.encode(prefix) : Uint8Array.from(prefix);
  out.set(head, at);
  return out;
}

/** A little-endian TIFF with one IFD per entry (no pixel data: listing and tag checks only). */
function tiff(dirs: { width: number; height: number; subfile?: number }[]): Uint8Array {
  const entries = (d: (typeof dirs)[number]) => [
    ...(d.subfile !== undefined ? [[254, 4, 1, d.subfile]] : []),
    [256, 4, 1, d.width],
    [257, 4, 1, d.height],
    [258, 3, 1, 8],
    [259, 3, 1, 1],
    [262, 3, 1, 1],
    [277, 3, 1, 1],
  ];
  const sizes = dirs.map((d) => 2 + entries(d).length * 12 + 4);
  const total = 8 + sizes.reduce((a, b) => a + b, 0);
  const buf = new Uint8Array(total);
  const view = new DataView(buf.buffer);
  buf.set([0x49, 0x49, 0x2a, 0x00]);
  view.setUint32(4, 8, true);
  let offset = 8;
  dirs.forEach((d, i) => {
    const list = entries(d);
    view.setUint16(offset, list.length, true);
    list.forEach(([tag, type, count, value], j) => {
      const at = offset + 2 + j * 12;
      view.setUint16(at, tag, true);
      view.setUint16(at + 2, type, true);
      view.setUint32(at + 4, count, true);
      if (type === 3) view.setUint16(at + 8, value, true);
      else view.setUint32(at + 8, value, true);
    });
    const next = i + 1 < dirs.length ? offset + sizes[i] : 0;
    view.setUint32(offset + 2 + list.length * 12, next, true);
    offset += sizes[i];
  });
  return buf;
}

function pngHeader(width: number, height: number): Uint8Array {
  const out = new Uint8Array(33);
  out.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  const view = new DataView(out.buffer);
  view.setUint32(16, width);
  view.setUint32(20, height);
  return out;
}

function jpegHeader(width: number, height: number): Uint8Array {
  // SOI, APP0 of 16 bytes, SOF0 with the size.
  const app0 = [0xff, 0xe0, 0x00, 0x10, ...new Array(14).fill(0)];
  const sof = [0xff, 0xc0, 0x00, 0x11, 0x08, height >> 8, height & 255, width >> 8, width & 255, 3];
  return Uint8Array.from([0xff, 0xd8, ...app0, ...sof, ...new Array(9).fill(0)]);
}

interface FakeRenderer extends PageRenderer {
  live: Set<string>;
  destroyed: number;
  gate?: Promise<void>;
}

function fakeRenderer(pdfPages = 2): FakeRenderer {
  let n = 0;
  const r: FakeRenderer = {
    live: new Set(),
    destroyed: 0,
    criarUrl: () => {
      const url = `blob:fake/${++n}`;
      r.live.add(url);
      return url;
    },
    revogarUrl: (url) => void r.live.delete(url),
    rgbaParaBlob: async () => new Blob(["png"]),
    imagemParaBlob: async () => {
      await r.gate;
      return { blob: new Blob(["png"]), largura: 10, altura: 20 };
    },
    abrirPdf: async (): Promise<PdfHandle> => ({
      numPaginas: pdfPages,
      renderizarPagina: async () => ({ blob: new Blob(["png"]), largura: 30, altura: 40 }),
      destruir: () => {
        r.destroyed++;
      },
    }),
  };
  return r;
}

const MARK = "***.456.789-** · 13/12/2026 10:59 · Sessão s1";

describe("format recognition", () => {
  it.each([
    ["jpeg", bytesWith([0xff, 0xd8, 0xff, 0xe0]), "x.bin", "jpeg"],
    ["png", bytesWith([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), "x", "png"],
    ["tiff little-endian", bytesWith([0x49, 0x49, 0x2a, 0x00]), "x", "tiff"],
    ["tiff big-endian", bytesWith([0x4d, 0x4d, 0x00, 0x2a]), "x", "tiff"],
    ["BigTIFF is not accepted", bytesWith([0x49, 0x49, 0x2b, 0x00]), "x.tif", null],
    ["pdf at 0", bytesWith("%PDF-1.7"), "x", "pdf"],
    ["pdf at 600 named .pdf", bytesWith("%PDF-1.4", 600), "prova.PDF?v=1#p", "pdf"],
    ["pdf at 600 named otherwise", bytesWith("%PDF-1.4", 600), "prova.bin", null],
    ["pdf at 1024 named .pdf", bytesWith("%PDF-1.4", 1024), "prova.pdf", null],
    ["svg with BOM and blanks", enc.encode('\ufeff  \n<svg xmlns="http://www.w3.org/2000/svg"></svg>'), "doc", "svg"],
    ["svg after an XML declaration", enc.encode('<?xml version="1.0"?>\n<svg width="1"/>'), "doc", "svg"],
    ["svg inside html only by extension", enc.encode("<html><svg></svg></html>"), "a.svg", "svg"],
    ["svg inside html otherwise", enc.encode("<html><svg></svg></html>"), "a.html", null],
    ["plain text", enc.encode("hello"), "a.txt", null],
  ])("%s", (_label, bytes, name, expected) => {
    expect(sniffDocumentFormat(bytes, name)).toBe(expected);
  });
});

describe("watermark text", () => {
  it.each([
    ["123.456.789-09", "***.456.789-**"],
    ["12345678909", "***.456.789-**"],
    ["1234567890", "***.***.***-**"],
    ["", "***.***.***-**"],
    [null, "***.***.***-**"],
  ])("masks %s", (cpf, masked) => {
    expect(maskCpf(cpf)).toBe(masked);
  });

  it("names the user, the local time with two digits each and the session; an administrator acts 'por' the user", () => {
    const at = new Date(2026, 0, 5, 0, 7, 59);
    expect(watermarkText("12345678909", at, "abc")).toBe("***.456.789-** · 05/01/2026 00:07 · Sessão abc");
    expect(watermarkText("12345678909", at, "abc", "98765432100")).toBe(
      "***.654.321-** por ***.456.789-** · 05/01/2026 00:07 · Sessão abc",
    );
  });
});

describe("picture headers", () => {
  it("reads the size from PNG and JPEG headers", () => {
    expect(pictureHeaderSize(pngHeader(1488, 2046), "png")).toEqual({ width: 1488, height: 2046 });
    expect(pictureHeaderSize(jpegHeader(2480, 3508), "jpeg")).toEqual({ width: 2480, height: 3508 });
    expect(pictureHeaderSize(Uint8Array.from([0xff, 0xd8, 0xff, 0xda, 0, 2]), "jpeg")).toBeNull();
  });
});

describe("opening documents", () => {
  it("refuses without a watermark, without parts and with an unknown part, releasing what was opened", async () => {
    const r = fakeRenderer();
    const pdf = bytesWith("%PDF-1.7");
    await expect(openDocument([{ bytes: pdf, nome: "a.pdf" }], r, "  ")).rejects.toThrow(
      "Não foi possível abrir o documento: marca d’água forense obrigatória",
    );
    await expect(openDocument([], r, MARK)).rejects.toThrow("Não foi possível abrir o documento: documento vazio");
    const caller = bytesWith("%PDF-1.7");
    const unknown = enc.encode("nothing");
    await expect(
      openDocument(
        [
          { bytes: caller, nome: "a.pdf" },
          { bytes: unknown, nome: "b" },
        ],
        r,
        MARK,
      ),
    ).rejects.toThrow("formato desconhecido");
    expect(r.destroyed).toBe(1);
    expect(caller.every((b) => b === 0)).toBe(true);
    expect(openDocumentCount()).toBe(0);
  });

  it("lists TIFF pages without previews, then PDF pages, and refuses an oversized TIFF page by its tags", async () => {
    const r = fakeRenderer(2);
    const doc = await openDocument(
      [
        {
          bytes: tiff([
            { width: 10_000, height: 10_000 },
            { width: 100, height: 100, subfile: 1 },
            { width: 10_001, height: 10_000, subfile: 0 },
          ]),
          nome: "a.tif",
        },
        { bytes: bytesWith("%PDF-1.7"), nome: "b.pdf" },
      ],
      r,
      MARK,
    );
    expect(doc.formatos).toEqual(["tiff", "pdf"]);
    expect(doc.totalPaginas).toBe(4);
    await expect(doc.obterPagina(1)).rejects.toThrow("TIFF excede o limite de pixels permitido");
    expect(await doc.obterPagina(2)).toMatchObject({ largura: 30, altura: 40 });
    await expect(doc.obterPagina(4)).rejects.toThrow(new RangeError("Página 5 inexistente."));
    doc.liberar();
  });

  it("refuses a TIFF whose every directory is a preview, and a damaged one", async () => {
    const r = fakeRenderer();
    await expect(
      openDocument([{ bytes: tiff([{ width: 10, height: 10, subfile: 1 }]), nome: "x" }], r, MARK),
    ).rejects.toThrow("TIFF sem páginas");
    const damaged = tiff([{ width: 10, height: 10 }]);
    new DataView(damaged.buffer).setUint32(4, 999_999, true);
    await expect(openDocument([{ bytes: damaged, nome: "x" }], r, MARK)).rejects.toBeInstanceOf(ErroDocumento);
  });

  it("refuses PNG and JPEG pages above the pixel limit from their headers, before decoding", async () => {
    const r = fakeRenderer();
    const side = Math.ceil(Math.sqrt(MAX_PAGE_PIXELS)) + 1;
    for (const bytes of [pngHeader(side, side), jpegHeader(side, side)]) {
      const doc = await openDocument([{ bytes, nome: "p" }], r, MARK);
      await expect(doc.obterPagina(0)).rejects.toThrow("página excede o limite de pixels permitido");
      doc.liberar();
    }
  });

  it("keeps each page once, forgets a failed one, and revokes everything at release; a late page is revoked at once", async () => {
    const r = fakeRenderer(3);
    const caller = bytesWith("%PDF-1.7");
    const doc = await openDocument([{ bytes: caller, nome: "a.pdf" }], r, MARK);
    const first = await doc.obterPagina(0);
    expect(await doc.obterPagina(0)).toBe(first);
    expect(r.live.size).toBe(1);

    let open!: () => void;
    r.gate = new Promise<void>((resolve) => (open = resolve));
    const picture = await openDocument([{ bytes: pngHeader(10, 20), nome: "p.png" }], r, MARK);
    const late = picture.obterPagina(0);
    releaseAllDocuments();
    open();
    await expect(late).rejects.toThrow("documento já liberado");

    expect(doc.liberado).toBe(true);
    expect(r.live.size).toBe(0);
    expect(r.destroyed).toBe(1);
    expect(caller.every((b) => b === 0)).toBe(true);
    await expect(doc.obterPagina(0)).rejects.toThrow("documento já liberado");
    doc.liberar();
    expect(r.destroyed).toBe(1);
    expect(openDocumentCount()).toBe(0);
  });
});

describe("keyboard guards", () => {
  it.each([
    [{ key: "p", ctrlKey: true, metaKey: false, shiftKey: false }, true],
    [{ key: "S", ctrlKey: false, metaKey: true, shiftKey: false }, true],
    [{ key: "P", ctrlKey: true, metaKey: false, shiftKey: true }, false],
    [{ key: "F12", ctrlKey: false, metaKey: false, shiftKey: false }, true],
    [{ key: "I", ctrlKey: true, metaKey: false, shiftKey: true }, true],
    [{ key: "c", ctrlKey: true, metaKey: false, shiftKey: true }, true],
    [{ key: "c", ctrlKey: true, metaKey: false, shiftKey: false }, false],
    [{ key: "p", ctrlKey: false, metaKey: false, shiftKey: false }, false],
  ])("protected shortcut %o → %s", (event, expected) => {
    expect(isProtectedShortcut(event)).toBe(expected);
  });

  it("keep-grades key and editable targets", () => {
    expect(isKeepGradesKey({ key: "m", ctrlKey: false, altKey: false, metaKey: false })).toBe(true);
    expect(isKeepGradesKey({ key: "M", ctrlKey: true, altKey: false, metaKey: false })).toBe(false);
    const fake = (tagName: string, type?: string) =>
      ({ tagName, type, isContentEditable: false }) as unknown as Element;
    expect(isEditableTarget(fake("INPUT", "text"))).toBe(true);
    expect(isEditableTarget(fake("INPUT", "checkbox"))).toBe(false);
    expect(isEditableTarget(fake("TEXTAREA"))).toBe(true);
    expect(isEditableTarget(fake("SELECT"))).toBe(true);
    expect(isEditableTarget(fake("BUTTON"))).toBe(false);
    expect(isEditableTarget(null)).toBe(false);
  });
});
