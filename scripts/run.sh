#!/usr/bin/env bash
# Sets everything up, builds the station, starts the central service simulator
# on 127.0.0.1 and opens the station against it. The simulator runs in a
# process group of its own, stopped as a whole when the station exits or the
# script is interrupted, so none of its processes keeps the ports.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/node-env.sh

SIM=""
stop_simulator() {
  if [ -n "$SIM" ]; then
    kill -TERM -- "-$SIM" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 -- "-$SIM" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$SIM" 2>/dev/null || true
    SIM=""
  fi
}
trap stop_simulator EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

simulator_answers() {
  curl -s --cacert build/dev-certs/ca.pem "https://127.0.0.1:$(cat build/port-base)/health" >/dev/null 2>&1
}
# A simulator already running (for instance in its own terminal) is used as it
# is; otherwise one is started here and stopped at the end.
if ! simulator_answers; then
  # setsid: the simulator (npx, its shell and node) leads a group of its own.
  setsid npx tsx tools/central-simulator/main.ts --certs build/dev-certs &
  SIM=$!
  for _ in $(seq 1 100); do
    if simulator_answers; then break; fi
    sleep 0.1
  done
fi

status=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the station under Xvfb (no window will be visible)." >&2
  xvfb-run -a -s "-screen 0 1400x900x24" build/dev/mirtandex || status=$?
else
  build/dev/mirtandex || status=$?
fi
exit "$status"
