// Timing shared by every supervision poll: the back-off after failures and
// timers that run only while the page is visible.
import { retryPolicy, systemClock, type Clock } from "../central/retry";
import { PainelPauseError } from "./errors";

const MAX_TIMER_MS = 2_147_483_647;

/** Epoch ms of the next attempt after `failures` consecutive failures ending in `error`. */
export function nextPainelAttempt(error: unknown, failures: number, clock: Clock = systemClock): number {
  const pause = error instanceof PainelPauseError ? error.aguardarAte : 0;
  return Math.max(pause, retryPolicy(failures, clock));
}

function pageVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState !== "hidden";
}

/**
 * Runs `callback` once, after the epoch time that `deadline` gives, counting
 * only while the page is visible; the deadline is evaluated afresh whenever the
 * page becomes visible. Returns the function that cancels it.
 */
export function scheduleWhenVisible(deadline: () => number, callback: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let done = false;
  let due = 0;
  const clear = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  const arm = () => {
    clear();
    if (done || !pageVisible()) return;
    due = deadline();
    setTimer();
  };
  const setTimer = () => {
    timer = setTimeout(fire, Math.min(MAX_TIMER_MS, Math.max(0, due - Date.now())));
  };
  const stop = () => {
    done = true;
    clear();
    if (typeof document !== "undefined") document.removeEventListener("visibilitychange", onVisibility);
  };
  function fire() {
    timer = undefined;
    if (done || !pageVisible()) return;
    if (due > Date.now()) {
      setTimer();
      return;
    }
    stop();
    callback();
  }
  function onVisibility() {
    if (pageVisible()) arm();
    else clear();
  }
  if (typeof document !== "undefined") document.addEventListener("visibilitychange", onVisibility);
  arm();
  return stop;
}
