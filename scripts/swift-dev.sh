#!/usr/bin/env bash
# A single-node OpenStack Swift on loopback for tests and demos, from the Debian packages.
#
#   swift-dev.sh start                 start what is not running (a healthy instance is left alone)
#   swift-dev.sh stop                  stop the processes this script started (the Keystone too)
#   swift-dev.sh status                exit 0 when the proxy answers, auth works and /info is sane
#   swift-dev.sh proxy PORT LIFE       an extra proxy on PORT whose tokens live LIFE seconds, for
#                                      user test:short (key "testing"); starts the rest if needed
#   swift-dev.sh keystone [CMD...]     a real Keystone and a proxy that authenticates through it:
#                                      scripts/keystone-dev.sh CMD (start when none is given)
#   swift-dev.sh logs                  print the tail of every log file
#
# Environment:
#   VESK_SWIFT_DIR         state folder (configuration, rings, data, logs, pids); /tmp/vesk-swift-dev
#   VESK_SWIFT_PORT        proxy port, 8080
#   VESK_SWIFT_TOKEN_LIFE  token life of the main proxy in seconds, 86400 (applies when it starts)
#   VESK_SWIFT_MEMCACHED   memcached port, 11211 (an already listening memcached is used as is)
#   VESK_SWIFT_OBJECT_PORT, VESK_SWIFT_CONTAINER_PORT, VESK_SWIFT_ACCOUNT_PORT
#                          storage server ports, 6200, 6201, 6202 (a second instance needs its
#                          own ports and state folder)
#
# Auth: http://127.0.0.1:8080/auth/v1.0, user test:tester, key testing. The release account
# AUTH_vesk (the update endpoint of test builds, http://127.0.0.1:8080/v1/AUTH_vesk/) belongs to
# user vesk:releaser, key testing. Storage policies gold (default) and silver. Everything runs
# as root with the script's own folders; logs are files in $VESK_SWIFT_DIR/log. Several test runs
# share one instance: starting is idempotent and guarded by a lock.
set -euo pipefail
# State folder, process bookkeeping, proxy configuration, health and logs.
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
service_state

PROXY_PORT=${VESK_SWIFT_PORT:-8080}
TOKEN_LIFE=${VESK_SWIFT_TOKEN_LIFE:-86400}
OBJECT_PORT=${VESK_SWIFT_OBJECT_PORT:-6200}
CONTAINER_PORT=${VESK_SWIFT_CONTAINER_PORT:-6201}
ACCOUNT_PORT=${VESK_SWIFT_ACCOUNT_PORT:-6202}

say() { echo "swift-dev: $*" >&2; }

# --- configuration -------------------------------------------------------------------------

write_swift_conf() {
  # The servers read swift.conf from this fixed path only.
  mkdir -p /etc/swift
  if [ -f /etc/swift/swift.conf ] && ! grep -q "vesk-swift-dev" /etc/swift/swift.conf &&
     [ ! -f /etc/swift/swift.conf.before-vesk ]; then
    cp /etc/swift/swift.conf /etc/swift/swift.conf.before-vesk
  fi
  write_if_changed /etc/swift/swift.conf <<'EOF'
# written by vesk scripts/swift-dev.sh (vesk-swift-dev)
[swift-hash]
swift_hash_path_suffix = vesk-dev-suffix
swift_hash_path_prefix = vesk-dev-prefix

[storage-policy:0]
name = gold
default = yes

[storage-policy:1]
name = silver

[swift-constraints]
EOF
}

write_server_conf() {  # KIND PORT
  local kind=$1 port=$2
  write_if_changed "$ETC/$kind-server.conf" <<EOF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $port
workers = 1
user = root
mount_check = false
devices = $SRV
swift_dir = $ETC
log_name = $kind-server
log_level = INFO

[pipeline:main]
pipeline = healthcheck $kind-server

[app:$kind-server]
use = egg:swift#$kind

[filter:healthcheck]
use = egg:swift#healthcheck
EOF
}

build_rings() {
  local ring port
  for ring in account container object object-1; do
    case $ring in
      account) port=$ACCOUNT_PORT ;;
      container) port=$CONTAINER_PORT ;;
      *) port=$OBJECT_PORT ;;
    esac
    if [ ! -f "$ETC/$ring.ring.gz" ]; then
      rm -f "$ETC/$ring.builder"
      swift-ring-builder "$ETC/$ring.builder" create 8 1 1 >/dev/null
      swift-ring-builder "$ETC/$ring.builder" add "r1z1-127.0.0.1:$port/sdb1" 1 >/dev/null
      swift-ring-builder "$ETC/$ring.builder" rebalance >/dev/null || true
      [ -f "$ETC/$ring.ring.gz" ] || { say "ring $ring could not be built"; exit 1; }
    fi
  done
}

# tempauth_section LIFE USERS: the tempauth filter with its token life and user lines.
tempauth_section() {
  printf '[filter:tempauth]\nuse = egg:swift#tempauth\ntoken_life = %s\n%s\n' "$1" "$2"
}

MAIN_USERS='user_test_tester = testing .admin
user_test2_tester2 = testing2 .admin
user_vesk_releaser = testing .admin'
SHORT_USERS='user_test_short = testing .admin'

configure() {
  mkdir -p "$ETC" "$SRV/sdb1" "$LOG" "$RUN"
  write_swift_conf
  write_server_conf account $ACCOUNT_PORT
  write_server_conf container $CONTAINER_PORT
  write_server_conf object $OBJECT_PORT
  write_proxy_conf "$ETC/proxy-server.conf" "$PROXY_PORT" tempauth "$(tempauth_section "$TOKEN_LIFE" "$MAIN_USERS")"
  build_rings
}

# --- health --------------------------------------------------------------------------------

# check_auth PORT USER: auth answers a storage URL and a token, and the account answers with it.
check_auth() {
  local hdrs url token
  hdrs=$(curl -s -m 5 -D - -o /dev/null -H "X-Auth-User: $2" -H "X-Auth-Key: testing" \
    "http://127.0.0.1:$1/auth/v1.0" | tr -d '\r') || return 1
  url=$(printf '%s\n' "$hdrs" | sed -n 's/^[Xx]-[Ss]torage-[Uu]rl: //p')
  token=$(printf '%s\n' "$hdrs" | sed -n 's/^[Xx]-[Aa]uth-[Tt]oken: //p')
  [ -n "$url" ] && [ -n "$token" ] || return 1
  case "$(curl -s -o /dev/null -m 5 -w '%{http_code}' -H "X-Auth-Token: $token" "$url")" in
    2??) return 0 ;;
    *) return 1 ;;
  esac
}

check_info() {  # PORT
  curl -s -m 5 "http://127.0.0.1:$1/info" | $PY -c '
import json, sys
d = json.load(sys.stdin)
assert "slo" in d and d["slo"].get("max_manifest_segments") == 10000, "slo"
assert "bulk_delete" in d, "bulk_delete"
pol = {p["name"]: p.get("default", False) for p in d["swift"]["policies"]}
assert pol.get("gold") is True and "silver" in pol and pol["silver"] is False, pol
' 2>/dev/null
}

healthy() {  # PORT USER
  healthcheck "$1" && check_auth "$1" "$2" && check_info "$1"
}

auth_and_info() { check_auth "$1" "$2" && check_info "$1"; }

wait_healthy() {  # PORT USER NAME
  wait_until 60 0.25 healthcheck "$1" || true
  if ! wait_until 60 0.25 auth_and_info "$1" "$2"; then
    say "$3 on port $1 did not become healthy; logs follow"
    show_logs
    return 1
  fi
}

wait_auth() {  # PORT USER NAME
  if ! wait_until 60 0.25 check_auth "$1" "$2"; then
    say "$3 on port $1 does not accept user $2; logs follow"
    show_logs
    return 1
  fi
}

# --- commands ------------------------------------------------------------------------------

start_backends() {
  if ! alive memcached "memcached" && ! port_open "$MEMCACHED_PORT"; then
    launch memcached memcached /usr/bin/memcached -u root -l 127.0.0.1 -p "$MEMCACHED_PORT" -m 64
  fi
  local kind port
  for kind in account container object; do
    case $kind in
      account) port=$ACCOUNT_PORT ;;
      container) port=$CONTAINER_PORT ;;
      *) port=$OBJECT_PORT ;;
    esac
    if ! alive "$kind" "$ETC/$kind-server.conf" && port_open "$port"; then
      say "port $port ($kind server) is taken by a process this script did not start"
      exit 1
    fi
    launch "$kind" "$ETC/$kind-server.conf" $PY "/usr/bin/swift-$kind-server" "$ETC/$kind-server.conf" -v
  done
}

cmd_start() {
  need_root
  mkdir -p "$DIR"
  exec 9>"$DIR/.lock"
  flock 9
  if healthy "$PROXY_PORT" test:tester && check_auth "$PROXY_PORT" vesk:releaser; then
    say "already running and healthy on 127.0.0.1:$PROXY_PORT"
    return 0
  fi
  configure
  start_backends
  if alive proxy "$ETC/proxy-server.conf"; then
    # Running with an older configuration (a user added since it started): the proxy re-executes
    # itself on SIGUSR1 and takes over its listening socket, so clients see no refused connection.
    kill -USR1 "$(cat "$RUN/proxy.pid")"
    say "reloaded proxy for its new configuration"
  elif port_open "$PROXY_PORT"; then
    say "port $PROXY_PORT is taken by a process this script did not start"
    exit 1
  else
    launch proxy "$ETC/proxy-server.conf" $PY /usr/bin/swift-proxy-server "$ETC/proxy-server.conf" -v
  fi
  wait_healthy "$PROXY_PORT" test:tester proxy
  wait_auth "$PROXY_PORT" vesk:releaser proxy
  say "ready: http://127.0.0.1:$PROXY_PORT/auth/v1.0 (test:tester / testing), logs in $LOG"
}

start_short_proxy() {  # PORT LIFE
  local conf=$ETC/proxy-$1.conf
  write_proxy_conf "$conf" "$1" tempauth "$(tempauth_section "$2" "$SHORT_USERS")"
  launch "proxy-$1" "$conf" $PY /usr/bin/swift-proxy-server "$conf" -v
  wait_healthy "$1" test:short "proxy-$1"
  say "ready: http://127.0.0.1:$1/auth/v1.0 (test:short / testing, token life $2 s)"
}

cmd_proxy() {
  need_root
  local port=${1:?usage: swift-dev.sh proxy PORT TOKEN_LIFE} life=${2:?usage: swift-dev.sh proxy PORT TOKEN_LIFE}
  cmd_start
  serve_with_life "proxy-$port" "$ETC/proxy-$port.conf" "$port" "$life" "healthy $port test:short" \
    "start_short_proxy $port $life"
}

cmd_stop() {
  need_root
  mkdir -p "$DIR"
  exec 9>"$DIR/.lock"
  flock 9
  halt_started proxy "$ETC/proxy-%s.conf"
  halt proxy "$ETC/proxy-server.conf"
  halt object "$ETC/object-server.conf"
  halt container "$ETC/container-server.conf"
  halt account "$ETC/account-server.conf"
  halt memcached memcached
}

cmd_status() {
  if healthy "$PROXY_PORT" test:tester; then
    echo "running: http://127.0.0.1:$PROXY_PORT/auth/v1.0"
    check_auth "$PROXY_PORT" vesk:releaser ||
      echo "the release account (user vesk:releaser) is missing: run swift-dev.sh start to reload"
    return 0
  fi
  echo "not running (or not healthy)"
  return 1
}

case "${1:-}" in
  start) cmd_start ;;
  stop)
    bash "$LIB_DIR/keystone-dev.sh" stop
    cmd_stop
    ;;
  status) cmd_status ;;
  proxy) shift; cmd_proxy "$@" ;;
  keystone) shift; exec bash "$LIB_DIR/keystone-dev.sh" "${@:-start}" ;;
  logs) show_logs ;;
  *)
    echo "usage: $0 start|stop|status|proxy PORT TOKEN_LIFE|keystone [start|stop|status|short PORT LIFE]|logs" >&2
    exit 2
    ;;
esac
