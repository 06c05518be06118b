// Test fixtures for the document and pre-load services: a page renderer that
// makes tiny images and counts the pages it made, and the sample grader's
// session rows written straight into the station's database after a real
// sign-in at the simulator.
import type { SimScope } from "../../../../tools/central-simulator/control";
import { nodeRequest } from "../../../../tools/central-simulator/control";
import type { DatabaseHandle } from "../../../database/types";
import type { PageRenderer, PdfHandle } from "../openDocument";

export const ANA = { id: "usr-101", cpf: "52998224725", senha: "corretor123" };

/** A renderer of one-pixel pages; `pages()` tells how many it has made. */
export function countingRenderer(): { renderer: PageRenderer; pages: () => number; reset: () => void } {
  let made = 0;
  const page = () => {
    made++;
    return { blob: new Blob(["png"]), largura: 1, altura: 1 };
  };
  const renderer: PageRenderer = {
    criarUrl: () => "blob:x",
    revogarUrl: () => {},
    rgbaParaBlob: async () => page().blob,
    imagemParaBlob: async () => page(),
    abrirPdf: async (): Promise<PdfHandle> => ({
      numPaginas: 2,
      renderizarPagina: async () => page(),
      destruir: () => {},
    }),
  };
  return {
    renderer,
    pages: () => made,
    reset: () => {
      made = 0;
    },
  };
}

/** Signs the sample grader in at the simulator and makes hers the station's only session. */
export async function writeGraderSession(
  db: DatabaseHandle,
  sim: SimScope,
  sessionId: string,
  offline = false,
): Promise<void> {
  const reply = await nodeRequest(`${sim.baseUrl()}/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ cpf: ANA.cpf, senha: ANA.senha }),
  });
  const token = JSON.parse(reply.body).token as string;
  await db.transaction([
    {
      query:
        "INSERT OR IGNORE INTO usuarios (id, cpf, nome, email, perfil, senha_hash, criado_em, servidor_url) " +
        "VALUES (?, ?, 'Ana', 'a@x', 'Corretor', '', '2026-12-13T10:00:00.000Z', ?)",
      bindValues: [ANA.id, ANA.cpf, sim.baseUrl()],
    },
    { query: "DELETE FROM sessao_usuario" },
    {
      query:
        "INSERT INTO sessao_usuario (id, usuario_id, token, perfil, data_login, ttl_expiracao, offline_valido, servidor_url, versao) " +
        "VALUES (?, ?, ?, 'Corretor', ?, ?, ?, ?, 1)",
      bindValues: [
        sessionId,
        ANA.id,
        token,
        new Date().toISOString(),
        Date.now() + 3_600_000,
        offline ? 1 : 0,
        sim.baseUrl(),
      ],
    },
  ]);
}
