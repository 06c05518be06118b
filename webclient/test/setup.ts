// Test set-up of every web client test file: screens are awaited with a
// margin that holds on a small or busy machine (the default is one second),
// and a wait for the page ends only after the effects of what it waited for.
import { configure, getConfig } from "@testing-library/react";

// React runs a commit's effects (listeners, focus, reports to the parent) in a
// task of its scheduler, a Node immediate here, taken at load before any test
// installs fake timers. The library's own drain after a wait is a 0 ms timer,
// which on a busy machine can fire first: the test then goes on with the page
// drawn but its effects not yet run. Two immediates queued behind the
// scheduler's let it finish, even when it yields once.
const realSetImmediate = globalThis.setImmediate;
const libraryWrapper = getConfig().asyncWrapper;

configure({
  asyncUtilTimeout: 10_000,
  asyncWrapper: (callback) =>
    libraryWrapper(async () => {
      const result = await callback();
      for (let turn = 0; turn < 2; turn++) await new Promise<void>((resolve) => realSetImmediate(resolve));
      return result;
    }),
});
