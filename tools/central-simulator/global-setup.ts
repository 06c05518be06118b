// Test global set-up: makes the development certificates when missing and
// makes sure that one simulator answers on the fixed development ports for
// every test file (tests isolate themselves with scopes). The simulator runs
// as a process of its own that ends after some minutes without requests, so
// that test runs started side by side share it and none pulls it away from
// another; a simulator that already runs there (a developer's) is used as it is.

import { execFileSync, spawn } from "node:child_process";
import { join } from "node:path";
import { CERTS_DIR, REPO_ROOT, simulatorRunning } from "./control";

// longer than the slowest test file (the update test runs about five minutes without a request)
const IDLE_EXIT_SECONDS = 900;

export async function setup(): Promise<void> {
  execFileSync(join(REPO_ROOT, "tools", "dev-certs", "make-certs.sh"), [CERTS_DIR], { stdio: "inherit" });
  if (await simulatorRunning()) return;
  const child = spawn(
    process.execPath,
    [
      "--import",
      "tsx",
      join(REPO_ROOT, "tools", "central-simulator", "main.ts"),
      "--certs",
      CERTS_DIR,
      "--idle-exit",
      String(IDLE_EXIT_SECONDS),
    ],
    { cwd: REPO_ROOT, detached: true, stdio: "ignore" },
  );
  child.unref();
  for (let i = 0; i < 200; i++) {
    if (await simulatorRunning()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("o simulador da central não respondeu em 20 s");
}
