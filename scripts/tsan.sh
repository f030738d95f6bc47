#!/usr/bin/env bash
# The test suite under ThreadSanitizer: builds it with clang in its own folder ($TSAN_BUILD_DIR,
# default build-tsan, -DVESK_TSAN=ON) and runs it against the local Swift and Keystone, which it
# starts (or finds running) while the build goes on, as scripts/test.sh does. What the run leaves
# out, and the one runtime suppression (cpp-httplib's own accesses), are listed with their reasons
# in tests/sanitizers.txt. Extra arguments go to ctest (e.g. -L folder).
#   bash scripts/tsan.sh [ctest arguments]
# Not part of the test command: it takes a full build of its own (about 35 minutes cold on two
# shared cores, a few minutes with ccache warm) and a suite run of about 6 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source scripts/lib.sh
BUILD=${TSAN_BUILD_DIR:-build-tsan}
. scripts/sanitizer-env.sh

bash scripts/install-deps.sh
start_services keystone
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVESK_TSAN=ON -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"${TSAN_JOBS:-2}"
wait_services tsan.sh

sanitizer_read tsan
# history_size: longer memory of earlier accesses, so both sides of a report have a stack.
export TSAN_OPTIONS="suppressions=$SANITIZER_SUPP_DIR/tsan.supp:history_size=4:second_deadlock_stack=1:halt_on_error=0"
export VESK_REQUIRE_SWIFT=1 VESK_REQUIRE_KEYSTONE=1
status=0
# The runtime needs the address layout of a process without randomisation on kernels that
# randomise more address bits than it knows (vm.mmap_rnd_bits 28 here).
setarch "$(uname -m)" -R ctest --test-dir "$BUILD" --output-on-failure -j2 --timeout 1800 -E "$SANITIZER_SKIP" "$@" ||
  status=$?
rm -rf "$SANITIZER_SUPP_DIR"
exit $status
