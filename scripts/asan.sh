#!/usr/bin/env bash
# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of its
# own built with clang and -DVESK_FUZZ=ON (the same folder holds the fuzz targets that
# scripts/fuzz.sh runs).
#   bash scripts/asan.sh build   configure and build ($ASAN_BUILD_DIR, default build-asan)
#   bash scripts/asan.sh test [ctest arguments, e.g. -L store]
#                                run the suite there (the local Swift and Keystone running)
# Undefined behaviour ends the test that meets it; leaks are reported at exit. What the run
# leaves out, and why: tests/sanitizers.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ASAN_BUILD_DIR:-build-asan}
. scripts/sanitizer-env.sh

case "${1:-}" in
  build)
    # -O1 and line tables only: what the sanitizers' reports need (file and line of every frame,
    # inlined ones too), at three quarters of the compile time of -O2 with full debug information.
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" -DVESK_FUZZ=ON -DVESK_BUILD_BENCH=OFF >/dev/null
    cmake --build "$BUILD" -j"${ASAN_JOBS:-$(nproc)}"
    ;;
  test)
    sanitizer_read asan
    export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export LSAN_OPTIONS=suppressions=$SANITIZER_SUPP_DIR/lsan.supp:print_suppressions=0
    status=0
    shift
    ctest --test-dir "$BUILD" --output-on-failure -j2 --timeout 900 -E "$SANITIZER_SKIP" "$@" || status=$?
    rm -rf "$SANITIZER_SUPP_DIR"
    exit $status
    ;;
  *)
    echo "usage: $0 build|test" >&2
    exit 2
    ;;
esac
