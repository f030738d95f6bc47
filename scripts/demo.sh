#!/usr/bin/env bash
# The agent's main job on this machine: installs what is missing, builds, starts the local Swift,
# writes a demo configuration and a demo folder, runs the agent in run-once mode (it ends by
# itself once the folder is uploaded and quiet), then shows the container listing and where the
# log and statistics files are. `demo.sh keystone` does the same through the local Keystone
# (identity v3, user and project in domain Default).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target vesk -j"$(nproc)"
bash scripts/swift-dev.sh start

DEMO=${VESK_DEMO_DIR:-/tmp/vesk-demo}
rm -rf "$DEMO"
mkdir -p "$DEMO/folder/sub" "$DEMO/stats"
echo "hello from vesk" >"$DEMO/folder/hello.txt"
date >"$DEMO/folder/sub/today.log"
head -c 3000000 /dev/urandom >"$DEMO/folder/large.bin"   # above the 1MB segment size: a Static Large Object

if [ "${1:-}" = keystone ]; then
  bash scripts/swift-dev.sh keystone start
  AUTH=http://127.0.0.1:5000/v3
  CREDENTIALS="user = vesk-tester
key = vesk-tester-k3y
user_domain_name = Default
project_name = vesk
project_domain_name = Default"
  SWIFT=(swift --auth-version 3 --os-auth-url "$AUTH" --os-username vesk-tester --os-password vesk-tester-k3y
         --os-user-domain-name Default --os-project-name vesk --os-project-domain-name Default)
else
  AUTH=${VESK_DEMO_AUTH:-http://127.0.0.1:8080/auth/v1.0}
  CREDENTIALS="user = test:tester
key = testing"
  SWIFT=(swift -A "$AUTH" -U test:tester -K testing)
fi
cat >"$DEMO/demo.conf" <<CONF
[global]
auth = $AUTH
$CREDENTIALS
concurrency = 2
segment_size = 1MB
recursive = True
preserve_path = True
checker_interval = 10s

[$DEMO/folder]
container = vesk_demo
mode = sync
metadata = origin:demo
CONF

echo "Running: $BUILD_DIR/bin/vesk --config $DEMO/demo.conf --log-file $DEMO/vesk.log --stats-folder $DEMO/stats --once"
echo "(no metrics endpoint for the demo: --exporter-port off; run-once mode ends after the checker interval plus 60 s without new uploads)"
"$ROOT/$BUILD_DIR/bin/vesk" --config "$DEMO/demo.conf" --log-file "$DEMO/vesk.log" \
  --stats-folder "$DEMO/stats" --exporter-port off --once

echo
echo "Objects in container vesk_demo:"
"${SWIFT[@]}" list vesk_demo --lh
echo
echo "Log file:        $DEMO/vesk.log"
echo "Statistics:      $(ls "$DEMO"/stats/*.json 2>/dev/null | tr '\n' ' ')"
echo
echo "To run the agent for real: write a configuration with '$BUILD_DIR/bin/vesk config' (or copy"
echo "$DEMO/demo.conf), then '$BUILD_DIR/bin/vesk --config FILE --log-file FILE' or install it as a"
echo "service with '$BUILD_DIR/bin/vesk service install'."
