// The first drawing of the shell waits for the first answers, never longer than its limit.
import { afterEach, describe, expect, it, vi } from "vitest";
import { waitForFirstAnswers } from "./boot";

const after = <T>(ms: number, value: T, fail = false) =>
  new Promise<T>((resolve, reject) => setTimeout(() => (fail ? reject(new Error("x")) : resolve(value)), ms));

describe("waitForFirstAnswers", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    { case: "every answer in time", answers: () => [after(50, 1), after(120, 2)], ends: 120 },
    { case: "a failed answer counts as come", answers: () => [after(30, 1, true), after(80, 2)], ends: 80 },
    { case: "an answer that never comes", answers: () => [after(10, 1), new Promise(() => {})], ends: 400 },
    { case: "an answer later than the limit", answers: () => [after(5_000, 1)], ends: 400 },
    { case: "nothing to wait for", answers: () => [], ends: 0 },
  ])("$case: ends at $ends ms", async ({ answers, ends }) => {
    vi.useFakeTimers();
    let done = false;
    const waiting = waitForFirstAnswers(answers(), 400).then(() => {
      done = true;
    });
    if (ends > 0) {
      await vi.advanceTimersByTimeAsync(ends - 1);
      expect(done).toBe(false);
    }
    await vi.advanceTimersByTimeAsync(1);
    await waiting;
    expect(done).toBe(true);
  });
});
