# Sourced by scripts/asan.sh and scripts/tsan.sh: reads tests/sanitizers.txt into
#   SANITIZER_SKIP (ctest -E regex of the tests the run leaves out) and
#   SANITIZER_SUPP_DIR/<kind>.supp (the runtime suppressions of each kind).
# Usage: sanitizer_read <asan|tsan>
sanitizer_read() {
  local run=$1 list
  list="$(dirname "${BASH_SOURCE[0]}")/../tests/sanitizers.txt"
  SANITIZER_SUPP_DIR=$(mktemp -d)
  local skips=()
  while IFS= read -r line; do
    line=${line%%#*}
    line=$(echo "$line" | sed 's/[[:space:]]*$//')
    [ -z "$line" ] && continue
    case "$line" in
      skip:*) skips+=("$(echo "${line#skip:}" | sed 's/^[[:space:]]*//')") ;;
      skip-tsan:*) [ "$run" = tsan ] && skips+=("$(echo "${line#skip-tsan:}" | sed 's/^[[:space:]]*//')") ;;
      leak:*) echo "$line" >>"$SANITIZER_SUPP_DIR/lsan.supp" ;;
      *) echo "$line" >>"$SANITIZER_SUPP_DIR/tsan.supp" ;;
    esac
  done <"$list"
  touch "$SANITIZER_SUPP_DIR/lsan.supp" "$SANITIZER_SUPP_DIR/tsan.supp"
  SANITIZER_SKIP=$(IFS='|'; echo "${skips[*]}")
  if command -v llvm-symbolizer-14 >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-14)
  fi
}
