// Test support for screens that run on fake timers while their requests go
// over the real network: waits measured in real time, and a way to advance the
// fake clock step by step until a request reaches the simulator (so that no
// request's own time-out fires while its reply is still on the way).
import { vi } from "vitest";

/** Lets real I/O run for `ms` milliseconds of real time. */
export async function realWait(ms: number): Promise<void> {
  const end = performance.now() + ms;
  while (performance.now() < end) await new Promise<void>((r) => setImmediate(r));
}

/** Waits in real time until the condition holds. */
export async function until(
  condition: () => boolean | Promise<boolean>,
  ms = 20_000,
  what = "condition",
): Promise<void> {
  const end = performance.now() + ms;
  for (;;) {
    if (await condition()) return;
    if (performance.now() > end) throw new Error(`${what} not met in time`);
    // a pause between probes that lets the page's own timers and messages run
    // (a probe may itself be a request to the simulator)
    if (vi.isFakeTimers()) await realWait(50);
    else await new Promise<void>((r) => setTimeout(r, 50));
  }
}

/**
 * Advances the fake clock by `skip` ms at once (when nothing can be due
 * before), then in steps of `step` ms, letting real I/O run between steps,
 * until `count()` grows; then lets the replies settle. Fails after `limit` ms.
 */
export async function advanceUntilRequest(
  count: () => Promise<number>,
  limit = 50_000,
  step = 500,
  skip = 0,
): Promise<void> {
  const before = await count();
  if (skip > 0) await vi.advanceTimersByTimeAsync(skip);
  for (let t = skip; t < limit; t += step) {
    await vi.advanceTimersByTimeAsync(step);
    await realWait(60);
    if ((await count()) > before) {
      await realWait(300);
      return;
    }
  }
  throw new Error(`no request within ${limit} ms`);
}
