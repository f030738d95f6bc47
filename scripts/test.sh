#!/usr/bin/env bash
# The test command: installs what is missing, checks the layout of the C++ files, builds
# everything, starts the local Swift and the Keystone the tests use, and runs the whole ctest
# suite; then the Windows build and its tests under Wine (scripts/test-windows.sh), unless
# VESK_SKIP_WINDOWS=1. Exits non-zero when a check or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source scripts/lib.sh

bash scripts/install-deps.sh

# Checks that need no build come first: the layout, and no system conditionals outside
# vesk/platform (only reported for now).
bash scripts/check-format.sh
bash scripts/check-platform-conditionals.sh

# The local Swift, then the Keystone with its Swift proxy (tests labelled keystone), start
# while the build runs: both spend most of their time waiting.
start_services keystone

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j"$(nproc)"

wait_services test.sh
export VESK_REQUIRE_SWIFT=1 VESK_REQUIRE_KEYSTONE=1

windows=1
[ "${VESK_SKIP_WINDOWS:-0}" = 1 ] && windows=0
if [ "$windows" = 1 ]; then
  # The Windows build's packages, then its libraries (at low priority) while the Linux tests run:
  # those spend most of their time waiting on the local services.
  bash scripts/install-deps.sh --windows
  export WIN_BUILD_DIR=${WIN_BUILD_DIR:-build-win}
  mkdir -p "$WIN_BUILD_DIR"
  setsid nice -n 10 bash scripts/windows-deps.sh "$WIN_BUILD_DIR/deps" >"$WIN_BUILD_DIR/deps.log" 2>&1 &
  windows_deps=$!
fi

if ! ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 --timeout 900; then
  # The logs of the local Swift and the Keystone help explain failures of tests that use them.
  bash scripts/swift-dev.sh logs || true
  if [ "$windows" = 1 ]; then kill -- "-$windows_deps" 2>/dev/null || true; fi
  exit 1
fi

if [ "$windows" = 1 ]; then
  if ! wait "$windows_deps"; then
    cat "$WIN_BUILD_DIR/deps.log" >&2
    echo "test.sh: the Windows libraries did not build" >&2
    exit 1
  fi
  bash scripts/test-windows.sh
fi
