export * from "./UpdateManager";
export * from "./notices";
export { useUpdater, type UseUpdater } from "./useUpdater";
