#!/usr/bin/env bash
# Installs every Debian package that building, testing and the local Swift need (with
# --windows, also the Windows cross-build's).
# Idempotent: packages already present are left alone; the package lists are refreshed once.
set -euo pipefail

PKGS=(
  # build
  build-essential cmake pkg-config
  # libraries
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libdocopt-dev libcpp-httplib-dev
  zlib1g-dev libbz2-dev libsqlite3-dev
  # Ed25519 verification of signed releases (the same library in the Windows build)
  libsodium-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # content types for uploads
  media-types
  # the local object store used by the tests and the demo
  swift swift-proxy swift-account swift-container swift-object memcached
  # test tools: exposition parser, unit checker
  prometheus systemd
  # scripts/release.sh: bsdiff makes the patches (also the patcher tests' reference), the swift
  # client publishes
  bsdiff python3-swiftclient
  # a real Keystone served by uwsgi, and the Swift middleware that trusts it (not the keystone
  # package: it brings init scripts, dbconfig and apparmor)
  python3-keystone python3-keystonemiddleware python3-openstackclient uwsgi-core uwsgi-plugin-python3
  # misc tools used by scripts
  curl procps iproute2 xxd
  # compiler cache: the release test builds the agent twice
  ccache
  # the layout check of the test command (scripts/check-format.sh)
  clang-format
  # the Debian package: dependency computation, package checker, log rotation it ships for
  dpkg-dev lintian logrotate
)
# With --windows, also what the Windows build (scripts/test-windows.sh) needs: cross compilers,
# zlib for them, Wine to run the results; tclsh generates SQLite's single source file in
# scripts/windows-deps.sh.
if [ "${1:-}" = "--windows" ]; then
  PKGS+=(g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev wine64 tcl)
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -q
# Keep package services from starting on their own: the project starts what it needs itself.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
