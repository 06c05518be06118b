import { symlinkSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startStation, type TestStation } from "../config/testStation";
import { loadIdentityImage } from "./identityImage";

const GIF = Buffer.from("GIF89a\x01\x00\x01\x00", "latin1");
const GIF_URL = "data:image/gif;base64,R0lGODlhAQABAA==";

describe("inside the station window", () => {
  let station: TestStation;
  beforeAll(async () => {
    station = await startStation({ portable: true });
    station.write("midia/mirtande.conf", "aparencia.logos.cabecalho=marcas/logo.gif\n");
    station.write("midia/marcas/logo.gif", GIF);
    symlinkSync(path.join(station.media, "marcas", "logo.gif"), path.join(station.media, "link.gif"));
  });
  afterAll(() => station.stop());

  it("reads the image relative to the configuration file", async () => {
    await expect(loadIdentityImage(" marcas/logo.gif ")).resolves.toBe(GIF_URL);
  });

  it.each<[string, unknown]>([
    ["../fora.gif", new Error("Imagem deve ser PNG, JPEG, GIF ou WebP relativa ao diretório de mirtande.conf")],
    ["  ", new Error("Imagem deve ser um caminho relativo não vazio")],
    ["nada.gif", "Imagem indisponível."],
    ["link.gif", "Imagens de identidade não aceitam links simbólicos."],
  ])("refuses %j", async (reference, failure) => {
    await expect(loadIdentityImage(reference)).rejects.toEqual(failure);
  });
});

describe("answer check", () => {
  const g = globalThis as unknown as { window?: Record<string, unknown> };
  afterEach(() => {
    delete g.window;
  });
  it.each([["data:text/html;base64,PGI+"], ["data:image/svg+xml;base64,PHN2Zz4="], [42]])(
    "refuses the native answer %j",
    async (answer) => {
      g.window = { __MIRTANDEX_INTERNALS__: { invoke: async () => answer } };
      await expect(loadIdentityImage("a.png")).rejects.toEqual(new Error("Imagem local inválida"));
    },
  );
});

describe("outside the station window", () => {
  let server: Server;
  let origin = "";
  const g = globalThis as unknown as { location?: URL };
  const big = Buffer.alloc(5 * 1024 * 1024 + 1, 0x47);

  beforeAll(async () => {
    server = createServer((req, res) => {
      switch (req.url) {
        case "/conf/marca.gif":
          res.writeHead(200, { "content-type": "image/gif; charset=binary" }).end(GIF);
          break;
        case "/conf/pagina.gif":
          res.writeHead(200, { "content-type": "text/html" }).end("<html>");
          break;
        case "/conf/declarada.gif":
          res.writeHead(200, { "content-type": "image/gif", "content-length": String(big.length) });
          res.end(big);
          break;
        case "/conf/sem-tamanho.gif":
          res.writeHead(200, { "content-type": "image/gif", "transfer-encoding": "chunked" });
          res.write(big.subarray(0, 3 * 1024 * 1024));
          res.end(big.subarray(3 * 1024 * 1024));
          break;
        case "/conf/vazia.gif":
          res.writeHead(200, { "content-type": "image/gif" }).end();
          break;
        case "/conf/desvio.gif":
          res.writeHead(302, { location: "/conf/marca.gif" }).end();
          break;
        default:
          res.writeHead(404).end();
      }
    });
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
    origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    g.location = new URL(`${origin}/index.html`);
  });
  afterAll(async () => {
    delete g.location;
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  });

  it("fetches the image beside the configuration file of the same origin", async () => {
    await expect(loadIdentityImage("marca.gif", `${origin}/conf/mirtande.conf`)).resolves.toBe(GIF_URL);
  });

  it.each<[string, string, string]>([
    ["another origin", "marca.gif", "Imagem deve ser local"],
    ["a missing file", "nada.gif", "Imagem indisponível"],
    ["a redirect", "desvio.gif", "Imagem indisponível"],
    ["a page instead of an image", "pagina.gif", "Tipo ou tamanho de imagem inválido"],
    ["a declared length above 5 MiB", "declarada.gif", "Tipo ou tamanho de imagem inválido"],
    ["a body that passes 5 MiB", "sem-tamanho.gif", "Imagem maior que 5 MiB"],
    ["an empty body", "vazia.gif", "Imagem vazia"],
  ])("refuses %s", async (name, file, message) => {
    const config = name === "another origin" ? "http://localhost:9/conf/mirtande.conf" : `${origin}/conf/mirtande.conf`;
    await expect(loadIdentityImage(file, config)).rejects.toEqual(new Error(message));
  });
});
