#!/usr/bin/env bash
# A real OpenStack Keystone (identity v3, fernet tokens, sqlite) on loopback, served by uwsgi,
# and a second proxy of the local Swift that authenticates through it (authtoken +
# keystoneauth), for tests and demos. The local Swift's storage servers are shared.
#
#   keystone-dev.sh start             start what is not running (the local Swift first); a
#                                     healthy set-up is left alone
#   keystone-dev.sh stop              stop the Keystone processes and their proxy
#   keystone-dev.sh status            exit 0 when a test user logs in and reaches its account
#   keystone-dev.sh short PORT LIFE   one more Keystone process on PORT, with the same database
#                                     and keys, whose tokens live LIFE seconds (the proxy checks
#                                     them like any other); starts the rest if needed
#   keystone-dev.sh logs              print the tail of every log file
#
# Environment:
#   VESK_SWIFT_DIR             state folder shared with swift-dev.sh; /tmp/vesk-swift-dev
#   VESK_KEYSTONE_PORT         Keystone port, 5000
#   VESK_KEYSTONE_PROXY_PORT   port of the proxy that authenticates through Keystone, 8081
#
# Identity URL http://127.0.0.1:5000/v3; object-store endpoints
# http://127.0.0.1:8081/v1/AUTH_<project id>. Accounts (all with the role member on project
# vesk of domain Default):
#   vesk-tester / vesk-tester-k3y          domain Default, default project vesk
#   vesk-noproject / vesk-noproject-k3y    domain Default, no default project
#   vesk-remote / vesk-remote-k3y          domain vesk-domain, no default project
# The admin (admin / vesk-admin-k3y) and the proxy's service user (swift / vesk-swift-k3y, role
# admin on project service) are for the set-up itself. Everything runs as root; logs are files
# in $VESK_SWIFT_DIR/log. Starting is idempotent and guarded by a lock.
set -euo pipefail

# State folder, process bookkeeping, proxy configuration, health and logs.
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
service_state

KS_PORT=${VESK_KEYSTONE_PORT:-5000}
KS_PROXY_PORT=${VESK_KEYSTONE_PROXY_PORT:-8081}
KS=$DIR/keystone
KS_CONF=$KS/keystone.conf
KS_URL=http://127.0.0.1:$KS_PORT
ADMIN_PASSWORD=vesk-admin-k3y
SWIFT_PASSWORD=vesk-swift-k3y

say() { echo "keystone-dev: $*" >&2; }

write_keystone_conf() {
  mkdir -p "$KS/fernet-keys" "$KS/credential-keys"
  write_if_changed "$KS_CONF" <<EOF
# written by vesk scripts/keystone-dev.sh
[DEFAULT]
use_stderr = true

[database]
connection = sqlite:///$KS/keystone.db

[token]
provider = fernet
expiration = 3600

[fernet_tokens]
key_repository = $KS/fernet-keys

[fernet_receipts]
key_repository = $KS/fernet-keys

[credential]
key_repository = $KS/credential-keys

[identity]
# A test instance: cheap password hashes keep every login fast.
password_hash_rounds = 4
EOF
}

manage() { keystone-manage --config-file "$KS_CONF" "$@"; }

# The database, the key repositories and the admin, once per state folder.
init_keystone() {
  [ -f "$KS/.initialised" ] && return 0
  say "creating the Keystone database"
  rm -f "$KS/keystone.db" "$KS/keystone.db-wal" "$KS/keystone.db-shm"
  manage db_sync >>"$LOG/keystone-manage.log" 2>&1
  # One writer at a time with readers alongside; without WAL, writes meet "database is locked".
  $PY -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1]).execute("PRAGMA journal_mode=WAL")' "$KS/keystone.db"
  manage fernet_setup --keystone-user root --keystone-group root >>"$LOG/keystone-manage.log" 2>&1
  manage credential_setup --keystone-user root --keystone-group root >>"$LOG/keystone-manage.log" 2>&1
  manage bootstrap --bootstrap-password "$ADMIN_PASSWORD" --bootstrap-region-id RegionOne \
    --bootstrap-admin-url "$KS_URL/v3/" --bootstrap-internal-url "$KS_URL/v3/" \
    --bootstrap-public-url "$KS_URL/v3/" >>"$LOG/keystone-manage.log" 2>&1
  touch "$KS/.initialised"
}

# launch_keystone NAME PORT CONFIG_FILES: uwsgi serving Keystone; one process with one thread
# (sqlite), every answer closing its connection (clients otherwise meet dropped keep-alives).
launch_keystone() {
  launch "$1" "127.0.0.1:$2" uwsgi --plugin python3 --http-socket "127.0.0.1:$2" \
    --wsgi-file /usr/bin/keystone-wsgi-public --master --processes 1 --threads 1 --need-app \
    --die-on-term --add-header "Connection: close" --env "OS_KEYSTONE_CONFIG_FILES=$3" \
    --buffer-size 32768
}

keystone_answers() {  # PORT
  [ "$(curl -s -o /dev/null -m 3 -w '%{http_code}' "http://127.0.0.1:$1/v3")" = 200 ]
}

wait_keystone() {  # PORT NAME
  if ! wait_until 60 0.25 keystone_answers "$1"; then
    say "$2 on port $1 did not answer; logs follow"
    show_logs
    return 1
  fi
}

# Projects, users, roles, the object-store service and its endpoints. Every step looks before it
# creates, so running it again changes nothing.
provision() {
  $PY - "$KS_URL" "$ADMIN_PASSWORD" "$SWIFT_PASSWORD" "$KS_PROXY_PORT" <<'PYEOF'
import json, sys, urllib.parse, urllib.request

url, admin_password, swift_password, proxy_port = sys.argv[1:]
token = None

def call(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url + path, data=data, method=method)
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("X-Auth-Token", token)
    with urllib.request.urlopen(req, timeout=30) as r:
        text = r.read()
        return r, json.loads(text) if text else None

r, _ = call("POST", "/v3/auth/tokens", {"auth": {
    "identity": {"methods": ["password"], "password": {"user": {
        "name": "admin", "domain": {"id": "default"}, "password": admin_password}}},
    "scope": {"project": {"name": "admin", "domain": {"id": "default"}}}}})
token = r.headers["X-Subject-Token"]

def find(kind, **filters):
    query = "&".join(f"{k}={urllib.parse.quote(v)}" for k, v in filters.items())
    _, doc = call("GET", f"/v3/{kind}?{query}")
    return doc[kind][0] if doc[kind] else None

def ensure(kind, one, filters, body):
    found = find(kind, **filters)
    if found:
        return found
    _, doc = call("POST", f"/v3/{kind}", {one: body})
    return doc[one]

domain = ensure("domains", "domain", {"name": "vesk-domain"}, {"name": "vesk-domain"})
service_project = ensure("projects", "project", {"name": "service", "domain_id": "default"},
                         {"name": "service", "domain_id": "default"})
project = ensure("projects", "project", {"name": "vesk", "domain_id": "default"},
                 {"name": "vesk", "domain_id": "default"})
roles = {r["name"]: r["id"] for r in call("GET", "/v3/roles")[1]["roles"]}

def user(name, domain_id, password, default_project=None):
    body = {"name": name, "domain_id": domain_id, "password": password}
    if default_project:
        body["default_project_id"] = default_project
    u = ensure("users", "user", {"name": name, "domain_id": domain_id}, body)
    return u["id"]

def grant(project_id, user_id, role):
    call("PUT", f"/v3/projects/{project_id}/users/{user_id}/roles/{roles[role]}")

grant(service_project["id"], user("swift", "default", swift_password), "admin")
grant(project["id"], user("vesk-tester", "default", "vesk-tester-k3y", project["id"]), "member")
grant(project["id"], user("vesk-noproject", "default", "vesk-noproject-k3y"), "member")
grant(project["id"], user("vesk-remote", domain["id"], "vesk-remote-k3y"), "member")

service = ensure("services", "service", {"type": "object-store"}, {"name": "swift", "type": "object-store"})
endpoint_url = f"http://127.0.0.1:{proxy_port}/v1/AUTH_%(project_id)s"
for interface in ("public", "internal", "admin"):
    _, doc = call("GET", f"/v3/endpoints?service_id={service['id']}&interface={interface}")
    if doc["endpoints"]:
        for e in doc["endpoints"]:
            if e["url"] != endpoint_url:
                call("PATCH", f"/v3/endpoints/{e['id']}", {"endpoint": {"url": endpoint_url}})
    else:
        call("POST", "/v3/endpoints", {"endpoint": {
            "service_id": service["id"], "interface": interface, "url": endpoint_url,
            "region_id": "RegionOne"}})
PYEOF
}

authtoken_sections() {
  cat <<EOF
[filter:authtoken]
paste.filter_factory = keystonemiddleware.auth_token:filter_factory
www_authenticate_uri = $KS_URL
auth_url = $KS_URL
auth_type = password
project_domain_id = default
user_domain_id = default
project_name = service
username = swift
password = $SWIFT_PASSWORD
delay_auth_decision = True

[filter:keystoneauth]
use = egg:swift#keystoneauth
operator_roles = admin, member
EOF
}

# A test user logs in with a project-scoped token and its account answers through the proxy.
check_login() {  # IDENTITY_PORT
  $PY - "http://127.0.0.1:$1/v3/auth/tokens" <<'PYEOF' 2>/dev/null
import json, sys, urllib.request
body = {"auth": {"identity": {"methods": ["password"], "password": {"user": {
    "name": "vesk-tester", "domain": {"name": "Default"}, "password": "vesk-tester-k3y"}}}}}
req = urllib.request.Request(sys.argv[1], data=json.dumps(body).encode(), method="POST",
                             headers={"Content-Type": "application/json"})
with urllib.request.urlopen(req, timeout=10) as r:
    token = r.headers["X-Subject-Token"]
    catalog = json.load(r)["token"]["catalog"]
storage = [e["url"] for s in catalog if s["type"] == "object-store"
           for e in s["endpoints"] if e["interface"] == "public"][0]
head = urllib.request.Request(storage, method="HEAD", headers={"X-Auth-Token": token})
with urllib.request.urlopen(head, timeout=10) as r:
    assert 200 <= r.status < 300, r.status
PYEOF
}

proxy_logs_in() { healthcheck "$KS_PROXY_PORT" && check_login "$KS_PORT"; }

keystone_healthy() {
  alive keystone "127.0.0.1:$KS_PORT" && alive "proxy-$KS_PROXY_PORT" "$ETC/proxy-$KS_PROXY_PORT.conf" &&
    healthcheck "$KS_PROXY_PORT" && check_login "$KS_PORT"
}

cmd_keystone_start() {
  need_root
  bash "$LIB_DIR/swift-dev.sh" start  # the storage servers the Keystone's proxy uses
  exec 9>"$DIR/.lock-keystone"
  flock 9
  if keystone_healthy; then
    say "already running: $KS_URL/v3, Swift through it on 127.0.0.1:$KS_PROXY_PORT"
    return 0
  fi
  mkdir -p "$KS" "$LOG" "$RUN"
  write_keystone_conf
  init_keystone
  if ! alive keystone "127.0.0.1:$KS_PORT" && port_open "$KS_PORT"; then
    say "port $KS_PORT is taken by a process this script did not start"
    exit 1
  fi
  launch_keystone keystone "$KS_PORT" "$KS_CONF"
  wait_keystone "$KS_PORT" keystone
  provision
  local conf=$ETC/proxy-$KS_PROXY_PORT.conf
  if ! alive "proxy-$KS_PROXY_PORT" "$conf" && port_open "$KS_PROXY_PORT"; then
    say "port $KS_PROXY_PORT is taken by a process this script did not start"
    exit 1
  fi
  write_proxy_conf "$conf" "$KS_PROXY_PORT" "authtoken keystoneauth" "$(authtoken_sections)"
  launch "proxy-$KS_PROXY_PORT" "$conf" $PY /usr/bin/swift-proxy-server "$conf" -v
  if ! wait_until 120 0.25 proxy_logs_in; then
    say "the Keystone set-up did not become healthy; logs follow"
    show_logs
    return 1
  fi
  say "ready: $KS_URL/v3 (vesk-tester / vesk-tester-k3y), Swift through it on 127.0.0.1:$KS_PROXY_PORT"
}

start_short_keystone() {  # PORT LIFE
  local conf=$KS/keystone-$1.conf
  printf '[token]\nexpiration = %s\n' "$2" | write_if_changed "$conf"
  launch_keystone "keystone-$1" "$1" "$KS_CONF;$conf"
  wait_keystone "$1" "keystone-$1"
  check_login "$1"
  say "ready: http://127.0.0.1:$1/v3 (tokens live $2 s)"
}

cmd_keystone_short() {
  local port=${1:?usage: keystone-dev.sh short PORT LIFE} life=${2:?usage: keystone-dev.sh short PORT LIFE}
  cmd_keystone_start
  serve_with_life "keystone-$port" "127.0.0.1:$port" "$port" "$life" "check_login $port" \
    "start_short_keystone $port $life"
}

cmd_keystone_stop() {
  need_root
  mkdir -p "$DIR"
  exec 9>"$DIR/.lock-keystone"
  flock 9
  halt_started keystone "127.0.0.1:%s"
  halt "proxy-$KS_PROXY_PORT" "$ETC/proxy-$KS_PROXY_PORT.conf"
  halt keystone "127.0.0.1:$KS_PORT"
}

cmd_keystone_status() {
  if keystone_healthy; then
    echo "running: $KS_URL/v3, Swift through it on 127.0.0.1:$KS_PROXY_PORT"
    return 0
  fi
  echo "not running (or not healthy)"
  return 1
}

case "${1:-}" in
  start) cmd_keystone_start ;;
  stop) cmd_keystone_stop ;;
  status) cmd_keystone_status ;;
  short) shift; cmd_keystone_short "$@" ;;
  logs) show_logs ;;
  *)
    echo "usage: $0 start|stop|status|short PORT LIFE|logs" >&2
    exit 2
    ;;
esac
