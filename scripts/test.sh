#!/usr/bin/env bash
# The test command: installs what is missing, builds everything, starts the local Swift and
# the Keystone the tests use, and runs the whole ctest suite. Exits non-zero when any test
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j"$(nproc)"

if [ -x scripts/swift-dev.sh ] || [ -f scripts/swift-dev.sh ]; then
  bash scripts/swift-dev.sh start
  export VESK_REQUIRE_SWIFT=1
fi
# The tests labelled keystone talk to a real Keystone and a Swift proxy that trusts it.
if [ -f scripts/keystone-dev.sh ]; then
  bash scripts/swift-dev.sh keystone start
  export VESK_REQUIRE_KEYSTONE=1
fi

if ! ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 --timeout 900; then
  # The local Swift's logs help explain failures of tests that talk to it.
  [ -f scripts/swift-dev.sh ] && bash scripts/swift-dev.sh logs || true
  exit 1
fi
