// React binding of the update client for the application shell.
import { useSyncExternalStore } from "react";
import {
  applyUpdate,
  checkForUpdates,
  getUpdateSnapshot,
  isGradingActive,
  setGradingActive,
  subscribeUpdateState,
  type UpdateState,
} from "./UpdateManager";

export interface UseUpdater extends UpdateState {
  checkForUpdates: typeof checkForUpdates;
  applyUpdate: typeof applyUpdate;
  isGradingActive: typeof isGradingActive;
  setGradingActive: typeof setGradingActive;
}

/** The update state, following every change, with the shell's actions. */
export function useUpdater(): UseUpdater {
  const state = useSyncExternalStore(subscribeUpdateState, getUpdateSnapshot, getUpdateSnapshot);
  return { ...state, checkForUpdates, applyUpdate, isGradingActive, setGradingActive };
}
