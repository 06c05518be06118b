// Test builds only: one object on the page, window.__MIRTANDEX_TEST__, through
// which the end-to-end tests' WebDriver scripts reach the web client's
// services. The build replaces __MX_TEST_BUILD__ with a constant, so in
// development and release builds this code and the object are left out.
export const TEST_HANDLE_NAME = "__MIRTANDEX_TEST__";

/** True only in a web client built for the test build. */
export function isTestBuild(): boolean {
  return typeof __MX_TEST_BUILD__ !== "undefined" && __MX_TEST_BUILD__ === true;
}

/** Adds entries to the page handle (test builds only; nothing otherwise). */
export function exposeForTests(entries: Record<string, unknown>): void {
  if (!isTestBuild() || typeof window === "undefined") return;
  const w = window as unknown as Record<string, Record<string, unknown> | undefined>;
  w[TEST_HANDLE_NAME] = Object.assign(w[TEST_HANDLE_NAME] ?? {}, entries);
}

/**
 * Adds an entry whose module loads on first use (test builds only): the first
 * read of the entry starts the load and gives undefined, later reads give the
 * module's value once it is there. The page then loads nothing for the tests
 * before a test asks for it (the tests wait for their entries).
 */
export function exposeLazilyForTests(name: string, load: () => Promise<unknown>): void {
  if (!isTestBuild() || typeof window === "undefined") return;
  const w = window as unknown as Record<string, Record<string, unknown> | undefined>;
  const handle = (w[TEST_HANDLE_NAME] ??= {});
  let value: unknown;
  let started = false;
  Object.defineProperty(handle, name, {
    configurable: true,
    enumerable: true,
    get() {
      if (!started) {
        started = true;
        void load().then(
          (loaded) => {
            value = loaded;
          },
          (failure: unknown) => {
            started = false;
            console.error(`Falha ao carregar a entrada de teste ${name}:`, failure);
          },
        );
      }
      return value;
    },
  });
}
