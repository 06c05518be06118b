import { defineConfig } from "vitest/config";

export default defineConfig({
  define: {
    __APP_VERSION__: JSON.stringify(process.env.MX_APP_VERSION ?? "0.9.11"),
  },
  test: {
    include: ["webclient/**/*.test.{ts,tsx}", "tools/**/*.test.ts"],
    environment: "node",
    globalSetup: ["tools/central-simulator/global-setup.ts"],
    setupFiles: ["webclient/test/setup.ts"],
    testTimeout: 30000,
    hookTimeout: 60000,
  },
});
