#!/usr/bin/env bash
# Builds the libraries the Windows build needs and Debian has no mingw build of, from Debian's
# own sources, with the mingw-w64 cross compilers, into a prefix:
#   curl (HTTP and HTTPS only, TLS through Schannel), bzip2, SQLite, libsodium (release
#   signatures), docopt.cpp, GoogleTest, plus the header-only cpp-httplib and nlohmann-json.
# zlib comes from libz-mingw-w64-dev. Sources come from the package archive only: `apt-get
# source` (deb-src entries added by scripts/install-deps.sh) and the source files that Debian's -dev
# packages ship (docopt.cpp, googletest, nlohmann-json).
#
# Usage: scripts/windows-deps.sh <prefix>
# The prefix is reused when its stamp (the source versions and this script's digest) matches.
set -euo pipefail
cd "$(dirname "$0")/.."

PREFIX=${1:?usage: windows-deps.sh <prefix>}
mkdir -p "$PREFIX"
PREFIX=$(cd "$PREFIX" && pwd)
SRC="$PREFIX.src"
HOST=x86_64-w64-mingw32
CC=$HOST-gcc-posix
CXX=$HOST-g++-posix
JOBS=${JOBS:-2}
TOOLCHAIN="$PWD/cmake/mingw-w64.cmake"

src_version() { dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true; }

# Source packages fetched with apt-get source, by name.
APT_SOURCES=(curl bzip2 sqlite3 cpp-httplib libsodium)


# The source lists are scripts/install-deps.sh --windows's to set up: this script may run beside
# another apt run and only reads them.
if [ -z "$(apt-cache showsrc curl 2>/dev/null | grep '^Package: curl')" ]; then
  echo "windows-deps: no deb-src entries in the package lists (run scripts/install-deps.sh --windows)" >&2
  exit 1
fi
declare -A VERSION
for p in "${APT_SOURCES[@]}"; do
  VERSION[$p]=$(apt-cache showsrc "$p" | awk '/^Version:/ {print $2; exit}')
done
stamp_text="$(for p in "${APT_SOURCES[@]}"; do echo "$p ${VERSION[$p]}"; done)
docopt $(src_version libdocopt-dev)
googletest $(src_version googletest)
nlohmann-json $(src_version nlohmann-json3-dev)
zlib $(src_version libz-mingw-w64-dev)
compiler $($CXX -dumpfullversion)
script $(sha256sum "$0" cmake/mingw-w64.cmake | sha256sum | cut -c1-16)"
if [ -f "$PREFIX/stamp" ] && [ "$(cat "$PREFIX/stamp")" = "$stamp_text" ]; then
  echo "windows-deps: $PREFIX is up to date"
  exit 0
fi

echo "windows-deps: building into $PREFIX"
rm -rf "$PREFIX" "$SRC"
mkdir -p "$PREFIX/include" "$PREFIX/lib" "$SRC"
started=$SECONDS

# Source trees, unpacked with Debian's patches applied.
(cd "$SRC" && for p in "${APT_SOURCES[@]}"; do apt-get source -q "$p=${VERSION[$p]}" >/dev/null 2>&1 ||
  { echo "windows-deps: apt-get source $p failed" >&2; exit 1; }; done)
srcdir() { find "$SRC" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1; }

# A CMake project, static, installed into the prefix.
cmake_install() {
  local name=$1 dir=$2
  shift 2
  cmake -S "$dir" -B "$SRC/build-$name" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DVESK_WINDOWS_DEPS="$PREFIX" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$SRC/$name.configure.log"
  cmake --build "$SRC/build-$name" -j"$JOBS" >"$SRC/$name.build.log"
  cmake --install "$SRC/build-$name" >/dev/null
}

# curl: HTTP and HTTPS only, Schannel for TLS, no tool, docs or tests.
cmake_install curl "$(srcdir curl)" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=ON -DCURL_BROTLI=OFF \
  -DCURL_ZSTD=OFF -DENABLE_UNICODE=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DZLIB_INCLUDE_DIR=/usr/$HOST/include -DZLIB_LIBRARY=/usr/$HOST/lib/libz.a
echo "windows-deps: curl done ($((SECONDS - started)) s)"

# bzip2: the library's sources only.
bz=$(srcdir bzip2)
mkdir -p "$SRC/build-bzip2"
for f in blocksort huffman crctable randtable compress decompress bzlib; do
  $CC -O2 -D_FILE_OFFSET_BITS=64 -c "$bz/$f.c" -o "$SRC/build-bzip2/$f.o"
done
$HOST-ar rcs "$PREFIX/lib/libbz2.a" "$SRC"/build-bzip2/*.o
cp "$bz/bzlib.h" "$PREFIX/include/"

# SQLite: the amalgamation is generated on the build machine (it needs tclsh), then compiled.
sq=$(srcdir sqlite3)
mkdir -p "$SRC/build-sqlite-host"
(cd "$SRC/build-sqlite-host" && "$sq/configure" --disable-tcl >/dev/null && make -j"$JOBS" sqlite3.c >/dev/null)
$CC -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DQS=0 \
  -c "$SRC/build-sqlite-host/sqlite3.c" -o "$SRC/build-sqlite-host/sqlite3.o"
$HOST-ar rcs "$PREFIX/lib/libsqlite3.a" "$SRC/build-sqlite-host/sqlite3.o"
cp "$SRC/build-sqlite-host/sqlite3.h" "$SRC/build-sqlite-host/sqlite3ext.h" "$PREFIX/include/"
echo "windows-deps: sqlite done ($((SECONDS - started)) s)"

# libsodium: static, with its own configure; only the library (Ed25519 verification of releases).
# Debian's source tree carries no generated configure script: generate it first.
so=$(srcdir libsodium)
[ -x "$so/configure" ] || (cd "$so" && autoreconf -fi >"$SRC/libsodium.autoreconf.log" 2>&1)
mkdir -p "$SRC/build-libsodium"
(cd "$SRC/build-libsodium" && "$so/configure" --host=$HOST CC=$CC --prefix="$PREFIX" --disable-shared \
  --enable-static --disable-ssp --disable-pie >"$SRC/libsodium.configure.log" &&
  make -j"$JOBS" -C src/libsodium >"$SRC/libsodium.build.log" &&
  make -C src/libsodium install >/dev/null)
echo "windows-deps: libsodium done ($((SECONDS - started)) s)"

# docopt.cpp: libdocopt-dev ships its source beside the headers.
mkdir -p "$PREFIX/include/docopt" "$SRC/build-docopt"
cp /usr/include/docopt/*.h "$PREFIX/include/docopt/"
$CXX -O2 -std=c++17 -I/usr/include/docopt -c /usr/include/docopt/docopt.cpp -o "$SRC/build-docopt/docopt.o"
$HOST-ar rcs "$PREFIX/lib/libdocopt.a" "$SRC/build-docopt/docopt.o"

# GoogleTest (with GoogleMock, which some tests use), from the googletest package's sources.
cmake_install googletest /usr/src/googletest -Dgtest_disable_pthreads=OFF -DINSTALL_GTEST=ON
echo "windows-deps: googletest done ($((SECONDS - started)) s)"

# Header-only: cpp-httplib's single header from its source (Debian's -dev package splits it
# into a shared library), nlohmann-json from its -dev package with its CMake package files.
cp "$(srcdir cpp-httplib)/httplib.h" "$PREFIX/include/"
cp -r /usr/include/nlohmann "$PREFIX/include/"
mkdir -p "$PREFIX/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"

rm -rf "$SRC"
echo "$stamp_text" >"$PREFIX/stamp"
echo "windows-deps: done in $((SECONDS - started)) s"
