import { useState } from "react";
import {
  ALERT_PREFERENCE_KEYS,
  ALERT_PREFERENCE_LABELS,
  saveAlertPreferences,
} from "../services/config/alertPreferences";
import { playSupervisionSound, useErrorNotice } from "../services/config/shellHooks";
import { useExternalConfig } from "../services/config/useExternalConfig";
import type { AlertPreferences, ExternalConfig } from "../services/theme/ThemeCatalog";

function switchesFrom(config: ExternalConfig): AlertPreferences {
  return Object.fromEntries(ALERT_PREFERENCE_KEYS.map((k) => [k, config[k] !== false])) as AlertPreferences;
}

/** The station's supervision alert preferences ("Preferências de avisos"). */
export function AlertPreferencesPanel() {
  const { config } = useExternalConfig();
  const [open, setOpen] = useState(false);
  const [switches, setSwitches] = useState<AlertPreferences>(() => switchesFrom(config));
  const [error, setError] = useState("");
  const [status, setStatus] = useState("");
  const [saving, setSaving] = useState(false);
  useErrorNotice("preferencias-alertas", error);

  const toggle = () => {
    setSwitches(switchesFrom(config));
    setOpen((o) => !o);
  };

  const save = async () => {
    setSaving(true);
    setError("");
    setStatus("");
    try {
      await saveAlertPreferences(switches);
      setStatus("Preferências salvas nesta estação.");
    } catch (err) {
      setError(err instanceof Error ? err.message : "Não foi possível salvar as preferências.");
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="my-2" data-testid="preferencias-avisos">
      <button type="button" className="acao" aria-expanded={open} onClick={toggle}>
        Preferências de avisos
      </button>
      {open && (
        <section
          aria-label="Preferências de avisos"
          className="mt-2 space-y-3 rounded border border-brand-border bg-brand-surface p-4 text-brand-text"
        >
          <p className="text-sm text-brand-muted">
            Preferências desta estação. Som e avisos de supervisão funcionam independentemente dos bipes da grade e dos
            erros operacionais.
          </p>
          <fieldset disabled={saving} className="grid gap-2 sm:grid-cols-2">
            <legend className="sr-only">Canais e categorias</legend>
            {ALERT_PREFERENCE_KEYS.map((key) => (
              <label key={key} className="flex items-center gap-2">
                <input
                  type="checkbox"
                  checked={switches[key]}
                  onChange={(e) => setSwitches((s) => ({ ...s, [key]: e.target.checked }))}
                />
                {ALERT_PREFERENCE_LABELS[key]}
              </label>
            ))}
          </fieldset>
          {error && (
            <p role="alert" className="text-sm text-red-700">
              {error}
            </p>
          )}
          {status && (
            <p role="status" className="text-sm">
              {status}
            </p>
          )}
          <div className="flex flex-wrap gap-2">
            <button type="button" className="acao" onClick={() => playSupervisionSound()}>
              Testar som de supervisão
            </button>
            <button type="button" className="acao acao-primaria" disabled={saving} onClick={() => void save()}>
              {saving ? "Salvando…" : "Salvar preferências"}
            </button>
          </div>
        </section>
      )}
    </div>
  );
}

export default AlertPreferencesPanel;
