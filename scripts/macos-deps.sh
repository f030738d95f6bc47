#!/usr/bin/env bash
# Builds the libraries the macOS build needs, from Debian's own sources, with zig
# (scripts/install-deps.sh --macos), static, into a prefix for one architecture:
#   curl (HTTP and HTTPS only; TLS through mbedTLS, since zig carries no Security framework),
#   mbedTLS, zlib, bzip2, SQLite, libsodium (release signatures), docopt.cpp, GoogleTest (with
#   --tests), plus the header-only cpp-httplib and nlohmann-json.
# Sources come from the package archive only: `apt-get source` (deb-src entries added by
# scripts/install-deps.sh) and the source files that Debian's -dev packages ship (docopt.cpp, googletest,
# nlohmann-json).
#
# Usage: scripts/macos-deps.sh <prefix> <x86_64|aarch64> [--tests]
# The prefix is reused when its stamp (architecture, source versions, zig and this script's
# digest) matches.
set -euo pipefail
cd "$(dirname "$0")/.."

PREFIX=${1:?usage: macos-deps.sh <prefix> <x86_64|aarch64> [--tests]}
ARCH=${2:?usage: macos-deps.sh <prefix> <x86_64|aarch64> [--tests]}
TESTS=0
[ "${3:-}" = "--tests" ] && TESTS=1
case "$ARCH" in
  x86_64) HOST=x86_64-apple-darwin ;;
  aarch64) HOST=aarch64-apple-darwin ;;
  *) echo "macos-deps: unknown architecture $ARCH (x86_64 or aarch64)" >&2; exit 2 ;;
esac
mkdir -p "$PREFIX"
PREFIX=$(cd "$PREFIX" && pwd)
SRC="$PREFIX.src"
JOBS=${JOBS:-2}
TOOLCHAIN="$PWD/cmake/zig-macos.cmake"
ZIG=${VESK_ZIG:-/opt/vesk-zig-0.11.0/zig}
TARGET="$ARCH-macos"
CFLAGS="--target=$TARGET -mmacosx-version-min=11.0 -O2"
CC="$PWD/cmake/zig/cc"
CXX="$PWD/cmake/zig/c++"
AR="$PWD/cmake/zig/ar"
RANLIB="$PWD/cmake/zig/ranlib"
[ -x "$ZIG" ] || { echo "macos-deps: no zig at $ZIG (scripts/install-deps.sh --macos)" >&2; exit 1; }

# Source packages fetched with apt-get source, by name.
APT_SOURCES=(curl mbedtls zlib bzip2 sqlite3 cpp-httplib libsodium)

src_version() { dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true; }
# The versions of a source package the archive lists, the preferred first.
source_versions() { apt-cache showsrc "$1" | awk '/^Version:/ {print $2}'; }
# Fetches a source package: the preferred version, else the next the archive still serves.
fetch_source() {
  local v
  for v in $(source_versions "$1"); do
    apt-get source -q "$1=$v" >/dev/null 2>&1 && return 0
  done
  echo "macos-deps: apt-get source $1 failed" >&2
  return 1
}

# The source lists are scripts/install-deps.sh --macos's to set up: this script may run beside
# another apt run and only reads them.
if [ -z "$(apt-cache showsrc curl 2>/dev/null | grep '^Package: curl')" ]; then
  echo "macos-deps: no deb-src entries in the package lists (run scripts/install-deps.sh --macos)" >&2
  exit 1
fi
declare -A VERSION
for p in "${APT_SOURCES[@]}"; do VERSION[$p]=$(source_versions "$p" | head -1); done
stamp_text="arch $ARCH tests $TESTS
$(for p in "${APT_SOURCES[@]}"; do echo "$p ${VERSION[$p]}"; done)
docopt $(src_version libdocopt-dev)
googletest $(src_version googletest)
nlohmann-json $(src_version nlohmann-json3-dev)
zig $("$ZIG" version)
script $(cat "$0" cmake/zig-macos.cmake cmake/zig/* | sha256sum | cut -c1-16)"
if [ -f "$PREFIX/stamp" ] && [ "$(cat "$PREFIX/stamp")" = "$stamp_text" ]; then
  echo "macos-deps: $PREFIX is up to date"
  exit 0
fi

echo "macos-deps: building $ARCH into $PREFIX"
rm -rf "$PREFIX" "$SRC"
mkdir -p "$PREFIX/include" "$PREFIX/lib" "$SRC"
started=$SECONDS

# Source trees, unpacked with Debian's patches applied.
(cd "$SRC" && for p in "${APT_SOURCES[@]}"; do fetch_source "$p"; done)
srcdir() { find "$SRC" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1; }

# A CMake project, static, installed into the prefix.
cmake_install() {
  local name=$1 dir=$2
  shift 2
  cmake -S "$dir" -B "$SRC/build-$name" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DVESK_MACOS_ARCH="$ARCH" -DVESK_MACOS_DEPS="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF "$@" >"$SRC/$name.configure.log"
  cmake --build "$SRC/build-$name" -j"$JOBS" >"$SRC/$name.build.log"
  cmake --install "$SRC/build-$name" >/dev/null
}
# C sources of a library compiled straight into one static archive.
c_archive() {
  local lib=$1 dir=$2
  shift 2
  mkdir -p "$SRC/build-$lib"
  local objs=()
  for f in "$@"; do
    "$CC" $CFLAGS -w ${EXTRA_CFLAGS:-} -c "$dir/$f.c" -o "$SRC/build-$lib/$f.o"
    objs+=("$SRC/build-$lib/$f.o")
  done
  "$AR" rcs "$PREFIX/lib/lib$lib.a" "${objs[@]}"
}

# zlib and bzip2: the libraries' sources only.
z=$(srcdir zlib)
EXTRA_CFLAGS="-DHAVE_UNISTD_H -DHAVE_STDARG_H" c_archive z "$z" adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
  inftrees trees uncompr zutil
cp "$z/zlib.h" "$z/zconf.h" "$PREFIX/include/"
bz=$(srcdir bzip2)
c_archive bz2 "$bz" blocksort huffman crctable randtable compress decompress bzlib
cp "$bz/bzlib.h" "$PREFIX/include/"
echo "macos-deps: zlib, bzip2 done ($((SECONDS - started)) s)"

# mbedTLS: the three libraries only.
cmake_install mbedtls "$(srcdir mbedtls)" -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF \
  -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DMBEDTLS_FATAL_WARNINGS=OFF
echo "macos-deps: mbedtls done ($((SECONDS - started)) s)"

# curl: HTTP and HTTPS only, mbedTLS for TLS with macOS's own CA bundle, no tool, docs or tests.
# The SystemConfiguration framework is not available: curl's one call into it (made so that the
# resolver turns IPv4 literals into NAT64 addresses on IPv6-only networks) is left out.
cu=$(srcdir curl)
sed -i 's/^\(#  *define CURL_OSX_CALL_COPYPROXIES 1\)$/\/* no SystemConfiguration framework *\//' "$cu/lib/curl_setup.h"
sed -i 's/if(CMAKE_SYSTEM_NAME STREQUAL "Darwin" AND NOT ENABLE_ARES)/if(FALSE)/' "$cu/CMakeLists.txt"
cmake_install curl "$cu" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
  -DCURL_USE_MBEDTLS=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_SECTRANSP=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=ON \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DCURL_CA_BUNDLE=/etc/ssl/cert.pem -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
  -DZLIB_INCLUDE_DIR="$PREFIX/include" -DZLIB_LIBRARY="$PREFIX/lib/libz.a"
echo "macos-deps: curl done ($((SECONDS - started)) s)"

# SQLite: the amalgamation is generated on the build machine (it needs tclsh), then compiled.
sq=$(srcdir sqlite3)
mkdir -p "$SRC/build-sqlite-host"
(cd "$SRC/build-sqlite-host" && "$sq/configure" --disable-tcl >/dev/null && make -j"$JOBS" sqlite3.c >/dev/null)
"$CC" $CFLAGS -w -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DQS=0 \
  -c "$SRC/build-sqlite-host/sqlite3.c" -o "$SRC/build-sqlite-host/sqlite3.o"
"$AR" rcs "$PREFIX/lib/libsqlite3.a" "$SRC/build-sqlite-host/sqlite3.o"
cp "$SRC/build-sqlite-host/sqlite3.h" "$SRC/build-sqlite-host/sqlite3ext.h" "$PREFIX/include/"
echo "macos-deps: sqlite done ($((SECONDS - started)) s)"

# libsodium: static, with its own configure; only the library (Ed25519 verification of releases).
# Debian's source tree carries no generated configure script: generate it first.
so=$(srcdir libsodium)
[ -x "$so/configure" ] || (cd "$so" && autoreconf -fi >"$SRC/libsodium.autoreconf.log" 2>&1)
mkdir -p "$SRC/build-libsodium"
(cd "$SRC/build-libsodium" && "$so/configure" --host=$HOST CC="$CC" CFLAGS="$CFLAGS" AR="$AR" \
  RANLIB="$RANLIB" --prefix="$PREFIX" --disable-shared --enable-static \
  --disable-ssp --disable-pie >"$SRC/libsodium.configure.log" &&
  make -j"$JOBS" -C src/libsodium >"$SRC/libsodium.build.log" &&
  make -C src/libsodium install >/dev/null)
echo "macos-deps: libsodium done ($((SECONDS - started)) s)"

# docopt.cpp: libdocopt-dev ships its source beside the headers.
mkdir -p "$PREFIX/include/docopt" "$SRC/build-docopt"
cp /usr/include/docopt/*.h "$PREFIX/include/docopt/"
"$CXX" $CFLAGS -std=c++17 -I/usr/include/docopt -c /usr/include/docopt/docopt.cpp -o "$SRC/build-docopt/docopt.o"
"$AR" rcs "$PREFIX/lib/libdocopt.a" "$SRC/build-docopt/docopt.o"

# GoogleTest (with GoogleMock, which some tests use), from the googletest package's sources.
if [ "$TESTS" = 1 ]; then
  cmake_install googletest /usr/src/googletest -Dgtest_disable_pthreads=OFF -DINSTALL_GTEST=ON
  echo "macos-deps: googletest done ($((SECONDS - started)) s)"
fi

# Header-only: cpp-httplib's single header from its source (Debian's -dev package splits it
# into a shared library), nlohmann-json from its -dev package with its CMake package files.
cp "$(srcdir cpp-httplib)/httplib.h" "$PREFIX/include/"
cp -r /usr/include/nlohmann "$PREFIX/include/"
mkdir -p "$PREFIX/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"

rm -rf "$SRC"
echo "$stamp_text" >"$PREFIX/stamp"
echo "macos-deps: done in $((SECONDS - started)) s"
