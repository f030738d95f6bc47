#!/usr/bin/env bash
# The system-conditional check of the test command: outside vesk/platform no source of the
# agent tests _WIN32; system differences live behind vesk/platform's interfaces. Lists every
# hit and exits non-zero; with --warn it only lists them.
set -euo pipefail
cd "$(dirname "$0")/.."

warn=0
[ "${1:-}" = "--warn" ] && warn=1

hits=$(grep -rn "_WIN32" vesk --include='*.cpp' --include='*.h' | grep -v '^vesk/platform/' || true)
if [ -z "$hits" ]; then
  echo "check-platform-conditionals: no _WIN32 outside vesk/platform"
  exit 0
fi
echo "$hits" >&2
if [ "$warn" = 1 ]; then
  echo "check-platform-conditionals: warning: _WIN32 outside vesk/platform (above)" >&2
  exit 0
fi
echo "check-platform-conditionals: _WIN32 outside vesk/platform (above); move it behind vesk/platform" >&2
exit 1
