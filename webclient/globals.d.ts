declare const __APP_VERSION__: string;

/** Vite's address import: the emitted file's address. */
declare module "*?url" {
  const url: string;
  export default url;
}
