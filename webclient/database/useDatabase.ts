// State of the local database for the screens.
import { useCallback, useEffect, useState } from "react";
import { currentDatabase, initDatabase } from "./client";
import { INITIAL_STATS, readDatabaseStats, type DatabaseStats } from "./stats";
import type { DatabaseHandle } from "./types";

export type DatabaseStatus = "connecting" | "connected" | "error";

export const BROWSER_STORAGE_LABEL = "Em Memória (Web/Dev)";
export const NATIVE_STORAGE_LABEL = "SQLite Nativo (Desktop)";

interface DatabaseState {
  db: DatabaseHandle | null;
  status: DatabaseStatus;
  storageType: string;
  stats: DatabaseStats;
  error: string | null;
}

export interface UseDatabase extends DatabaseState {
  isReady: boolean;
  reload: () => Promise<void>;
  /** Counts the rows again on the open handle, leaving the connection as it is. */
  refreshStats: () => Promise<void>;
}

export function useDatabase(): UseDatabase {
  const [state, setState] = useState<DatabaseState>(() => ({
    db: currentDatabase() ?? null,
    status: "connecting",
    storageType: BROWSER_STORAGE_LABEL,
    stats: INITIAL_STATS,
    error: null,
  }));

  const reload = useCallback(async () => {
    setState((s) => ({ ...s, status: "connecting", error: null }));
    try {
      const db = await initDatabase();
      const stats = await readDatabaseStats(db);
      setState((s) => ({ ...s, db, stats, storageType: NATIVE_STORAGE_LABEL, status: "connected" }));
    } catch (failure) {
      console.error("Erro na camada de persistência:", failure);
      const message = failure instanceof Error ? failure.message : String(failure);
      setState((s) => ({ ...s, error: message, status: "error" }));
    }
  }, []);

  const refreshStats = useCallback(async () => {
    const db = currentDatabase();
    if (!db) return;
    try {
      const stats = await readDatabaseStats(db);
      // a reload under way, or one that replaced the handle, brings its own counts
      setState((s) => (s.status === "connected" && s.db === db ? { ...s, stats } : s));
    } catch (failure) {
      console.error("Erro ao contar os registros do banco local:", failure);
    }
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  return { ...state, isReady: state.status === "connected", reload, refreshStats };
}
