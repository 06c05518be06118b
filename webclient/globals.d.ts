declare const __APP_VERSION__: string;
/** true only in the web client of a test build (see testHandle.ts) */
declare const __MX_TEST_BUILD__: boolean | undefined;

/** Vite's address import: the emitted file's address. */
declare module "*?url" {
  const url: string;
  export default url;
}
