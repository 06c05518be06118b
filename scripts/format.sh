#!/usr/bin/env bash
# Formats the tree (web client, tools and tests with Prettier, native code with
# clang-format), or with --check only reports what is not formatted.
#
#   scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t native < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
if [ "${1:-}" = "--check" ]; then
  status=0
  npx prettier --check --log-level warn . || status=1
  if [ ${#native[@]} -gt 0 ]; then
    clang-format --dry-run --Werror "${native[@]}" || status=1
  fi
  exit $status
fi
npx prettier --write --log-level warn .
if [ ${#native[@]} -gt 0 ]; then
  clang-format -i "${native[@]}"
fi
