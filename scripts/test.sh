#!/usr/bin/env bash
# The test command: installs what is missing, checks the layout of the C++ files, builds
# everything, starts the local Swift and the Keystone the tests use, and runs the whole ctest
# suite; then the fuzz targets (20 s each, scripts/fuzz.sh) beside a 3-minute soak run
# (bench/soak), the suite again under AddressSanitizer and UndefinedBehaviorSanitizer
# (scripts/asan.sh, built in the background while the plain suite runs), the Windows build
# and its tests under Wine (scripts/test-windows.sh), and the macOS cross-build, compiled and
# linked in the background from the end of the Linux build on (scripts/test-macos.sh).
# VESK_SKIP_SANITIZERS=1 leaves out the fuzzing and the sanitizer suite, VESK_SKIP_SOAK=1 the
# soak, VESK_SKIP_WINDOWS=1 the Windows part, VESK_SKIP_MACOS=1 the macOS part. Prints the
# minutes of each step at the end. Exits non-zero when a check or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source scripts/lib.sh

# Minutes of each step, printed at the end (also after a failure).
t0=$(date +%s)
step_start=$t0
steps=()
step() {
  local now
  now=$(date +%s)
  steps+=("$(awk -v n="$1" -v s=$((now - step_start)) 'BEGIN { printf "%-44s %5.1f", n, s / 60 }')")
  step_start=$now
}
report() {
  echo "test.sh: minutes per step:"
  for s in "${steps[@]}"; do echo "  $s"; done
  awk -v s=$(($(date +%s) - t0)) 'BEGIN { printf "  %-44s %5.1f\n", "total", s / 60 }'
}
# The background jobs (each in a process group of its own) go when the script ends, also when
# a step fails under set -e: none outlives the run.
background=()
stop_background() {
  local pgid
  for pgid in "${background[@]}"; do kill -- "-$pgid" 2>/dev/null || true; done
  if [ -n "${soak_pid:-}" ]; then kill "$soak_pid" 2>/dev/null || true; fi
}
trap 'stop_background; report' EXIT

macos=1
[ "${VESK_SKIP_MACOS:-0}" = 1 ] && macos=0
windows=1
[ "${VESK_SKIP_WINDOWS:-0}" = 1 ] && windows=0

# Every package first, in the foreground: the cross-builds' library scripts run in the
# background later and only read the package lists (a second apt run beside them would find the
# lists locked).
bash scripts/install-deps.sh
if [ "$windows" = 1 ]; then bash scripts/install-deps.sh --windows; fi
if [ "$macos" = 1 ]; then bash scripts/install-deps.sh --macos; fi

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
step "install, checks and build"

sanitizers=1
[ "${VESK_SKIP_SANITIZERS:-0}" = 1 ] && sanitizers=0
if [ "$sanitizers" = 1 ]; then
  # The sanitizer build (clang, its own folder) at low priority while the suite runs: the suite
  # spends most of its time waiting on the local services.
  mkdir -p build-asan
  setsid nice -n 10 bash scripts/asan.sh build >build-asan/build.log 2>&1 &
  asan_build=$!
  background+=("$asan_build")
  asan_build_started=$(date +%s)
fi

if [ "$macos" = 1 ]; then
  # The macOS cross-build at low priority while the Linux tests run; its result is waited for
  # at the end.
  export MAC_BUILD_DIR=${MAC_BUILD_DIR:-build-mac}
  mkdir -p "$MAC_BUILD_DIR"
  setsid nice -n 10 bash scripts/test-macos.sh >"$MAC_BUILD_DIR/test.log" 2>&1 &
  macos_build=$!
  background+=("$macos_build")
  macos_build_started=$(date +%s)
fi

wait_services test.sh
export VESK_REQUIRE_SWIFT=1 VESK_REQUIRE_KEYSTONE=1

if [ "$windows" = 1 ]; then
  # The Windows build's libraries (at low priority) while the Linux tests run: those spend most
  # of their time waiting on the local services.
  export WIN_BUILD_DIR=${WIN_BUILD_DIR:-build-win}
  mkdir -p "$WIN_BUILD_DIR"
  setsid nice -n 10 bash scripts/windows-deps.sh "$WIN_BUILD_DIR/deps" >"$WIN_BUILD_DIR/deps.log" 2>&1 &
  windows_deps=$!
  background+=("$windows_deps")
fi

if ! ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 --timeout 900; then
  # The logs of the local Swift and the Keystone help explain failures of tests that use them.
  bash scripts/swift-dev.sh logs || true
  exit 1
fi
step "test suite"

# The soak run beside the wait for the sanitizer build and the fuzzing (which loads the
# processor, not the local Swift).
soak=1
[ "${VESK_SKIP_SOAK:-0}" = 1 ] && soak=0
if [ "$soak" = 1 ]; then
  soak_log=$(mktemp)
  python3 bench/soak --minutes "${VESK_SOAK_MINUTES:-3}" --vesk "$BUILD_DIR/bin/vesk" >"$soak_log" 2>&1 &
  soak_pid=$!
fi

if [ "$sanitizers" = 1 ]; then
  if ! wait "$asan_build"; then
    tail -n 100 build-asan/build.log >&2
    echo "test.sh: the sanitizer build failed" >&2
    exit 1
  fi
  step "sanitizer build (waited for after the suite)"
  echo "test.sh: the sanitizer build took $(( ($(date +%s) - asan_build_started) / 60 )) minutes in the background"
  bash scripts/fuzz.sh "${VESK_FUZZ_SECONDS:-20}"
  step "fuzzing"
fi

# The soak's result before the sanitizer suite: both load the local Swift, and the suite's
# timing-sensitive tests should not run beside the churn.
if [ "$soak" = 1 ]; then
  soak_status=0
  wait "$soak_pid" || soak_status=$?
  soak_pid=
  cat "$soak_log"
  rm -f "$soak_log"
  if [ "$soak_status" != 0 ]; then
    echo "test.sh: the soak run lost or mismatched files, or the agent stopped" >&2
    exit 1
  fi
  step "soak (the part after the fuzzing)"
fi

if [ "$sanitizers" = 1 ]; then
  if ! bash scripts/asan.sh test; then
    bash scripts/swift-dev.sh logs || true
    exit 1
  fi
  step "sanitizer suite"
fi

if [ "$windows" = 1 ]; then
  if ! wait "$windows_deps"; then
    cat "$WIN_BUILD_DIR/deps.log" >&2
    echo "test.sh: the Windows libraries did not build" >&2
    exit 1
  fi
  step "Windows libraries (rest)"
  bash scripts/test-windows.sh
  step "Windows suite"
fi

if [ "$macos" = 1 ]; then
  if ! wait "$macos_build"; then
    tail -n 100 "$MAC_BUILD_DIR/test.log" >&2
    echo "test.sh: the macOS cross-build failed" >&2
    exit 1
  fi
  grep '^test-macos:' "$MAC_BUILD_DIR/test.log" || true
  step "macOS cross-build (waited for at the end)"
  echo "test.sh: the macOS cross-build took $(( ($(date +%s) - macos_build_started) / 60 )) minutes in the background"
fi
