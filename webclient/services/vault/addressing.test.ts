// Document paths of a cached exam and the central address of each document.
import { describe, expect, it } from "vitest";
import { documentPaths, resolveDocumentUrl } from "./addressing";

describe("documentPaths", () => {
  it.each([
    [{ caminho_documento: '["a.pdf", "  ", "b.pdf "]' }, ["a.pdf", "b.pdf"]],
    [{ caminho_documento: '[ "x.tif", 3, null ]' }, ["x.tif"]],
    [{ caminho_documento: "  scan.TIF " }, ["scan.TIF"]],
    [{ caminho_documento: "[não é json" }, ["[não é json"]],
    [{ caminho_documento: "  ", documento_fixture: "/fixture-prova.svg" }, ["/fixture-prova.svg"]],
    [{ caminho_documento: "[]", documento_fixture: '["p1.png"]' }, ["p1.png"]],
    [{ caminho_documento: null, documento_fixture: null }, []],
  ])("%j gives %j", (exam, expected) => {
    expect(documentPaths(exam)).toEqual(expected);
  });
});

describe("resolveDocumentUrl", () => {
  const server = "https://central.example/api/v1/";
  const base = "https://central.example/api";
  it.each([
    ["blank path", ["  ", server, "123", 2, false], ""],
    ["the sample page resolves to itself", ["/fixture-prova.svg", server, "123", 2, false], "/fixture-prova.svg"],
    [
      "absolute URL in any case",
      [" HTTPS://outro.example/d.pdf ", server, "1", 1, false],
      "HTTPS://outro.example/d.pdf",
    ],
    ["plain http URL", ["Http://outro.example/d.pdf", server, "1", 1, false], "Http://outro.example/d.pdf"],
    ["no server URL", ["scan.tif", "", "1", 1, false], "scan.tif"],
    [
      "a listed extension without caminho",
      ["scan.TIF", server, "123", 2, false],
      `${base}/consultarDocumentoProva?idProvaEnvelope=123&numAvaliador=2`,
    ],
    [
      "several paths: caminho form-encoded",
      ["a b.pdf", server, 123, 1, true],
      `${base}/consultarDocumentoProva?idProvaEnvelope=123&numAvaliador=1&caminho=a+b.pdf`,
    ],
    [
      "a path with ? and a listed extension",
      ["doc?v=2&x=pagina.pdf", server, "9", null, false],
      `${base}/consultarDocumentoProva?idProvaEnvelope=9`,
    ],
    ["a path with ? and no extension", ["/api/docs?id=7", server, "9", 1, false], `${base}/docs?id=7`],
    ["no exam id", ["//api/pasta/doc.pdf", server, null, 1, false], `${base}/pasta/doc.pdf`],
    [
      "a consultarDocumentoProva path",
      ["/api/consultarDocumentoProva?idProvaEnvelope=5", "https://central.example", "5", 1, false],
      `${base}/consultarDocumentoProva?idProvaEnvelope=5`,
    ],
    [
      "base without /api gets it once",
      ["p.png", "https://c.example/v1", "7", 1, false],
      "https://c.example/api/consultarDocumentoProva?idProvaEnvelope=7&numAvaliador=1",
    ],
    [
      "base ending in /api/",
      ["p.png", "https://c.example/api/", "7", 1, false],
      "https://c.example/api/consultarDocumentoProva?idProvaEnvelope=7&numAvaliador=1",
    ],
  ] as const)("%s", (_name, args, expected) => {
    const [path, serverUrl, examId, evaluator, multiple] = args;
    expect(resolveDocumentUrl(path, serverUrl, examId, evaluator, multiple)).toBe(expected);
  });
});
