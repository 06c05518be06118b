#!/usr/bin/env bash
# Sets everything up, builds the test build and runs every test: native unit
# tests (CTest), web client and harness tests (Vitest), the bounded fuzz run
# and the end-to-end tests of the real window under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/setup.sh --test
source scripts/node-env.sh

export MIRTANDEX_BIN="$ROOT/build/main/mirtandex"
export MIRTANDEX_HARNESS="$ROOT/build/main/mirtandex-harness"
JOBS=${MX_JOBS:-$(nproc)}
status=0
# The tests share one central service simulator, started on demand; stop it at the end.
trap 'pkill -f "central-simulator/main.ts --certs $ROOT/build/dev-certs" 2>/dev/null || true' EXIT

echo "== Native tests"
REPORTS="$ROOT/build/main/test-reports"
rm -rf "$REPORTS" && mkdir -p "$REPORTS"
(cd build/main && xvfb-run -a -s "-screen 0 1400x900x24" ctest --output-on-failure -j "$JOBS" --timeout 300 \
  --output-junit "$REPORTS/native.xml") || status=1

echo "== Type check of the web client, tools and tests"
npx tsc --noEmit -p tsconfig.json || status=1

echo "== Lint and format"
npx eslint . || status=1
bash scripts/format.sh --check || status=1

echo "== Web client and harness tests"
npx vitest run --reporter=default --reporter=json --outputFile.json="$REPORTS/web.json" || status=1

if [ -f fuzz/run-fuzz.sh ]; then
  echo "== Fuzzing the write-ahead-log reader (bounded)"
  bash fuzz/run-fuzz.sh || status=1
fi

echo "== Crash consistency of saving and sending (cycles killed at random moments)"
MX_CRASH_REPORT="$REPORTS/crash.json" npx vite-node tests/crash/run.ts || status=1

echo "== End-to-end tests in the real window"
xvfb-run -a -s "-screen 0 1400x900x24" npx vitest run --config vitest.e2e.config.ts \
  --reporter=default --reporter=json --outputFile.json="$REPORTS/e2e.json" || status=1

echo
node scripts/summarize-tests.mjs "$REPORTS/native.xml" "$REPORTS/web.json" "$REPORTS/crash.json" "$REPORTS/e2e.json"
exit $status
