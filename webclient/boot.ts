// Start-up of the web client: each step runs once, in order, before the
// application is shown. A step that cannot go on stops the page with its text.
import { initDatabase } from "./database";
import { authService, checkSessionAhead } from "./services/auth";
import { isDesktopRuntime } from "./services/bridge/core";
import { checkHealthAhead } from "./services/central/health";
import { currentConfig, fetchExternalConfig } from "./services/config/ExternalConfig";

export const AUTH_INIT_FAILURE = "Não foi possível inicializar a autenticação. Reinicie o aplicativo.";

export interface BootState {
  /** Text shown instead of the application when start-up must stop. */
  stopMessage?: string;
}

export type BootStep = () => Promise<BootState | void>;

/** How long the first drawing of the shell waits for the first answers. */
export const FIRST_ANSWERS_WAIT_MS = 400;
const firstAnswers: Promise<unknown>[] = [];

const steps: BootStep[] = [
  // Configuration first: a mirtande.conf that exists but cannot be used stops
  // the page with the loader's message; a missing file means the defaults.
  async () => {
    try {
      await fetchExternalConfig();
    } catch (err) {
      return { stopMessage: err instanceof Error ? err.message : String(err) };
    }
  },
  // The session service takes the first configuration, once; the central
  // service's health is asked meanwhile, so that the sign-in card shows its
  // answer from its first frame.
  async () => {
    const { baseUrlServidor, timeoutSessaoMinutos } = currentConfig().config;
    if (isDesktopRuntime()) firstAnswers.push(checkHealthAhead(baseUrlServidor));
    try {
      await authService.updateConfig({ baseUrlServidor, timeoutSessaoMinutos }, true);
    } catch (err) {
      console.error("Falha ao inicializar a autenticação:", err);
      return { stopMessage: AUTH_INIT_FAILURE };
    }
  },
  // The local database is opened and migrated before first use; a failure is
  // shown by the shell's critical card, whose retry opens it again. The
  // session's first check follows.
  async () => {
    await initDatabase().catch(() => undefined);
    firstAnswers.push(checkSessionAhead());
  },
  // The shell is first drawn with the session's and the central service's
  // first answers, so that the sign-in card appears once, as it stays; an
  // answer slower than FIRST_ANSWERS_WAIT_MS is shown when it comes.
  () => waitForFirstAnswers(firstAnswers, FIRST_ANSWERS_WAIT_MS),
];

/** Resolves once every answer has come (or failed), or after limitMs, whichever is first. */
export async function waitForFirstAnswers(answers: readonly Promise<unknown>[], limitMs: number): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, limitMs);
  });
  await Promise.race([Promise.allSettled(answers), limit]);
  clearTimeout(timer);
}

let started: Promise<BootState> | null = null;

/** Runs the steps once for the page's life; later calls share the first run. */
export function boot(): Promise<BootState> {
  started ??= (async () => {
    for (const step of steps) {
      const state = await step();
      if (state?.stopMessage) return state;
    }
    return {};
  })();
  return started;
}
