// The points where the shell hands the signed-in identity to the document
// vault and releases the open documents. The vault registers its session
// start and the documents module its release of the open documents; until
// one is registered the step has nothing to do.
import type { DatabaseHandle } from "../../database";

export interface VaultSessionRequest {
  donoUsuarioId: string;
  servidorUrl: string;
  sessaoId: string;
  /** The session is a representation: nothing of it is kept. */
  transitorio: boolean;
}

export type VaultSessionStarter = (request: VaultSessionRequest) => Promise<void> | void;
export type DocumentReleaser = (db?: DatabaseHandle | null, purge?: boolean) => Promise<void> | void;

let vaultStarter: VaultSessionStarter | null = null;
let documentReleaser: DocumentReleaser | null = null;

export function registerVaultSessionStarter(starter: VaultSessionStarter | null): void {
  vaultStarter = starter;
}

export function registerDocumentReleaser(releaser: DocumentReleaser | null): void {
  documentReleaser = releaser;
}

/** Starts the vault session of the identity, when a vault is registered. */
export async function startVaultSession(request: VaultSessionRequest): Promise<void> {
  await vaultStarter?.(request);
}

/**
 * Closes every open document and resets the viewer, then purges the vault
 * (purge true) or only releases its key.
 */
export async function releaseDocuments(db?: DatabaseHandle | null, purge = false): Promise<void> {
  await documentReleaser?.(db, purge);
}
