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

export interface ViewerMountOptions {
  chave: string;
  urls: string[];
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
    const parts = [];
    for (const url of options.urls) {
      parts.push({ bytes: await downloadDocument(url, options), nome: url });
    }
    const doc = await openDocument(parts, undefined, watermarkText(options.cpf, Date.now(), options.sessaoId));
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
