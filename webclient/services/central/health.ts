// The health poll of the central service.
import { useCallback, useEffect, useRef, useState } from "react";
import { CENTRAL_TIMEOUT_MS, centralRequest, centralUrls } from "./api";
import { errorMessage } from "./errors";

export interface HealthResult {
  status: "checking" | "online" | "offline";
  latencyMs?: number;
  error?: string;
  lastChecked?: number;
}

export interface HealthState extends HealthResult {
  recheck: () => void;
}

export const HEALTH_INTERVAL_MS = 30_000;

/** One check of GET {base}/health within 5 s. */
export async function checkServerHealth(baseUrl: string | null | undefined): Promise<HealthResult> {
  if (!baseUrl) return { status: "offline", error: "URL do servidor não configurada", lastChecked: Date.now() };
  const started = performance.now();
  try {
    const response = await centralRequest(centralUrls.health(baseUrl), CENTRAL_TIMEOUT_MS.health, { method: "GET" });
    const latencyMs = Math.round(performance.now() - started);
    await response.body?.cancel().catch(() => {});
    if (response.ok) return { status: "online", latencyMs, lastChecked: Date.now() };
    return { status: "offline", error: `Servidor retornou HTTP ${response.status}`, lastChecked: Date.now() };
  } catch (error) {
    return { status: "offline", error: errorMessage(error) || "Falha na conexão", lastChecked: Date.now() };
  }
}

/** Checks at once, then every interval; answers that arrive after the screen went away are dropped. */
export function useServerHealth(
  baseUrl: string | null | undefined,
  intervalMs: number = HEALTH_INTERVAL_MS,
): HealthState {
  const [state, setState] = useState<HealthResult>({ status: "checking" });
  const generation = useRef(0);
  const run = useCallback(() => {
    const mine = generation.current;
    void checkServerHealth(baseUrl).then((result) => {
      if (generation.current === mine) setState(result);
    });
  }, [baseUrl]);

  useEffect(() => {
    generation.current += 1;
    setState({ status: "checking" });
    run();
    const timer = setInterval(run, intervalMs);
    return () => {
      generation.current += 1;
      clearInterval(timer);
    };
  }, [run, intervalMs]);

  return { ...state, recheck: run };
}
