// The station's six supervision alert preferences, written by the native core
// into mirtande.conf and made the current configuration.
import { invoke, isDesktopRuntime } from "../bridge/core";
import { buildConfigResult, currentConfig, setCurrentConfig, type ExternalConfigPayload } from "./ExternalConfig";
import { ALERT_PREFERENCE_KEYS, type AlertPreferenceKey, type AlertPreferences } from "../theme/ThemeCatalog";

export { ALERT_PREFERENCE_KEYS };

export const ALERT_PREFERENCE_LABELS: Readonly<Record<AlertPreferenceKey, string>> = Object.freeze({
  preferenciasAlertasSom: "Som de supervisão",
  preferenciasAlertasVisuais: "Avisos visuais de supervisão",
  preferenciasAlertasZeroDois: "Divergências 0 e 2 por questão",
  preferenciasAlertasDiscrepancia: "Prova discrepante",
  preferenciasAlertasZero: "Lançamento de zero no total da prova",
  preferenciasAlertasMaxima: "Nota máxima no total da prova",
});

function isPreferences(value: unknown): value is AlertPreferences {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  const keys = Object.keys(record);
  return (
    keys.length === ALERT_PREFERENCE_KEYS.length && ALERT_PREFERENCE_KEYS.every((k) => typeof record[k] === "boolean")
  );
}

/**
 * Saves the six preferences against the revision of the current configuration
 * and makes the written file current. A rejection of the native command is its
 * plain message text.
 */
export async function saveAlertPreferences(preferences: AlertPreferences): Promise<void> {
  if (!isPreferences(preferences)) throw new Error("Preferências inválidas.");
  if (!isDesktopRuntime()) throw new Error("Salvar preferências exige o aplicativo instalado.");
  const reply = await invoke<ExternalConfigPayload>("save_alert_preferences", {
    preferences: Object.fromEntries(ALERT_PREFERENCE_KEYS.map((k) => [k, preferences[k]])),
    expectedRevision: currentConfig().revision ?? null,
  });
  const result = buildConfigResult(reply.content, reply.source, reply.path);
  result.revision = reply.revision;
  setCurrentConfig(result);
}
