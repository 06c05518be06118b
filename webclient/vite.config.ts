import { defineConfig, type Plugin } from "vite";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL(".", import.meta.url));

// The PDF renderer's WebAssembly decoders and their licences, copied into the
// build's "pdfjs-wasm/" folder and so embedded with every other file.
function pdfDecoders(): Plugin {
  const folder = fileURLToPath(new URL("../node_modules/pdfjs-dist/wasm", import.meta.url));
  return {
    name: "mirtandex-pdf-decoders",
    apply: "build",
    generateBundle() {
      for (const file of readdirSync(folder)) {
        this.emitFile({ type: "asset", fileName: `pdfjs-wasm/${file}`, source: readFileSync(join(folder, file)) });
      }
    },
  };
}

const appVersion = process.env.MX_APP_VERSION ?? "0.9.11";

// The page's start screen shows the version before any script runs.
function startScreenVersion(): Plugin {
  return {
    name: "mirtandex-start-screen-version",
    transformIndexHtml: (html) => html.replaceAll("%APP_VERSION%", appVersion),
  };
}

export default defineConfig({
  root,
  plugins: [react(), pdfDecoders(), startScreenVersion()],
  publicDir: fileURLToPath(new URL("./public", import.meta.url)),
  define: {
    __APP_VERSION__: JSON.stringify(appVersion),
    // Origin of the central service whose "/api" is the default server address.
    __MX_CENTRAL_ORIGIN__: JSON.stringify(process.env.MX_CENTRAL_ORIGIN ?? ""),
    // Test builds expose the page handle of webclient/testHandle.ts; no other build has it.
    __MX_TEST_BUILD__: JSON.stringify(process.env.MX_TEST_BUILD === "true"),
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
