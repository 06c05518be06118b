#!/usr/bin/env bash
# Builds the log reader's fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time.
# Usage: fuzz/run-fuzz.sh [seconds]   (default 60; FUZZ_OUT sets the work folder)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
out="${FUZZ_OUT:-$root/build/fuzz}"
mkdir -p "$out/corpus"

clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" $(pkg-config --cflags sqlite3) \
  "$root/fuzz/rescue_wal_fuzz.cpp" "$root/src/rescue_wal.cpp" \
  $(pkg-config --libs sqlite3) -o "$out/rescue_wal_fuzz"

# Seeds: a header-only log and a log with one commit frame, both repaired by
# the target itself (flag bit 0), page size 512, one database page.
if [ -z "$(ls -A "$out/corpus")" ]; then
  printf '\x01\x00%032d' 0 > "$out/corpus/header-only"
  { printf '\x01\x00'; head -c 32 /dev/zero; printf '\x00\x00\x00\x01\x00\x00\x00\x01'; head -c 528 /dev/zero; } \
    > "$out/corpus/one-commit"
fi

"$out/rescue_wal_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=300000 \
  -artifact_prefix="$out/" "$out/corpus"
