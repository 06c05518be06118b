// Scanned documents: recognition, rendering with the forensic watermark, the
// download, the loader through the vault and the release of every open
// document, which the shell calls at every identity change and at "Sair".
import "./release";

export * from "./openDocument";
export * from "./ExamDocumentLoader";
export { downloadDocument, sendsAuthorization, isSamplePath } from "./download";
export { sniffDocumentFormat, type DocumentFormat } from "./sniff";
export { watermarkText, maskCpf, burnWatermark } from "./watermark";
export * from "./viewerPreferences";
export * from "./keyGuards";
