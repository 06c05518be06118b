// The release of the open documents that the shell calls at every identity
// change and at "Sair"; loading this module registers it with the shell.
import type { DatabaseHandle } from "../../database/types";
import { registerDocumentReleaser } from "../shell/documentHooks";
import { documentVault } from "../vault";
import { releaseAllDocuments } from "./openRegistry";
import { resetViewerPreferences } from "./viewerPreferences";

/**
 * Releases every open document and resets the viewer preferences, then
 * purges the vault of that database (sign-out, confirmed password change) or
 * only releases the vault session.
 */
export async function releaseDocuments(db?: DatabaseHandle | null, purge = false): Promise<void> {
  releaseAllDocuments();
  resetViewerPreferences();
  if (purge) await documentVault.purgar(db ?? undefined);
  else documentVault.liberar();
}

registerDocumentReleaser(releaseDocuments);
