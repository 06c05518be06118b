#!/usr/bin/env bash
# Sets everything up, builds the station, starts the central service simulator
# on 127.0.0.1 and opens the station against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

npx tsx tools/central-simulator/main.ts --certs build/dev-certs &
SIM=$!
trap 'kill $SIM 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  if curl -s --cacert build/dev-certs/ca.pem https://127.0.0.1:$(cat build/port-base)/health >/dev/null 2>&1; then break; fi
  sleep 0.1
done

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the station under Xvfb (no window will be visible)." >&2
  exec xvfb-run -a -s "-screen 0 1400x900x24" build/dev/mirtandex
fi
build/dev/mirtandex
