// Test global set-up: makes the development certificates when missing and
// starts one simulator on the fixed development ports for every test file
// (tests isolate themselves with scopes). A simulator that already runs there
// (a developer's) is used as it is.

import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startSimulator, type RunningSimulator } from './server';
import { CERTS_DIR, REPO_ROOT, simulatorRunning } from './control';

let running: RunningSimulator | undefined;

export async function setup(): Promise<void> {
  execFileSync(join(REPO_ROOT, 'tools', 'dev-certs', 'make-certs.sh'), [CERTS_DIR], { stdio: 'inherit' });
  if (await simulatorRunning()) return;
  running = await startSimulator({ certsDir: CERTS_DIR });
}

export async function teardown(): Promise<void> {
  await running?.close();
  running = undefined;
}
