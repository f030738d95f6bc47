# shellcheck shell=bash
# What the scripts share, sourced (never run): waiting for a condition, starting the local
# services in the background, and the bookkeeping of the processes the service scripts start
# (pid files, configuration files written only when they change, health checks, logs).
#
# The service part reads these settings (the service scripts document them):
#   VESK_SWIFT_DIR       state folder (configuration, data, logs, pids); /tmp/vesk-swift-dev
#   VESK_SWIFT_MEMCACHED memcached port of the proxies, 11211
# A script that sources this file defines say() for its own messages.

LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# --- waiting -------------------------------------------------------------------------------

# wait_until SECONDS STEP COMMAND...: runs COMMAND every STEP seconds until it succeeds (true)
# or SECONDS have passed since the first try (false).
wait_until() {
  local deadline=$((SECONDS + $1)) step=$2
  shift 2
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep "$step"
  done
}

# --- the local services in the background --------------------------------------------------

# start_services swift|keystone: starts the local Swift (swift) or the Swift and the Keystone
# with its proxy (keystone) in the background, while the caller goes on (builds); wait_services
# then waits for them.
start_services() {
  SERVICES_LOG=$(mktemp)
  case $1 in
    swift) bash "$LIB_DIR/swift-dev.sh" start >"$SERVICES_LOG" 2>&1 & ;;
    keystone) bash "$LIB_DIR/swift-dev.sh" keystone start >"$SERVICES_LOG" 2>&1 & ;;
    *) echo "start_services: swift or keystone, not $1" >&2; return 2 ;;
  esac
  SERVICES_PID=$!
}

# wait_services WHO: waits for start_services and shows what the start said; when a service did
# not start, says so as WHO and ends the script.
wait_services() {
  if ! wait "$SERVICES_PID"; then
    cat "$SERVICES_LOG" >&2
    echo "$1: the local services did not start" >&2
    exit 1
  fi
  cat "$SERVICES_LOG" >&2
  rm -f "$SERVICES_LOG"
}

# --- services: state, processes, configuration, health -------------------------------------

# service_state: sets the paths and settings the functions below use (the service scripts call
# it once, after sourcing this file).
service_state() {
  DIR=${VESK_SWIFT_DIR:-/tmp/vesk-swift-dev}
  MEMCACHED_PORT=${VESK_SWIFT_MEMCACHED:-11211}
  PY=/usr/bin/python3
  ETC=$DIR/etc
  SRV=$DIR/srv
  LOG=$DIR/log
  RUN=$DIR/run
}

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    say "must run as root (the servers run as root with user = root)"
    exit 1
  fi
}

# alive NAME MATCH: the pid in $RUN/NAME.pid is running and its command line holds MATCH (it is
# the process we started for NAME).
alive() {
  local pidfile=$RUN/$1.pid pid
  [ -f "$pidfile" ] || return 1
  pid=$(cat "$pidfile" 2>/dev/null || true)
  [ -n "$pid" ] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$2"
}

# launch NAME MATCH CMD...: starts CMD detached (own session), output to $LOG/NAME.log, unless
# it runs already.
launch() {
  local name=$1 match=$2
  shift 2
  if alive "$name" "$match"; then return 0; fi
  mkdir -p "$LOG" "$RUN"
  setsid nohup "$@" >>"$LOG/$name.log" 2>&1 </dev/null 8>&- 9>&- &
  echo $! >"$RUN/$name.pid"
  say "started $name (pid $!)"
}

gone() { ! kill -0 "$1" 2>/dev/null; }

# halt NAME MATCH: stops the process we started for NAME, killing it after 10 s.
halt() {
  local name=$1 match=$2 pid
  if alive "$name" "$match"; then
    pid=$(cat "$RUN/$name.pid")
    kill -TERM "$pid" 2>/dev/null || true
    wait_until 10 0.2 gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
    say "stopped $name"
  fi
  rm -f "$RUN/$name.pid"
}

# halt_started PREFIX FORMAT: halts every process started under a name PREFIX-SUFFIX (a port);
# its match text is FORMAT with SUFFIX put in.
halt_started() {
  local f name
  for f in "$RUN/$1"-*.pid; do
    [ -f "$f" ] || continue
    name=$(basename "$f" .pid)
    # shellcheck disable=SC2059
    halt "$name" "$(printf "$2" "${name#"$1"-}")"
  done
}

# serve_with_life NAME MATCH PORT LIFE HEALTH START: the process NAME (its command line holding
# MATCH) on PORT, whose tokens live LIFE seconds. Left alone when it runs with that life and the
# command HEALTH passes; otherwise stopped and started again by the command START.
serve_with_life() {
  local name=$1 match=$2 port=$3 life=$4 health=$5 start=$6
  exec 8>"$DIR/.lock-$port"
  flock 8
  if alive "$name" "$match" && [ "$(cat "$RUN/$name.life" 2>/dev/null)" = "$life" ] && $health; then
    say "$name on 127.0.0.1:$port (token life $life s) already running"
    return 0
  fi
  halt "$name" "$match"
  if port_open "$port"; then
    say "port $port is taken by a process this script did not start"
    exit 1
  fi
  echo "$life" >"$RUN/$name.life"
  $start
}

write_if_changed() {  # FILE, content on stdin
  local tmp
  tmp=$(mktemp "$1.XXXXXX")
  cat >"$tmp"
  if [ -f "$1" ] && cmp -s "$tmp" "$1"; then rm -f "$tmp"; else mv "$tmp" "$1"; fi
}

# write_proxy_conf FILE PORT AUTH SECTIONS: a Swift proxy whose pipeline authenticates with the
# filters AUTH (space-separated), configured by the text SECTIONS.
write_proxy_conf() {
  local file=$1 port=$2 auth=$3 sections=$4
  write_if_changed "$file" <<EOF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $port
workers = 1
user = root
swift_dir = $ETC
log_name = proxy-$port
log_level = INFO

[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats bulk tempurl $auth slo dlo proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
allow_account_management = true

$sections

[filter:slo]
use = egg:swift#slo
min_segment_size = 1
# Dedup manifests list one segment per chunk: a 512 MiB file at anchor 16 has about 6,400.
max_manifest_segments = 10000

[filter:bulk]
use = egg:swift#bulk

[filter:dlo]
use = egg:swift#dlo

[filter:tempurl]
use = egg:swift#tempurl

[filter:listing_formats]
use = egg:swift#listing_formats

[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:$MEMCACHED_PORT

[filter:proxy-logging]
use = egg:swift#proxy_logging

[filter:healthcheck]
use = egg:swift#healthcheck

[filter:gatekeeper]
use = egg:swift#gatekeeper

[filter:catch_errors]
use = egg:swift#catch_errors
EOF
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

healthcheck() {  # PORT: a Swift proxy's health check answers
  [ "$(curl -s -o /dev/null -m 3 -w '%{http_code}' "http://127.0.0.1:$1/healthcheck")" = 200 ]
}

show_logs() {
  local f
  for f in "$LOG"/*.log; do
    [ -f "$f" ] || continue
    echo "===== $f" >&2
    tail -n 40 "$f" >&2
  done
}
