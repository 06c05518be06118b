// Start-up of the web client inside the station's window: each step runs once,
// in order, before the application is shown.

export interface BootState {
  /** Text shown instead of the application when start-up must stop. */
  stopMessage?: string;
}

export type BootStep = () => Promise<BootState | void>;

const steps: BootStep[] = [
  // Steps are listed here in the order they run.
];

export async function boot(): Promise<BootState> {
  for (const step of steps) {
    const state = await step();
    if (state?.stopMessage) return state;
  }
  return {};
}
