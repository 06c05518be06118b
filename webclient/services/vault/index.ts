// The document vault as the rest of the web client reaches it. Loading this
// module connects the one vault to the session service (it is unlocked with
// the typed password after every successful sign-in and forgets its keys at
// sign-out and after a password change) and to the application shell (a vault
// session is started for every new signed-in identity, transient for a
// representation).
import { getDatabase } from "../../database/client";
import { documentVault } from "./DocumentVault";
import { connectSessionHooks } from "./sessionHooks";
import { exposeForTests } from "../../testHandle";
import { registerVaultSessionStarter } from "../shell/documentHooks";

export { documentVault, DocumentVault, NEW_KEY_ITERATIONS } from "./DocumentVault";
export type { Bytes, DocumentFetcher, VaultCheck, VaultIdentity, VaultStartRequest } from "./DocumentVault";
export * from "./errors";
export { documentPaths, resolveDocumentUrl } from "./addressing";
export { vaultPurgeOperations, foreignDataPurgeOperations } from "./purgeOperations";

// the build drops this line unless it is a test build
if (typeof __MX_TEST_BUILD__ !== "undefined" && __MX_TEST_BUILD__) exposeForTests({ documentVault });

connectSessionHooks({
  desbloquear: (db, ownerId, serverUrl, password) => documentVault.desbloquear(db, ownerId, serverUrl, password),
  esquecerChaves: () => documentVault.esquecerChaves(),
});

/** Opens the vault session of the signed-in identity (transient for a representation). */
export async function startVaultSessionFor(request: {
  donoUsuarioId: string;
  servidorUrl: string;
  sessaoId: string;
  transitorio?: boolean;
}): Promise<void> {
  await documentVault.iniciarSessao(await getDatabase(), request);
}

registerVaultSessionStarter(startVaultSessionFor);
