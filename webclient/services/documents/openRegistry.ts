// The documents open on the page. Kept apart from the decoders so that the
// shell can release every open document without loading them: no document
// can be open before they are loaded.
export const openDocuments = new Set<{ liberar(): void }>();

/** Releases every open document. */
export function releaseAllDocuments(): void {
  for (const doc of [...openDocuments]) doc.liberar();
}

/** How many documents are open (for tests and diagnostics). */
export function openDocumentCount(): number {
  return openDocuments.size;
}
