// Start-up of the web client inside the station's window: each step runs once,
// in order, before the application is shown.
import { initDatabase } from "./database";
import { fetchExternalConfig } from "./services/config/ExternalConfig";

export interface BootState {
  /** Text shown instead of the application when start-up must stop. */
  stopMessage?: string;
}

export type BootStep = () => Promise<BootState | void>;

const steps: BootStep[] = [
  // Steps are listed here in the order they run.
  // Configuration first: a mirtande.conf that exists but cannot be used stops
  // the page with the loader's message; a missing file means the defaults.
  async () => {
    try {
      await fetchExternalConfig();
    } catch (err) {
      return { stopMessage: err instanceof Error ? err.message : String(err) };
    }
  },
  // The local database is opened and migrated before first use; a failure is
  // shown by the start screen's database card, whose retry opens it again.
  async () => {
    await initDatabase().catch(() => undefined);
  },
];

export async function boot(): Promise<BootState> {
  for (const step of steps) {
    const state = await step();
    if (state?.stopMessage) return state;
  }
  return {};
}
