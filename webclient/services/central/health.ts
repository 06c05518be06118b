// The health poll of the central service.
import { useCallback, useEffect, useRef, useState } from "react";
import { CENTRAL_TIMEOUT_MS, centralRequest, centralUrls } from "./api";
import { errorMessage } from "./errors";
import { aheadSlot, type AheadAnswer } from "../shell/startAhead";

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

// The first check, started at start-up while the screens are still loading.
const ahead = aheadSlot<string, HealthResult>();

/** Starts the first check ahead of the screens; the first poll of the same address takes it over. */
export function checkHealthAhead(baseUrl: string | null | undefined): Promise<HealthResult> {
  return ahead.start(baseUrl ?? "", () => checkServerHealth(baseUrl));
}

/** The answer of a check, once it has come (a check never fails: it answers offline). */
function resultOf(entry: AheadAnswer<HealthResult> | null): HealthResult | undefined {
  return entry?.outcome && "value" in entry.outcome ? entry.outcome.value : undefined;
}

/**
 * Checks at once (or takes over the check started ahead for the same address,
 * showing its answer from the first frame when it has come), then every
 * interval; answers that arrive after the screen went away are dropped.
 */
export function useServerHealth(
  baseUrl: string | null | undefined,
  intervalMs: number = HEALTH_INTERVAL_MS,
): HealthState {
  const [state, setState] = useState<HealthResult>(() => resultOf(ahead.peek(baseUrl ?? "")) ?? { status: "checking" });
  const generation = useRef(0);
  const run = useCallback(
    (answer?: Promise<HealthResult>) => {
      const mine = generation.current;
      void (answer ?? checkServerHealth(baseUrl)).then((result) => {
        if (generation.current === mine) setState(result);
      });
    },
    [baseUrl],
  );

  useEffect(() => {
    generation.current += 1;
    const started = ahead.take(baseUrl ?? "");
    setState(resultOf(started) ?? { status: "checking" });
    run(started?.answer);
    const timer = setInterval(() => run(), intervalMs);
    return () => {
      generation.current += 1;
      clearInterval(timer);
    };
  }, [baseUrl, run, intervalMs]);

  const recheck = useCallback(() => run(), [run]);
  return { ...state, recheck };
}
