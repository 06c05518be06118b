import { defineConfig } from "vitest/config";

// End-to-end tests drive the real window; they run one file at a time.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.test.ts"],
    environment: "node",
    globalSetup: ["tools/central-simulator/global-setup.ts"],
    fileParallelism: false,
    testTimeout: 120000,
    hookTimeout: 120000,
  },
});
