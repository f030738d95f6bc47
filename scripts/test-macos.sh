#!/usr/bin/env bash
# The macOS build's check in the test command: cross-compiles and links the agent for x86_64
# and aarch64 macOS with zig (cmake/zig-macos.cmake; libraries from scripts/macos-deps.sh,
# reused when current), and the unit test executables for x86_64. Nothing here can run a macOS
# program: the check is that everything compiles and links, and that each result is a Mach-O
# executable of its architecture. Exits non-zero on any error.
#
# Environment: MAC_BUILD_DIR (default build-mac), MAC_ARCHES (default "x86_64 aarch64"),
# MAC_MAKE_FLAGS (passed to make, e.g. -k to see every error of a broken build),
# VESK_MACOS_DEPS_ROOT (where the library prefixes live, one per architecture; default
# ~/.cache/vesk: they hold nothing of this tree and serve every clone of it).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/install-deps.sh --macos

MAC_BUILD_DIR=${MAC_BUILD_DIR:-build-mac}
mkdir -p "$MAC_BUILD_DIR"
MAC_BUILD_DIR=$(cd "$MAC_BUILD_DIR" && pwd)
DEPS_ROOT=${VESK_MACOS_DEPS_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/vesk}
read -r -a arches <<<"${MAC_ARCHES:-x86_64 aarch64}"
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1

timer=$SECONDS
phase() { echo "test-macos: $1 ($((SECONDS - timer)) s)"; }

for arch in "${arches[@]}"; do
  # The unit tests are linked for x86_64 only: a second architecture would add their whole
  # build again and check nothing more of the code.
  tests=OFF
  deps_flags=()
  if [ "$arch" = x86_64 ]; then
    tests=ON
    deps_flags=(--tests)
  fi
  deps="$DEPS_ROOT/macos-deps-$arch"
  bash scripts/macos-deps.sh "$deps" "$arch" "${deps_flags[@]}"
  phase "$arch libraries ready"

  build="$MAC_BUILD_DIR/$arch"
  # Compiled without optimisation or debug information: the check is that everything compiles
  # and links, and the optimiser's passes are most of a cold build's time.
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/zig-macos.cmake" -DVESK_MACOS_ARCH="$arch" \
    -DVESK_MACOS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O0 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELEASE="-O0 -DNDEBUG" \
    -DVESK_BUILD_TESTS="$tests" >"$build.configure.log" || { cat "$build.configure.log" >&2; exit 1; }
  cmake --build "$build" -j"${JOBS:-2}" -- ${MAC_MAKE_FLAGS:-}
  phase "$arch built and linked"

  # Every executable built must be a Mach-O program of its architecture.
  want=x86_64
  [ "$arch" = aarch64 ] && want=arm64
  mapfile -t programs < <(find "$build/bin" "$build/tests" -maxdepth 1 -type f \( -name vesk -o -name '*_tests' \) 2>/dev/null)
  [ "${#programs[@]}" -gt 0 ] || { echo "test-macos: nothing was built for $arch" >&2; exit 1; }
  for p in "${programs[@]}"; do
    kind=$(file -b "$p")
    case "$kind" in
      "Mach-O 64-bit $want executable"*) ;;
      *) echo "test-macos: $p is not a $want Mach-O executable: $kind" >&2; exit 1 ;;
    esac
  done
  echo "test-macos: $arch: ${#programs[@]} Mach-O executables ($(cd "$build" && printf '%s ' bin/vesk $(ls tests/*_tests 2>/dev/null)))"
done
phase "done"
