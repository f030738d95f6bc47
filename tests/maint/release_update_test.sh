#!/usr/bin/env bash
# A signed release published with scripts/release.sh to the local Swift, then fetched by the
# update command of an earlier build that trusts the release key: through the patch, through the
# full executable when the patch is bad, and not at all when both are bad, or when the information
# document was changed, its signature is missing or another key made it.
#
#   release_update_test.sh SOURCE_DIR WORK_DIR
#
# Builds the agent (target vesk only) twice, as versions 1.0.0 and 1.1.0, into WORK_DIR/v1 and
# WORK_DIR/v2 with the update endpoint http://127.0.0.1:8080/v1/AUTH_vesk/ and the public half of
# a release key made for the run (kept outside the source tree); the builds stay for
# the next run, and ccache serves the second from the first. Publishes into the container "vesk"
# of the release account AUTH_vesk (user vesk:releaser of scripts/swift-dev.sh), which only this
# test writes: runs on one machine take turns under a lock. Exit status 77 (skipped) when the
# local Swift is not running, unless VESK_REQUIRE_SWIFT=1.
set -euo pipefail
shopt -s dotglob nullglob

SRC=$(cd "${1:?source dir}" && pwd)
mkdir -p "${2:?work dir}"
WORK=$(cd "$2" && pwd)
ENDPOINT=http://127.0.0.1:8080/v1/AUTH_vesk/
PUBLIC=${ENDPOINT}vesk
OLD=1.0.0
NEW=1.1.0
PLATFORM=linux-amd64
export ST_AUTH=http://127.0.0.1:8080/auth/v1.0 ST_USER=vesk:releaser ST_KEY=testing
RELEASE=("bash" "$SRC/scripts/release.sh")

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
fatal() {
  echo "FAIL: $*" >&2
  exit 1
}

if ! swift auth >/dev/null 2>&1; then
  msg="the local Swift with the release account vesk:releaser is not running (bash scripts/swift-dev.sh start)"
  [ "${VESK_REQUIRE_SWIFT:-}" = 1 ] && fatal "$msg"
  echo "SKIP: $msg"
  exit 77
fi
[ "$(uname -s)-$(uname -m)" = Linux-x86_64 ] || { echo "SKIP: the platform key here is not $PLATFORM"; exit 77; }

# --- two builds ------------------------------------------------------------------------------

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Both build folders sit at the same depth below one base, so their compile lines agree.
  export CCACHE_NOHASHDIR=1
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(python3 -c 'import os, sys; print(os.path.commonpath(sys.argv[1:]))' "$SRC" "$WORK")}
fi

# The release key of this run, outside the source tree (release.sh refuses one inside it).
KEYS=$(mktemp -d)
trap 'rm -rf "$KEYS"' EXIT
openssl genpkey -algorithm ed25519 -out "$KEYS/release.pem" 2>/dev/null || fatal "cannot make a release key"
openssl genpkey -algorithm ed25519 -out "$KEYS/stranger.pem" 2>/dev/null || fatal "cannot make a second key"
PUBLIC_KEY=$("${RELEASE[@]}" public-key "$KEYS/release.pem")

build() {  # FOLDER VERSION
  local dir=$WORK/$1 start=$SECONDS
  if ! { cmake -S "$SRC" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVESK_VERSION="$2" \
           -DVESK_UPDATE_ENDPOINT="$ENDPOINT" -DVESK_RELEASE_PUBLIC_KEY="$PUBLIC_KEY" \
           -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF \
           "${launcher[@]}" && cmake --build "$dir" --target vesk -j2; } >"$WORK/$1.log" 2>&1; then
    tail -n 40 "$WORK/$1.log" >&2
    fatal "building version $2 failed (log: $WORK/$1.log)"
  fi
  echo "built version $2 in $((SECONDS - start)) s"
}
build v1 "$OLD"
build v2 "$NEW"
V1=$WORK/v1/bin/vesk
V2=$WORK/v2/bin/vesk
if [ "$("$V1" --version)" != "$OLD" ] || [ "$("$V2" --version)" != "$NEW" ]; then
  fatal "the builds do not report $OLD and $NEW"
fi

# --- publishing ------------------------------------------------------------------------------

mkdir -p "${VESK_SWIFT_DIR:-/tmp/vesk-swift-dev}"
exec 7>"${VESK_SWIFT_DIR:-/tmp/vesk-swift-dev}/.lock-release-account"
flock -w 1200 7 || fatal "another run kept the release account for 20 minutes"
swift delete vesk >/dev/null 2>&1 || true
trap 'swift delete vesk >/dev/null 2>&1 || true; rm -rf "$KEYS"' EXIT
rm -rf "$WORK/stage1" "$WORK/stage2" "$WORK/run"

"${RELEASE[@]}" stage "$V1" --dir "$WORK/stage1" --key "$KEYS/release.pem"
"${RELEASE[@]}" publish --dir "$WORK/stage1"

# The first build reads what was published for it through its compiled endpoint.
mkdir -p "$WORK/run/latest"
cp "$V1" "$WORK/run/latest/vesk"
out=$("$WORK/run/latest/vesk" -u </dev/null)
[ "$out" = "You're running the latest version($OLD)" ] || fail "the first release is not current: $out"

# The second release in a fresh folder: the first one's executable comes from the account.
"${RELEASE[@]}" stage "$V2" --dir "$WORK/stage2" --fetch --key "$KEYS/release.pem"
"${RELEASE[@]}" publish --dir "$WORK/stage2"

header() {  # OBJECT NAME: a response header of an anonymous HEAD
  curl -sfI "$PUBLIC/$1" | tr -d '\r' | sed -n "s/^$2: //Ip"
}
listing=$(curl -sf "$PUBLIC/" | sort | tr '\n' ' ')
[ "$listing" = "$OLD/$NEW/$PLATFORM $OLD/$PLATFORM.gz $NEW/$PLATFORM.gz $PLATFORM.json $PLATFORM.json.sig " ] ||
  fail "published objects: $listing"
want="{\"Version\":\"$NEW\",\"Sha256\":\"$(python3 -c 'import base64, hashlib, sys; print(base64.b64encode(hashlib.sha256(open(sys.argv[1], "rb").read()).digest()).decode())' "$V2")\"}"
[ "$(curl -sf "$PUBLIC/$PLATFORM.json")" = "$want" ] || fail "information document: $(curl -s "$PUBLIC/$PLATFORM.json")"
for pair in "$PLATFORM.json=application/json" "$NEW/$PLATFORM.gz=application/gzip" \
            "$OLD/$NEW/$PLATFORM=application/octet-stream"; do
  got=$(header "${pair%%=*}" Content-Type)
  [ "$got" = "${pair#*=}" ] || fail "${pair%%=*} is served as \"$got\""
done
[ -z "$(header "$NEW/$PLATFORM.gz" Content-Encoding)" ] || fail "the executable carries a Content-Encoding"
info_ts=$(header "$PLATFORM.json" X-Timestamp)
for obj in "$NEW/$PLATFORM.gz" "$OLD/$NEW/$PLATFORM"; do
  ts=$(header "$obj" X-Timestamp)
  if [ -z "$ts" ] || ! awk -v a="$ts" -v b="$info_ts" 'BEGIN { exit !(a + 0 < b + 0) }'; then
    fail "$obj was not stored before the information document"
  fi
done
curl -sf "$PUBLIC/$PLATFORM.json" >"$WORK/good.json"
base64 -d <<<"$(curl -sf "$PUBLIC/$PLATFORM.json.sig")" >"$WORK/good.sig.raw" ||
  fail "the signature is not base64: $(curl -s "$PUBLIC/$PLATFORM.json.sig")"
openssl pkey -in "$KEYS/release.pem" -pubout -out "$KEYS/release.pub"
openssl pkeyutl -verify -rawin -pubin -inkey "$KEYS/release.pub" -in "$WORK/good.json" \
  -sigfile "$WORK/good.sig.raw" >/dev/null || fail "the published signature does not verify with openssl"
cp "$WORK/stage2/vesk/$OLD/$NEW/$PLATFORM" "$WORK/good.patch"
cp "$WORK/stage2/vesk/$NEW/$PLATFORM.gz" "$WORK/good.gz"
cp "$WORK/stage2/vesk/$PLATFORM.json.sig" "$WORK/good.sig"

# --- updates ---------------------------------------------------------------------------------

# Stand-ins for damaged objects.
{ head -c 32 "$WORK/good.patch"; tail -c +33 "$WORK/good.patch" | LC_ALL=C tr '\000-\377' 'X'; } >"$WORK/damaged.patch"
cp "$V2" "$WORK/other"
printf 'X' | dd of="$WORK/other" bs=1 seek=4096 conv=notrunc status=none
bsdiff "$V1" "$WORK/other" "$WORK/other.patch"   # applies cleanly, to the wrong bytes
gzip -9 -n -c "$V1" >"$WORK/old.gz"              # a sound gzip of the wrong executable
printf 'not gzip' >"$WORK/garbage.gz"

# One token for the many small changes below (each run of the swift client costs seconds).
eval "$(swift auth)"  # OS_STORAGE_URL, OS_AUTH_TOKEN
put() {  # OBJECT FILE|-: stores FILE under OBJECT, or deletes OBJECT for "-"
  local url=$OS_STORAGE_URL/vesk/$1
  if [ "$2" = - ]; then
    curl -sf -o /dev/null -X DELETE -H "X-Auth-Token: $OS_AUTH_TOKEN" "$url"
  else
    curl -sf -o /dev/null -X PUT -H "X-Auth-Token: $OS_AUTH_TOKEN" --data-binary "@$2" "$url"
  fi || fatal "cannot change $1"
}

if curl -s -m 3 http://127.0.0.1:9988/metrics 2>/dev/null | grep -q vesk_diagnostic_settings; then
  fatal "an agent on this machine serves metrics on port 9988, so the update command refuses to run"
fi

# name | patch served ("-": none) | full executable served | installed afterwards | output |
# standard error lines. The first row runs on the objects as published.
cases=(
  "as published|||new|Done! Next run should be $NEW|"
  "patch alone|good.patch|garbage.gz|new|Done! Next run should be $NEW|"
  "damaged patch|damaged.patch|good.gz|new|Done! Next run should be $NEW|update: patching binary, "
  "patch to other bytes|other.patch|good.gz|new|Done! Next run should be $NEW|update: hash mismatch from patched binary"
  "both wrong|damaged.patch|old.gz|old|Can't update the binary file|update: hash mismatch from full binary"
  "neither readable|-|garbage.gz|old|Can't update the binary file|update: patching binary, bad http status;update: fetching full binary, gzip: "
)
for row in "${cases[@]}"; do
  before=$failures
  IFS='|' read -r name patch full installed output errors <<<"$row"
  if [ -n "$patch" ]; then
    put "$OLD/$NEW/$PLATFORM" "$([ "$patch" = - ] && echo - || echo "$WORK/$patch")"
    put "$NEW/$PLATFORM.gz" "$WORK/$full"
  fi
  dir=$WORK/run/${name// /_}
  mkdir -p "$dir"
  cp "$V1" "$dir/vesk"
  printf 'y\n' | "$dir/vesk" -u >"$dir/out" 2>"$dir/err" || fail "$name: the update command exited with $?"
  grep -qF "New version($NEW) is ready! Your current version: $OLD" "$dir/out" || fail "$name: no offer in: $(cat "$dir/out")"
  grep -qF "$output" "$dir/out" || fail "$name: expected \"$output\" in: $(cat "$dir/out")"
  if [ -z "$errors" ]; then
    [ ! -s "$dir/err" ] || fail "$name: standard error: $(cat "$dir/err")"
  fi
  IFS=';' read -ra lines <<<"$errors"
  for line in "${lines[@]}"; do
    grep -qF "$line" "$dir/err" || fail "$name: expected \"$line\" on standard error: $(cat "$dir/err")"
  done
  if [ "$installed" = new ]; then
    cmp -s "$dir/vesk" "$V2" || fail "$name: the executable was not replaced by $NEW"
    [ "$("$dir/vesk" --version)" = "$NEW" ] || fail "$name: the replaced executable does not report $NEW"
  else
    cmp -s "$dir/vesk" "$V1" || fail "$name: the executable changed"
  fi
  for f in "$dir"/*; do  # dotglob: .vesk.new and .vesk.old too
    case ${f##*/} in vesk | out | err | update) ;; *) fail "$name: left behind: ${f##*/}" ;; esac
  done
  [ -x "$dir/vesk" ] || fail "$name: the executable lost its execute permission"
  [ "$failures" -ne "$before" ] || echo "ok: $name"
done

# --- signatures ------------------------------------------------------------------------------

# An information document naming another executable (served as patch and full file), and
# signatures that do not belong to what is served: the executable stays byte for byte.
sha_other=$(sha256sum "$WORK/other" | cut -c1-64 | xxd -r -p | base64 -w0)
printf '{"Version":"%s","Sha256":"%s"}\n' "$NEW" "$sha_other" >"$WORK/tampered.json"
gzip -9 -n -c "$WORK/other" >"$WORK/other.gz"
openssl pkeyutl -sign -rawin -inkey "$KEYS/stranger.pem" -in "$WORK/good.json" | base64 -w0 >"$WORK/stranger.sig"
put "$OLD/$NEW/$PLATFORM" "$WORK/other.patch"
put "$NEW/$PLATFORM.gz" "$WORK/other.gz"
sig_cases=(
  "tampered document|tampered.json|good.sig|does not verify with this build's release key"
  "missing signature|good.json|-|the release is not signed: "
  "signature of another key|good.json|stranger.sig|does not verify with this build's release key"
)
for row in "${sig_cases[@]}"; do
  before=$failures
  IFS='|' read -r name doc sig output <<<"$row"
  put "$PLATFORM.json" "$WORK/$doc"
  put "$PLATFORM.json.sig" "$([ "$sig" = - ] && echo - || echo "$WORK/$sig")"
  dir=$WORK/run/${name// /_}
  mkdir -p "$dir"
  cp "$V1" "$dir/vesk"
  printf 'y\n' | "$dir/vesk" -u >"$dir/out" 2>"$dir/err" || fail "$name: the update command exited with $?"
  grep -qF "$output" "$dir/out" || fail "$name: expected \"$output\" in: $(cat "$dir/out")"
  ! grep -qF "New version(" "$dir/out" || fail "$name: an offer was made: $(cat "$dir/out")"
  cmp -s "$dir/vesk" "$V1" || fail "$name: the executable changed"
  [ "$failures" -ne "$before" ] || echo "ok: $name"
done

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
