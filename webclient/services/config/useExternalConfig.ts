import { useCallback, useEffect, useRef, useState } from "react";
import {
  CONFIG_EVENT,
  currentConfig,
  fetchExternalConfig,
  setCurrentConfig,
  type ConfigResult,
} from "./ExternalConfig";
import type { ExternalConfig } from "../theme/ThemeCatalog";

export interface ExternalConfigState {
  config: ExternalConfig;
  result: ConfigResult;
  loading: boolean;
  error: string | null;
  reload: () => Promise<void>;
  setCustomResult: (result: ConfigResult) => void;
}

const FALLBACK_ERROR = "Falha ao carregar a configuração.";

/**
 * The current configuration for a screen. The first use of a screen reads the
 * file again (one read shared by every screen asking at the same moment), and
 * every "mirtandex:config" replacement is followed.
 */
export function useExternalConfig(): ExternalConfigState {
  const [result, setResult] = useState<ConfigResult>(currentConfig);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);

  const reload = useCallback(async () => {
    setError(null);
    try {
      await fetchExternalConfig();
      if (mounted.current) setResult(currentConfig());
    } catch (err) {
      const message = err instanceof Error && err.message ? err.message : FALLBACK_ERROR;
      if (mounted.current) setError(message);
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    const follow = () => setResult(currentConfig());
    window.addEventListener(CONFIG_EVENT, follow);
    void reload();
    return () => {
      mounted.current = false;
      window.removeEventListener(CONFIG_EVENT, follow);
    };
  }, [reload]);

  const setCustomResult = useCallback((next: ConfigResult) => {
    setCurrentConfig(next);
    setResult(next);
  }, []);

  return { config: result.config, result, loading, error, reload, setCustomResult };
}
