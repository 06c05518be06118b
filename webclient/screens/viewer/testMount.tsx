// Test builds only: mounts the protected viewer over the page for the
// end-to-end tests, with a document made of downloaded parts (the session's
// token goes with the download as the station sends it) or of the embedded
// sample page.
import { createRoot, type Root } from "react-dom/client";
import { useSyncExternalStore } from "react";
import { downloadDocument } from "../../services/documents/download";
import { openDocument, type OpenDocument } from "../../services/documents/openDocument";
import { watermarkText } from "../../services/documents/watermark";
import {
  getViewerPreferences,
  subscribeViewerPreferences,
  toggleViewerFilter,
} from "../../services/documents/viewerPreferences";
import { VisualizadorProva, type Disponibilidade } from "./VisualizadorProva";
import { loadExamDocument } from "../../services/documents/ExamDocumentLoader";
import { documentVault } from "../../services/vault";
import { getDatabase } from "../../database/client";

export interface ViewerMountOptions {
  chave: string;
  /** the document's parts, downloaded as they are */
  urls?: string[];
  /** or a cached exam of the current session, loaded through the vault */
  exame?: { idProvaEnvelope: string; numAvaliador: number };
  token?: string;
  servidorUrl?: string;
  cpf: string;
  sessaoId: string;
}

let root: Root | null = null;
let host: HTMLDivElement | null = null;
export const viewerTestState: { disponibilidade: Disponibilidade | null; documento: OpenDocument | null } = {
  disponibilidade: null,
  documento: null,
};

function Mounted({ options }: { options: ViewerMountOptions }) {
  const prefs = useSyncExternalStore(subscribeViewerPreferences, getViewerPreferences);
  const carregar = async () => {
    const marca = watermarkText(options.cpf, Date.now(), options.sessaoId);
    let doc: OpenDocument;
    if (options.exame) {
      const db = await getDatabase();
      const [session] = await db.select<{ id: string; usuario_id: string; servidor_url: string }>(
        "SELECT id, usuario_id, servidor_url FROM sessao_usuario ORDER BY data_login DESC LIMIT 1",
      );
      const identity = { donoUsuarioId: session.usuario_id, servidorUrl: session.servidor_url, sessaoId: session.id };
      await documentVault.iniciarSessao(db, identity);
      const [exam] = await db.select<Record<string, unknown> & { id_prova_envelope: string }>(
        "SELECT * FROM provas_cache WHERE dono_usuario_id = ? AND servidor_url = ? AND id_prova_envelope = ? AND num_avaliador = ? AND ativo = 1",
        [identity.donoUsuarioId, identity.servidorUrl, options.exame.idProvaEnvelope, options.exame.numAvaliador],
      );
      if (!exam) throw new Error("prova não encontrada no cache");
      doc = await loadExamDocument(db, exam, identity, undefined, marca);
    } else {
      const parts = [];
      for (const url of options.urls ?? []) {
        parts.push({ bytes: await downloadDocument(url, options), nome: url });
      }
      doc = await openDocument(parts, undefined, marca);
    }
    viewerTestState.documento = doc;
    return doc;
  };
  return (
    <div className="fixed inset-0 z-30 flex flex-col bg-white">
      <VisualizadorProva
        chaveDocumento={options.chave}
        carregar={carregar}
        cpf={options.cpf}
        sessaoId={options.sessaoId}
        filtros={prefs.filtros}
        onAlternarFiltro={toggleViewerFilter}
        rotulo={`Prova de teste ${options.chave}`}
        onDisponibilidade={(d) => {
          viewerTestState.disponibilidade = d;
        }}
      />
    </div>
  );
}

export function mountViewer(options: ViewerMountOptions): void {
  unmountViewer();
  host = document.createElement("div");
  host.id = "viewer-test-root";
  document.body.appendChild(host);
  root = createRoot(host);
  root.render(<Mounted options={options} />);
}

export function unmountViewer(): void {
  root?.unmount();
  host?.remove();
  root = null;
  host = null;
  viewerTestState.disponibilidade = null;
  viewerTestState.documento = null;
}

/** Benchmark support: one document downloaded as the pre-load does. */
export function benchDownload(url: string, token: string, servidorUrl: string): Promise<Uint8Array> {
  return downloadDocument(url, { token, servidorUrl });
}

/** Benchmark support: every page of a PDF rendered once with the pre-load's watermark, then released. */
export async function benchRender(bytes: Uint8Array): Promise<void> {
  const doc = await openDocument([{ bytes, nome: "documento.pdf" }], undefined, "Pré-carga protegida");
  try {
    for (let page = 0; page < doc.totalPaginas; page++) await doc.obterPagina(page);
  } finally {
    doc.liberar();
  }
}
