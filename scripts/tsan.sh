#!/usr/bin/env bash
# The test suite under ThreadSanitizer: builds it in its own folder ($TSAN_BUILD_DIR, default
# build-tsan, -DVESK_TSAN=ON) and runs it (the local Swift and Keystone running; start them with
# `bash scripts/swift-dev.sh keystone start`). Races inside cpp-httplib's test fixtures are
# suppressed, and the tests that cannot run under it are left out: both listed with their
# reasons in tests/sanitizers.txt. Extra arguments go to ctest (e.g. -L folder).
#   bash scripts/tsan.sh [ctest arguments]
# Not part of the test command: it takes a full build of its own and runs the suite about five
# times slower.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TSAN_BUILD_DIR:-build-tsan}
. scripts/sanitizer-env.sh

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVESK_TSAN=ON -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"${TSAN_JOBS:-2}"

sanitizer_read tsan
# history_size: longer memory of earlier accesses, so both sides of a report have a stack.
export TSAN_OPTIONS="suppressions=$SANITIZER_SUPP_DIR/tsan.supp:history_size=4:second_deadlock_stack=1:halt_on_error=0"
export VESK_REQUIRE_SWIFT=1 VESK_REQUIRE_KEYSTONE=1
status=0
# The runtime needs the address layout of a process without randomisation on kernels that
# randomise more address bits than it knows.
setarch "$(uname -m)" -R ctest --test-dir "$BUILD" --output-on-failure -j2 --timeout 1800 -E "$SANITIZER_SKIP" "$@" ||
  status=$?
rm -rf "$SANITIZER_SUPP_DIR"
exit $status
