#!/usr/bin/env bash
# The Windows build's test command: cross-builds vesk.exe and the unit test executables with
# mingw-w64 (libraries from scripts/windows-deps.sh, reused when current), runs the unit tests
# under Wine (headless, a throwaway Wine prefix below the build folder), then one end-to-end
# run: vesk.exe under Wine uploads a small folder (a single object and a Static Large Object)
# to the local Swift on 127.0.0.1:8080, and the Linux side reads it back and compares it byte
# for byte; then the service: configured with `vesk.exe config`, installed, started, stopped and
# removed through Wine's service control manager, uploading while it runs and serving its
# metrics on port 9988. Exits non-zero when anything fails.
#
# Environment: WIN_BUILD_DIR (default build-win), WIN_TESTS (default all test executables
# built for Windows, e.g. "base platform").
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
# shellcheck source=lib.sh
source scripts/lib.sh

bash scripts/install-deps.sh --windows

WIN_BUILD_DIR=${WIN_BUILD_DIR:-build-win}
mkdir -p "$WIN_BUILD_DIR"
WIN_BUILD_DIR=$(cd "$WIN_BUILD_DIR" && pwd)
DEPS="$WIN_BUILD_DIR/deps"
BUILD="$WIN_BUILD_DIR/vesk"
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64
export WINEPREFIX="$WIN_BUILD_DIR/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=

timer=$SECONDS
# Ends every Windows program of the prefix and waits for the server to go: a program started
# while a server shuts down could meet a second server with a registry of its own.
stop_wine() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  "$WINESERVER" -w >/dev/null 2>&1 || true
}
phase() { echo "test-windows: $1 ($((SECONDS - timer)) s)"; }

bash scripts/windows-deps.sh "$DEPS"
phase "dependencies ready"

# Swift starts while the cross-build runs.
start_services swift

cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DVESK_WINDOWS_DEPS="$DEPS" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
phase "cross-build done"

# A fresh prefix for every run: nothing from an earlier run can make a test pass.
stop_wine
rm -rf "$WINEPREFIX"
"$WINE" wineboot -i >/dev/null 2>&1 || true
phase "wine prefix ready"

failed=()

# The suites of the store and maint use the local Swift.
wait_services test-windows

# Unit tests: every test executable built for Windows, two at a time (they spend most of their
# time waiting on the local Swift and on Wine), the longest (store) first.
mapfile -t suites < <(cd "$BUILD/tests" 2>/dev/null && ls ./*_tests.exe 2>/dev/null | sed 's|^\./||; s|_tests\.exe$||')
if [ -n "${WIN_TESTS:-}" ]; then read -r -a suites <<<"$WIN_TESTS"; fi
mapfile -t suites < <(printf '%s\n' "${suites[@]}" | awk '$0=="store"{print; next} {rest[++n]=$0} END{for(i=1;i<=n;i++) print rest[i]}')
run_suite() {
  local log="$WIN_BUILD_DIR/$1_tests.log"
  rm -f "$log.failed"
  timeout 900 "$WINE" "$BUILD/tests/$1_tests.exe" --gtest_brief=1 >"$log" 2>&1 || touch "$log.failed"
}
running=0
for s in "${suites[@]}"; do
  if [ "$running" -ge 2 ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "test-windows: running ${s}_tests.exe under Wine"
  run_suite "$s" &
  running=$((running + 1))
done
wait
for s in "${suites[@]}"; do
  log="$WIN_BUILD_DIR/${s}_tests.log"
  echo "test-windows: ${s}_tests.exe:"
  if [ -e "$log.failed" ]; then failed+=("${s}_tests"); fi
  tr -d '\r' <"$log" >"$log.txt"  # Windows line ends
  grep -E '^\[  (PASSED|FAILED) |^\[  FAILED  \]|^\[  SKIPPED \] [0-9]+ tests?\.' "$log.txt" | sort -u || true
  # Skipped tests and their reasons (the line after gtest's "Skipped").
  grep -A1 -E ': Skipped$' "$log.txt" | grep -v -E ': Skipped$|^--$' | sed 's/^/  skipped: /' || true
done
phase "unit tests done"

# End to end: vesk.exe uploads a folder to the local Swift in run-once mode.
E2E="$WIN_BUILD_DIR/e2e"
rm -rf "$E2E"
mkdir -p "$E2E/folder/sub" "$E2E/stats"
printf 'hello from vesk.exe\r\n' >"$E2E/folder/single.txt"
head -c 2500000 /dev/urandom >"$E2E/folder/sub/large.bin"  # above the segment size: an SLO
container="vesk_win_e2e_$$"
winpath() { echo "Z:${1//\//\\}"; }
cat >"$E2E/e2e.conf" <<CONF
[global]
auth = http://127.0.0.1:8080/auth/v1.0
user = test:tester
key = testing
concurrency = 2
segment_size = 1MB
recursive = True
preserve_path = True
checker_interval = 1s

[$(winpath "$E2E/folder")]
container = $container
mode = sync
CONF
echo "test-windows: vesk.exe uploads $(winpath "$E2E/folder") to container $container"
e2e_ok=1
if ! timeout 300 "$WINE" "$BUILD/bin/vesk.exe" --config "$(winpath "$E2E/e2e.conf")" \
  --log-file "$(winpath "$E2E/vesk.log")" --stats-folder "$(winpath "$E2E/stats")" --exporter-port off --once \
  >"$E2E/stdout.log" 2>&1; then
  echo "test-windows: vesk.exe failed" >&2
  e2e_ok=0
fi
token=$(curl -s -D - -o /dev/null -H 'X-Auth-User: test:tester' -H 'X-Auth-Key: testing' \
  http://127.0.0.1:8080/auth/v1.0 | tr -d '\r' | awk -F': ' 'tolower($1)=="x-storage-url"{u=$2} tolower($1)=="x-auth-token"{t=$2} END{print u" "t}')
read -r storage_url auth_token <<<"$token"
# finish_run PASSED NAME TEXT CONTAINER LOG...: a passed run says TEXT and drops its container; a
# failed one is counted under NAME and shows the ends of its logs.
finish_run() {
  local passed=$1 name=$2 text=$3 container_name=$4
  shift 4
  if [ "$passed" = 1 ]; then
    echo "test-windows: $text"
    drop_container "$container_name"
  else
    failed+=("$name")
    local log
    for log in "$@"; do tail -40 "$log" >&2 || true; done
  fi
}
# Removes a container of a passed run, with its objects and its segment container; a failed run
# leaves its containers to look at.
drop_container() {
  local c o
  for c in "$1" "$1_segments"; do
    for o in $(curl -s -H "X-Auth-Token: $auth_token" "$storage_url/$c"); do
      curl -s -o /dev/null -X DELETE -H "X-Auth-Token: $auth_token" "$storage_url/$c/$o"
    done
    curl -s -o /dev/null -X DELETE -H "X-Auth-Token: $auth_token" "$storage_url/$c"
  done
}
compare() {
  local name=$1 local_file=$2
  if curl -sf -H "X-Auth-Token: $auth_token" "$storage_url/$container/$name" -o "$E2E/readback" &&
    cmp -s "$E2E/readback" "$local_file"; then
    echo "test-windows: $name read back byte-exact"
  else
    echo "test-windows: $name differs or is missing in $container" >&2
    e2e_ok=0
  fi
}
compare single.txt "$E2E/folder/single.txt"
compare sub/large.bin "$E2E/folder/sub/large.bin"
manifest=$(curl -s -I -H "X-Auth-Token: $auth_token" "$storage_url/$container/sub/large.bin" | tr -d '\r' |
  grep -i '^x-static-large-object:' || true)
if [ -z "$manifest" ]; then
  echo "test-windows: sub/large.bin is not a Static Large Object" >&2
  e2e_ok=0
fi
finish_run "$e2e_ok" end-to-end "end-to-end upload passed" "$container" "$E2E/vesk.log" "$E2E/stdout.log"

# The password prompt: a configuration without a key makes vesk.exe ask on the console. Wine's
# console runs on a pseudo-terminal here; the password is typed, must not be echoed, and must
# log in (the file is uploaded). The run is ended once the upload is seen.
PW="$E2E/prompt"
mkdir -p "$PW/folder"
printf 'uploaded after a typed password\r\n' >"$PW/folder/typed.txt"
pw_container="vesk_win_prompt_$$"
cat >"$PW/prompt.conf" <<CONF
[global]
auth = http://127.0.0.1:8080/auth/v1.0
user = test:tester
checker_interval = 1s

[$(winpath "$PW/folder")]
container = $pw_container
mode = sync
CONF
pw_ok=1
python3 - "$WINE" "$BUILD/bin/vesk.exe" "$(winpath "$PW/prompt.conf")" "$(winpath "$PW/vesk.log")" \
  "$storage_url/$pw_container/typed.txt" "$auth_token" <<'PY' || pw_ok=0
import os, pty, re, select, signal, subprocess, sys, time
wine, exe, conf, log, url, token = sys.argv[1:7]
pid, fd = pty.fork()
if pid == 0:
    os.execv(wine, [wine, exe, "--config", conf, "--log-file", log, "--exporter-port", "off"])
seen = b""
def plain(data=None):  # the console's output without its cursor sequences and blanks
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\s", b"", seen if data is None else data).decode("utf-8", "replace")
def pump(seconds, done):
    global seen
    end = time.time() + seconds
    while time.time() < end and not done():
        if select.select([fd], [], [], 0.5)[0]:
            try:
                seen += os.read(fd, 4096)
            except OSError:
                return False
    return done()
def uploaded():
    return subprocess.run(["curl", "-sf", "-o", "/dev/null", "-H", "X-Auth-Token: " + token, url]).returncode == 0
# The whole prompt, then a pause: a person types once the question is on the screen.
ok = pump(60, lambda: plain().endswith("enterpassword(User:test:tester,Auth:http://127.0.0.1:8080/auth/v1.0):"))
if not ok:
    print("test-windows: prompt: no password prompt; the console showed: " + plain(), file=sys.stderr)
else:
    time.sleep(1)
    asked = len(seen)
    os.write(fd, b"testing\r")
    ok = pump(60, uploaded)
    if not ok:
        print("test-windows: prompt: the typed password did not lead to an upload", file=sys.stderr)
    elif "testing" in plain(seen[asked:]):
        print("test-windows: prompt: the typed password was echoed", file=sys.stderr)
        ok = False
os.kill(pid, signal.SIGKILL)
sys.exit(0 if ok else 1)
PY
finish_run "$pw_ok" prompt "the console prompt took a password without echo, and it logged in" "$pw_container" \
  "$PW/vesk.log"
stop_wine
phase "end-to-end done"

# The service: `vesk.exe config` writes the default configuration beside the executable, the
# service is installed, started and stopped through Wine's service control manager, and while
# it runs it uploads a file found at start (the checker) and one written later (the notifier)
# and serves its metrics with the process figures.
SVC="$WIN_BUILD_DIR/svc"
rm -rf "$SVC"
mkdir -p "$SVC/folder"
cp "$BUILD/bin/vesk.exe" "$SVC/vesk.exe"
svc_container="vesk_win_svc_$$"
svc_ok=1
svc_fail() { echo "test-windows: service: $1" >&2; svc_ok=0; }
in_swift() { curl -sf -o /dev/null -H "X-Auth-Token: $auth_token" "$storage_url/$svc_container/$1"; }
metrics_up() { curl -sf -o "$SVC/metrics.txt" http://127.0.0.1:9988/metrics; }
metrics_down() { ! curl -sf -o /dev/null --max-time 2 http://127.0.0.1:9988/metrics; }
# vesk.exe with its output in a file: Wine's own processes started on the way may inherit the
# output and outlive the command, so a pipe would never end.
svc() {
  timeout 120 "$WINE" "$SVC/vesk.exe" "$@" >"$SVC/command.out" 2>&1 || true
  tr -d '\r' <"$SVC/command.out"
}

# Wine ends its services once no other Windows program runs: a program waiting on its input
# (a pipe this script holds open) keeps them alive until the end of this part.
mkfifo "$SVC/hold"
"$WINE" cmd /c "set /p x=" <"$SVC/hold" >/dev/null 2>&1 &
holder=$!
exec 9>"$SVC/hold"

out=$(svc config)
if ! grep -qF "Config: $(winpath "$SVC/config/vesk.conf")" <<<"$out" || [ ! -s "$SVC/config/vesk.conf" ]; then
  svc_fail "vesk.exe config did not write $(winpath "$SVC/config/vesk.conf"): $out"
fi
cat >"$SVC/config/vesk.conf" <<CONF
[global]
auth = http://127.0.0.1:8080/auth/v1.0
user = test:tester
key = testing
checker_interval = 2s

[$(winpath "$SVC/folder")]
container = $svc_container
mode = sync
CONF
printf 'found at start\r\n' >"$SVC/folder/first.txt"
if metrics_up; then svc_fail "port 9988 is taken before the service starts"; fi
out=$(svc service install)
grep -q "Please modify" <<<"$out" || svc_fail "install: $out"
out=$(svc service start)
[ -z "$out" ] || svc_fail "start: $out"
wait_until 90 1 in_swift first.txt || svc_fail "first.txt was not uploaded by the running service"
printf 'written while running\r\n' >"$SVC/folder/second.txt"
wait_until 90 1 in_swift second.txt || svc_fail "second.txt (written while the service ran) was not uploaded"
if wait_until 30 1 metrics_up; then
  for figure in process_cpu_seconds_total process_resident_memory_bytes process_open_fds process_start_time_seconds; do
    grep -qE "^$figure [0-9.e+]+$" "$SVC/metrics.txt" || svc_fail "metric $figure missing"
  done
  awk '$1=="process_resident_memory_bytes" && $2>1000000 {ok=1} END {exit !ok}' "$SVC/metrics.txt" ||
    svc_fail "process_resident_memory_bytes is implausible"
else
  svc_fail "no metrics on port 9988"
fi
out=$(svc service stop)
[ -z "$out" ] || svc_fail "stop: $out"
wait_until 30 1 metrics_down || svc_fail "the service still answers after stop"
out=$(svc service uninstall)
[ -z "$out" ] || svc_fail "uninstall: $out"
out=$(svc service start)
grep -q "service is not installed" <<<"$out" || svc_fail "start after uninstall: $out"
finish_run "$svc_ok" service "service installed, ran under the service control manager, stopped and removed" \
  "$svc_container" "$SVC/log/vesk.log"
exec 9>&-
stop_wine
wait "$holder" || true
phase "service done"

total=$(( ${#suites[@]} + 3 ))
echo "windows: $((total - ${#failed[@]})) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "test-windows: failed: ${failed[*]}" >&2
  exit 1
fi
