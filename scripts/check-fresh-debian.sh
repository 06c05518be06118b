#!/usr/bin/env bash
# By-hand check (not run by CI) that the README's first command works on a
# fresh Debian 12 without Node: makes a minimal Debian 12 in a folder with
# debootstrap, clones the committed tree (HEAD) into it and, inside a chroot
# as root, runs `bash scripts/run.sh`. The check passes when the station built
# there (build/dev/mirtandex) is up against the simulator for 20 seconds; the
# station is then stopped, everything is unmounted and the folder is deleted.
#
#   sudo bash scripts/check-fresh-debian.sh [folder]   (default /var/tmp/mirtandex-fresh-debian)
#
# MX_JOBS (default 2) caps the compile jobs; MX_PORT_BASE (default 47443)
# places the simulator's four ports (the chroot shares this machine's network);
# MX_KEEP_ROOT=1 keeps the folder; MX_DEBIAN_MIRROR names another Debian mirror;
# MX_APT_CACHE=/var/cache/apt/archives lends this machine's downloaded packages
# (hard links; apt still checks each against the fresh system's own index).
# Certificate authorities this machine added in /usr/local/share/ca-certificates
# (a TLS-inspecting proxy's, say) are copied in, so that the fresh system's
# ca-certificates trusts them once set-up installs it, and Node is pointed at
# the system's list (NODE_EXTRA_CA_CERTS). Needs root, network access to
# the Debian mirror and the npm registry, and about 4 GB of disk.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)
ROOT=$(realpath -m "${1:-/var/tmp/mirtandex-fresh-debian}")
MIRROR=${MX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
JOBS=${MX_JOBS:-2}
PORT_BASE=${MX_PORT_BASE:-47443}

if [ "$(id -u)" -ne 0 ]; then
  echo "Run as root: debootstrap and chroot need it." >&2
  exit 1
fi
if [ -e "$ROOT" ]; then
  echo "$ROOT already exists; give another folder or remove it first." >&2
  exit 1
fi
if ! command -v debootstrap >/dev/null 2>&1; then
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap
fi

MOUNTS=(proc sys dev dev/pts dev/shm)
CACHE="$ROOT.debs"
teardown() {
  local status=$?
  local i
  for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
    if mountpoint -q "$ROOT/${MOUNTS[i]}"; then
      umount "$ROOT/${MOUNTS[i]}" || umount -l "$ROOT/${MOUNTS[i]}" || true
    fi
  done
  # Never delete through a mount that is still there: it would reach the host's /dev.
  if findmnt -rn -o TARGET | grep -q "^$ROOT/"; then
    echo "Still mounted under $ROOT: left in place." >&2
  elif [ "${MX_KEEP_ROOT:-}" != 1 ] && [ -d "$ROOT" ]; then
    rm -rf --one-file-system "$ROOT"
  fi
  rm -rf --one-file-system "$CACHE"
  exit "$status"
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

echo "== Debian 12 into $ROOT"
cache_option=()
if [ -n "${MX_APT_CACHE:-}" ]; then
  mkdir -p "$CACHE"
  cp -al "$MX_APT_CACHE"/*.deb "$CACHE"/ 2>/dev/null || cp -a "$MX_APT_CACHE"/*.deb "$CACHE"/
  cache_option=(--cache-dir="$CACHE")
fi
debootstrap --variant=minbase "${cache_option[@]}" bookworm "$ROOT" "$MIRROR"
if [ -n "${MX_APT_CACHE:-}" ]; then
  # debootstrap has linked in those it used already.
  cp -aln "$CACHE"/*.deb "$ROOT/var/cache/apt/archives/" 2>/dev/null ||
    cp -an "$CACHE"/*.deb "$ROOT/var/cache/apt/archives/"
fi
node_ca=()
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$ROOT/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$ROOT/usr/local/share/ca-certificates/"
  node_ca=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
fi
cat > "$ROOT/etc/apt/sources.list" <<EOF
deb $MIRROR bookworm main
deb $MIRROR bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
mount -t proc proc "$ROOT/proc"
mount -t sysfs sysfs "$ROOT/sys"
mount --bind /dev "$ROOT/dev"
mount --bind /dev/pts "$ROOT/dev/pts"
mount -t tmpfs -o mode=1777 tmpfs "$ROOT/dev/shm"

echo "== Clone of $(git rev-parse --short HEAD)"
git clone -q --no-hardlinks "$REPO" "$ROOT/opt/mirtandex"
git -C "$ROOT/opt/mirtandex" checkout -q --detach "$(git rev-parse HEAD)"

cat > "$ROOT/opt/check.sh" <<'EOF'
#!/bin/bash
set -u
cd /opt/mirtandex
if command -v node >/dev/null 2>&1; then
  echo "node is already installed: not a machine without Node." >&2
  exit 1
fi
# The README's first command, in a session of its own so that all it starts
# can be stopped together.
setsid bash scripts/run.sh > /opt/run.log 2>&1 &
RUN=$!
stop() {
  kill -TERM -- "-$RUN" 2>/dev/null
  for _ in $(seq 1 50); do
    kill -0 "$RUN" 2>/dev/null || break
    sleep 0.2
  done
  pkill -KILL -s "$RUN" 2>/dev/null
  wait "$RUN" 2>/dev/null
}
up=0
lonely=0
while kill -0 "$RUN" 2>/dev/null; do
  if ! pgrep -s "$RUN" -x mirtandex >/dev/null 2>&1; then
    up=0
  elif ! curl -s --cacert build/dev-certs/ca.pem "https://127.0.0.1:$(cat build/port-base)/health" >/dev/null 2>&1; then
    # The station without its simulator (a port taken by another program?).
    up=0
    lonely=$((lonely + 1))
    if [ "$lonely" -ge 120 ]; then
      echo "The station runs but the simulator does not answer on port $(cat build/port-base)." >&2
      stop
      tail -n 60 /opt/run.log >&2
      exit 1
    fi
  else
    up=$((up + 1))
    if [ "$up" -ge 20 ]; then
      echo "The station is up against the simulator ($(ls -l build/dev/mirtandex))."
      (source scripts/node-env.sh && echo "Node used: $(node --version) at $(command -v node)")
      stop
      echo "== Last lines of scripts/run.sh"
      tail -n 15 /opt/run.log
      exit 0
    fi
  fi
  sleep 1
done
wait "$RUN"
echo "scripts/run.sh ended ($?) before the station was up:" >&2
tail -n 60 /opt/run.log >&2
exit 1
EOF

echo "== scripts/run.sh inside the chroot (log: $ROOT/opt/run.log)"
chroot "$ROOT" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 MX_JOBS="$JOBS" MX_PORT_BASE="$PORT_BASE" "${node_ca[@]}" \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  nice bash /opt/check.sh
