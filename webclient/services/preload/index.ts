// The batch pre-load; the session service cancels running pre-loads through
// its hooks at every change of who is signed in.
import { connectSessionHooks } from "../vault/sessionHooks";
import { cancelAllPreloads } from "./PreloadCancellation";

connectSessionHooks({ cancelAllPreloads });

export * from "./PreloadCancellation";
export * from "./BatchPreloader";
export { useAutoPreload, AUTO_PRELOAD_TEXTS, type AutoPreloadState } from "./useAutoPreload";
