#!/usr/bin/env bash
# Runs every fuzz target of fuzz/ for a while, two at a time, from its seeds in
# fuzz/corpus/<target>/ (inputs found on the way are kept in a scratch folder, not in the tree).
#   bash scripts/fuzz.sh [seconds per target, default 20] [build folder, default build-asan]
# The targets are built by `bash scripts/asan.sh build`. A longer run, one hour per target:
#   bash scripts/fuzz.sh 3600
# A failing input is kept as <scratch>/<target>/crash-... ; run the target on it to see the
# failure again (`build-asan/fuzz/fuzz_ini <file>`), and add it as a table case of the unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-20}
BUILD=${2:-build-asan}
SCRATCH=${VESK_FUZZ_SCRATCH:-$(mktemp -d /tmp/vesk-fuzz.XXXXXX)}
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if command -v llvm-symbolizer-14 >/dev/null; then export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-14); fi

targets=()
for t in "$BUILD"/fuzz/fuzz_*; do [ -x "$t" ] && targets+=("$t"); done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz.sh: no fuzz targets in $BUILD/fuzz (bash scripts/asan.sh build)" >&2
  exit 1
fi

run_one() {
  local target=$1 name
  name=$(basename "$target")
  mkdir -p "$SCRATCH/$name/corpus"
  local dict=()
  case "$name" in
    fuzz_listing | fuzz_info | fuzz_manifest | fuzz_identity | fuzz_update_info) dict=(-dict=fuzz/json.dict) ;;
  esac
  if "$target" "${dict[@]}" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -artifact_prefix="$SCRATCH/$name/" -print_final_stats=1 "$SCRATCH/$name/corpus" "fuzz/corpus/$name" \
    >"$SCRATCH/$name/log" 2>&1; then
    echo "fuzz.sh: $name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$SCRATCH/$name/log" | grep -o '[0-9]*$') runs, no failure"
  else
    tail -n 60 "$SCRATCH/$name/log" >&2
    echo "fuzz.sh: $name FAILED; input: $(ls "$SCRATCH/$name"/crash-* "$SCRATCH/$name"/timeout-* "$SCRATCH/$name"/oom-* 2>/dev/null | head -1)" >&2
    return 1
  fi
}

failed=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge 2 ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
if [ "$failed" = 0 ] && [ -z "${VESK_FUZZ_SCRATCH:-}" ]; then rm -rf "$SCRATCH"; fi
exit $failed
