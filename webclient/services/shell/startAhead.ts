// An answer asked for at start-up, ahead of the screen that shows it. The
// first consumer of the same key takes it over (and, when it has come, shows
// it from its first render); taking forgets it, whatever the key, so that no
// later consumer is handed a stale answer.

export interface AheadAnswer<T> {
  answer: Promise<T>;
  /** set once the answer has come */
  outcome?: { value: T } | { failure: unknown };
}

export interface AheadSlot<K, T> {
  /** Asks now and keeps the answer for the first consumer of `key`; returns the answer. */
  start(key: K, ask: () => Promise<T>): Promise<T>;
  /** The answer kept for `key`, left in place. */
  peek(key: K): AheadAnswer<T> | null;
  /** The answer kept for `key`; the slot is emptied either way. */
  take(key: K): AheadAnswer<T> | null;
}

export function aheadSlot<K, T>(): AheadSlot<K, T> {
  let kept: (AheadAnswer<T> & { key: K }) | null = null;
  const peek = (key: K) => (kept !== null && kept.key === key ? kept : null);
  return {
    start(key, ask) {
      const entry: AheadAnswer<T> & { key: K } = { key, answer: ask() };
      entry.answer.then(
        (value) => {
          entry.outcome = { value };
        },
        (failure: unknown) => {
          entry.outcome = { failure };
        },
      );
      kept = entry;
      return entry.answer;
    },
    peek,
    take(key) {
      const entry = peek(key);
      kept = null;
      return entry;
    },
  };
}
