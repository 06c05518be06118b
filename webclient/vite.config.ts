import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL(".", import.meta.url));

export default defineConfig({
  root,
  plugins: [react()],
  publicDir: fileURLToPath(new URL("./public", import.meta.url)),
  define: {
    __APP_VERSION__: JSON.stringify(process.env.MX_APP_VERSION ?? "0.9.11"),
    // Origin of the central service whose "/api" is the default server address.
    __MX_CENTRAL_ORIGIN__: JSON.stringify(process.env.MX_CENTRAL_ORIGIN ?? ""),
  },
  css: {
    postcss: fileURLToPath(new URL("../postcss.config.cjs", import.meta.url)),
  },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: fileURLToPath(new URL("../dist", import.meta.url)),
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
});
