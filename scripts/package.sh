#!/usr/bin/env bash
# Builds the Debian package vesk_<version>_<arch>.deb and checks it with lintian.
#
#   bash scripts/package.sh                   # hardened release build in build-deb/, package in dist/
#   bash scripts/package.sh --build-dir DIR   # package an already built tree (the test suite does)
#   bash scripts/package.sh --output DIR      # where the package goes (default: dist/)
#
# Extra CMake options for the release build go in VESK_CMAKE_ARGS (for example
# VESK_CMAKE_ARGS="-DVESK_VERSION=1.2.0"). Ends non-zero when lintian reports an error; its
# warnings are printed. Prints the package's path on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build_dir=
output=dist
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--output DIR]" >&2; exit 2 ;;
  esac
done
mkdir -p "$output"
output=$(cd "$output" && pwd)

if [ -z "$build_dir" ]; then
  build_dir=build-deb
  # Debian's hardening flags, all of them (fortified functions, stack protector, full RELRO with
  # immediate binding, PIE).
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  else
    launcher=()
  fi
  # shellcheck disable=SC2086
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF \
    "${launcher[@]}" ${VESK_CMAKE_ARGS:-}
  cmake --build "$build_dir" -j"${VESK_JOBS:-2}"
fi
build_dir=$(cd "$build_dir" && pwd)

# A fresh staging area each time, so no file of an earlier run slips into the package.
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
(cd "$build_dir" && cpack -G DEB -B "$staging" >"$staging/cpack.log" 2>&1) || { cat "$staging/cpack.log" >&2; exit 1; }
deb=$(ls "$staging"/vesk_*.deb)
cp "$deb" "$output/"
deb=$output/$(basename "$deb")

# Run as root, lintian adds a remark about that; it is not about the package.
status=0
lintian --fail-on error --display-info "$deb" 2>&1 | grep -v '^running with root privileges' || status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  echo "package.sh: lintian reports errors in $deb" >&2
  exit 1
fi
echo "$deb"
