#!/usr/bin/env bash
# Releases for the agent's update command: stages the files an update endpoint serves, and
# publishes them to the Swift account behind that endpoint.
#
#   release.sh stage EXECUTABLE [--version V] [--platform KEY] [--dir DIR] [--fetch] [--max-patches N] [--key FILE]
#   release.sh publish [--platform KEY]... [--dir DIR]
#   release.sh public-key FILE
#
# The release folder DIR (default ./release) mirrors the container "vesk" of the endpoint's
# account; for version V and platform key KEY (linux-amd64, windows-amd64, ...):
#   vesk/KEY.json       {"Version": V, "Sha256": base64 of the SHA-256 of the executable}
#   vesk/KEY.json.sig   with --key: the Ed25519 signature of vesk/KEY.json's bytes, in base64
#   vesk/V/KEY.gz       the executable, gzip-compressed
#   vesk/P/V/KEY        a bsdiff patch from every earlier release P of KEY to V
#
# stage: V defaults to what `EXECUTABLE --version` prints, KEY to the platform the executable was
#   built for (read from its header). Earlier releases are the vesk/P/KEY.gz files in DIR; with
#   --fetch, those in the account that DIR lacks are downloaded first. --max-patches N makes
#   patches from the N newest earlier releases only. Every patch is checked with bspatch.
#   --key FILE signs the information document with the Ed25519 private key in FILE (PEM, as
#   `openssl genpkey -algorithm ed25519` writes it), which must lie outside the source tree;
#   builds configured with its public key (-DVESK_RELEASE_PUBLIC_KEY) install only signed releases.
# public-key: prints the value of -DVESK_RELEASE_PUBLIC_KEY for the private key in FILE.
# publish: for each platform KEY (default: every vesk/KEY.json staged in DIR), uploads the release
#   that vesk/KEY.json names with the `swift` client: makes the container public-read, uploads the
#   compressed executable and the patches to V, checks that they can be read without a token, and
#   only then the information document, so that no client is offered a version whose files are
#   not there yet.
#
# The swift client takes its credentials from the environment: ST_AUTH, ST_USER, ST_KEY (version
# 1 authentication) or the OS_* variables (versions 2 and 3). The account they open must be the
# one the agent's build names in VESK_UPDATE_ENDPOINT (https://HOST/v1/AUTH_vesk/).
set -euo pipefail

CONTAINER=vesk  # the agent's command name: the first piece of every update path
PY=python3
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

say() { echo "release: $*" >&2; }
die() {
  say "$*"
  exit 1
}

usage() {
  sed -n 's/^#   \(release.sh .*\)/usage: \1/p' "$0" >&2
  exit 2
}

# The platform key of an executable from its header: ELF, PE or Mach-O, and the processor.
platform_of() {
  $PY - "$1" <<'EOF'
import struct, sys
with open(sys.argv[1], "rb") as f:
    head = f.read(4096)
def cpu(table, code):
    return table.get(code, "unknown")
if head[:4] == b"\x7fELF":
    little = head[5] == 1
    machine = struct.unpack("<H" if little else ">H", head[18:20])[0]
    osname = "freebsd" if head[7] == 9 else "linux"
    print(osname + "-" + cpu({0x3E: "amd64", 0xB7: "arm64", 0x03: "386", 0x28: "arm"}, machine))
elif head[:2] == b"MZ":
    pe = struct.unpack("<I", head[0x3C:0x40])[0]
    if head[pe:pe + 4] != b"PE\0\0":
        sys.exit("not a PE executable")
    machine = struct.unpack("<H", head[pe + 4:pe + 6])[0]
    print("windows-" + cpu({0x8664: "amd64", 0xAA64: "arm64", 0x14C: "386"}, machine))
elif head[:4] in (b"\xcf\xfa\xed\xfe", b"\xce\xfa\xed\xfe"):
    machine = struct.unpack("<i", head[4:8])[0]
    print("darwin-" + cpu({0x01000007: "amd64", 0x0100000C: "arm64", 7: "386"}, machine))
else:
    sys.exit("unknown executable format")
EOF
}

# Version strings become path pieces of the update URLs; keep them to characters that name the
# same object whether escaped or not.
check_version() {
  [[ $1 =~ ^[A-Za-z0-9._~+-]+$ ]] || die "version \"$1\" may hold only letters, digits and . _ ~ + -"
  [ "$1" != dev ] || die "a \"dev\" build never updates itself: give the build a version (-DVESK_VERSION=...)"
}

check_platform() {
  [[ $1 =~ ^[a-z0-9]+-[a-z0-9]+$ ]] || die "platform key \"$1\" is not of the form os-processor"
}

sha256_base64() { sha256sum "$1" | cut -c1-64 | xxd -r -p | base64 -w0; }

# The release key: an Ed25519 private key in a file of the releaser's, never in the source tree.
check_key() {
  local key=$1 top real
  [ -f "$key" ] || die "no private key at $key"
  command -v openssl >/dev/null || die "openssl is missing"
  top=$(cd "$(dirname "$0")/.." && pwd -P)
  real=$(cd "$(dirname "$key")" && pwd -P)/$(basename "$key")
  case $real in "$top"/*) die "keep the release key outside the source tree ($key)" ;; esac
  openssl pkey -in "$key" -noout -text 2>/dev/null | grep -q '^ED25519 Private-Key' ||
    die "$key holds no Ed25519 private key (make one with: openssl genpkey -algorithm ed25519 -out FILE)"
}

# The raw 32-byte public key of a private key file, in base64.
public_key_base64() { openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | base64 -w0; }

# Signs DOCUMENT into DOCUMENT.sig (base64 of the raw signature) and checks the result.
sign_document() {  # KEY DOCUMENT
  local key=$1 doc=$2
  openssl pkeyutl -sign -rawin -inkey "$key" -in "$doc" -out "$TMP/sig.raw" || die "signing $doc failed"
  openssl pkey -in "$key" -pubout -out "$TMP/public.pem"
  openssl pkeyutl -verify -rawin -pubin -inkey "$TMP/public.pem" -in "$doc" -sigfile "$TMP/sig.raw" >/dev/null ||
    die "the signature of $doc does not verify"
  { base64 -w0 "$TMP/sig.raw"; echo; } >"$TMP/sig.b64"
  mv "$TMP/sig.b64" "$doc.sig"
}

# The version an information document names.
info_version() { $PY -c 'import json, sys; print(json.load(open(sys.argv[1]))["Version"])' "$1"; }

cmd_stage() {
  local exe="" version="" platform="" dir=release fetch=0 max_patches="" key=""
  while [ $# -gt 0 ]; do
    case $1 in
      --key) key=${2:?}; shift 2 ;;
      --version) version=${2:?}; shift 2 ;;
      --platform) platform=${2:?}; shift 2 ;;
      --dir) dir=${2:?}; shift 2 ;;
      --fetch) fetch=1; shift ;;
      --max-patches) max_patches=${2:?}; shift 2 ;;
      -*) usage ;;
      *) [ -z "$exe" ] || usage; exe=$1; shift ;;
    esac
  done
  [ -n "$exe" ] || usage
  [ -f "$exe" ] || die "no executable at $exe"
  [ -z "$max_patches" ] || [[ $max_patches =~ ^[0-9]+$ ]] || die "--max-patches takes a count"
  [ -z "$key" ] || check_key "$key"
  for tool in bsdiff bspatch gzip xxd $PY; do
    command -v "$tool" >/dev/null || die "$tool is missing (bash scripts/install-deps.sh installs it)"
  done

  [ -n "$platform" ] || platform=$(platform_of "$exe") || die "cannot tell the platform of $exe: give --platform"
  check_platform "$platform"
  local reported=""
  if reported=$("$exe" --version 2>/dev/null); then
    reported=${reported%$'\n'}
    [ -z "$version" ] || [ "$version" = "$reported" ] ||
      die "$exe reports version $reported, not $version"
    version=$reported
  fi
  [ -n "$version" ] || die "$exe does not run here: give --version"
  check_version "$version"

  local root=$dir/$CONTAINER
  local full=$root/$version/$platform.gz
  local tmp=$TMP
  mkdir -p "$root/$version"

  if [ -f "$full" ]; then
    gzip -dc "$full" | cmp -s - "$exe" ||
      die "$full holds another executable for version $version: a version is released once"
  else
    gzip -9 -n -c "$exe" >"$tmp/full.gz"
    mv "$tmp/full.gz" "$full"
    say "staged $full"
  fi

  if [ "$fetch" = 1 ]; then
    command -v swift >/dev/null || die "the swift client is missing (python3-swiftclient)"
    local listing obj
    if listing=$(swift list "$CONTAINER" 2>"$tmp/list.err"); then
      while IFS= read -r obj; do
        [[ $obj =~ ^[^/]+/${platform}\.gz$ ]] || continue
        if [ "$obj" = "$version/$platform.gz" ] || [ -f "$root/$obj" ]; then continue; fi
        mkdir -p "$root/${obj%/*}"
        swift download "$CONTAINER" "$obj" -o "$tmp/fetched.gz" >/dev/null
        gzip -t "$tmp/fetched.gz" || die "$obj in the account is not a gzip file"
        mv "$tmp/fetched.gz" "$root/$obj"
        say "fetched $obj"
      done <<<"$listing"
    elif ! grep -q "not found" "$tmp/list.err"; then
      cat "$tmp/list.err" >&2
      die "cannot list the container $CONTAINER"
    fi
  fi

  # Earlier releases of this platform, oldest first.
  local earlier=() f
  for f in "$root"/*/"$platform.gz"; do
    [ -f "$f" ] || continue
    f=${f%/"$platform.gz"}
    f=${f##*/}
    [ "$f" != "$version" ] && earlier+=("$f")
  done
  if [ ${#earlier[@]} -gt 0 ]; then
    mapfile -t earlier < <(printf '%s\n' "${earlier[@]}" | sort -V)
    if [ -n "$max_patches" ] && [ ${#earlier[@]} -gt "$max_patches" ]; then
      earlier=("${earlier[@]:${#earlier[@]}-max_patches}")
    fi
  fi

  local prev patch
  for prev in "${earlier[@]}"; do
    patch=$root/$prev/$version/$platform
    gzip -dc "$root/$prev/$platform.gz" >"$tmp/old"
    if [ -f "$patch" ] && bspatch "$tmp/old" "$tmp/new" "$patch" 2>/dev/null && cmp -s "$tmp/new" "$exe"; then
      continue
    fi
    mkdir -p "${patch%/*}"
    bsdiff "$tmp/old" "$exe" "$tmp/patch"
    bspatch "$tmp/old" "$tmp/new" "$tmp/patch"
    cmp -s "$tmp/new" "$exe" || die "the patch from $prev does not rebuild the executable"
    mv "$tmp/patch" "$patch"
    say "staged $patch ($(stat -c %s "$patch") bytes)"
  done

  printf '{"Version":"%s","Sha256":"%s"}\n' "$version" "$(sha256_base64 "$exe")" >"$tmp/info.json"
  mv "$tmp/info.json" "$root/$platform.json"
  if [ -n "$key" ]; then
    sign_document "$key" "$root/$platform.json"
    say "signed $root/$platform.json with the key $(public_key_base64 "$key")"
  else
    rm -f "$root/$platform.json.sig"  # an earlier signature names other bytes
  fi
  say "staged $root/$platform.json: version $version"
}

cmd_public_key() {
  [ $# -eq 1 ] || usage
  check_key "$1"
  public_key_base64 "$1"
  echo
}

cmd_publish() {
  local platforms=() dir=release
  while [ $# -gt 0 ]; do
    case $1 in
      --platform) platforms+=("${2:?}"); shift 2 ;;
      --dir) dir=${2:?}; shift 2 ;;
      *) usage ;;
    esac
  done
  command -v swift >/dev/null || die "the swift client is missing (python3-swiftclient)"
  local root=$dir/$CONTAINER f
  if [ ${#platforms[@]} -eq 0 ]; then
    for f in "$root"/*.json; do
      [ -f "$f" ] && platforms+=("$(basename "$f" .json)")
    done
    [ ${#platforms[@]} -gt 0 ] || die "nothing staged in $dir (run: release.sh stage EXECUTABLE)"
  fi

  local storage_url
  storage_url=$(swift auth | sed -n 's/^export OS_STORAGE_URL=//p')
  [ -n "$storage_url" ] || die "the swift client found no storage URL: check ST_AUTH, ST_USER, ST_KEY or OS_*"
  # Public read: the agent fetches without a token; listings let a later stage --fetch find releases.
  swift post --read-acl '.r:*,.rlistings' "$CONTAINER"

  local platform
  for platform in "${platforms[@]}"; do
    publish_one "$root" "$platform" "$storage_url"
  done
}

publish_one() {  # ROOT PLATFORM STORAGE_URL
  local root=$1 platform=$2 storage_url=$3 info version
  check_platform "$platform"
  info=$root/$platform.json
  [ -f "$info" ] || die "nothing staged for $platform in ${root%/*} (run: release.sh stage EXECUTABLE)"
  version=$(info_version "$info")
  check_version "$version"
  [ -f "$root/$version/$platform.gz" ] || die "$root/$version/$platform.gz is missing"

  local objects=("$version/$platform.gz") f
  for f in "$root"/*/"$version/$platform"; do
    [ -f "$f" ] && objects+=("${f#"$root"/}")
  done
  local obj type
  for obj in "${objects[@]}"; do
    case $obj in
      *.gz) type=application/gzip ;;
      *) type=application/octet-stream ;;
    esac
    swift upload "$CONTAINER" "$root/$obj" --object-name "$obj" -H "Content-Type: $type" >/dev/null
    say "uploaded $obj"
  done
  for obj in "${objects[@]}"; do
    curl -sfI -o /dev/null "$storage_url/$CONTAINER/$obj" || die "$obj cannot be read without a token"
  done
  # The signature right before the document it signs; an unsigned release removes an old one.
  if [ -f "$info.sig" ]; then
    swift upload "$CONTAINER" "$info.sig" --object-name "$platform.json.sig" \
      -H "Content-Type: text/plain" -H "Cache-Control: no-cache" >/dev/null
    say "uploaded $platform.json.sig"
  else
    swift delete "$CONTAINER" "$platform.json.sig" >/dev/null 2>&1 || true
  fi
  swift upload "$CONTAINER" "$info" --object-name "$platform.json" \
    -H "Content-Type: application/json" -H "Cache-Control: no-cache" >/dev/null
  say "published $version for $platform: $storage_url/$CONTAINER/$platform.json"
}

case "${1:-}" in
  stage) shift; cmd_stage "$@" ;;
  publish) shift; cmd_publish "$@" ;;
  public-key) shift; cmd_public_key "$@" ;;
  *) usage ;;
esac
