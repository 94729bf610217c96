#!/usr/bin/env bash
# The driver's main job, end to end: builds the driver, registers it in a
# private odbcinst.ini, starts the fake BI server with the demo catalog and
# runs a query through unixODBC's isql, printing the rows.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/install-deps.sh
BUILD_DIR=${QUORVANE_BUILD_DIR:-build/release}
# The fake BI server is built with the test tree.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_TESTS=ON
cmake --build "$BUILD_DIR" -j "$(nproc)" --target ksquorvane fake_bi_server quorvanecfg
DRIVER=$(readlink -f "$BUILD_DIR/odbc/libksquorvane.so")
FAKE=$(readlink -f "$BUILD_DIR/tests/fakes/fake_bi_server")

DEMO_DIR=$(mktemp -d)
FAKE_PID=""
cleanup() {
  if [ -n "$FAKE_PID" ]; then
    kill "$FAKE_PID" 2>/dev/null || true
    wait "$FAKE_PID" 2>/dev/null || true
  fi
  rm -rf "$DEMO_DIR"
}
trap cleanup EXIT

# Everything the driver and the Driver Manager read or write stays in DEMO_DIR.
export ALLUSERSPROFILE="$DEMO_DIR" ODBCSYSINI="$DEMO_DIR" ODBCINI="$DEMO_DIR/odbc.ini"
"$BUILD_DIR/cfgtool/quorvanecfg" --version

"$FAKE" --scenario "$ROOT/scripts/demo/scenario.json" --port-file "$DEMO_DIR/port" \
  --log "$DEMO_DIR/requests.jsonl" >"$DEMO_DIR/fake.out" 2>&1 &
FAKE_PID=$!
for _ in $(seq 1 100); do
  [ -s "$DEMO_DIR/port" ] && break
  sleep 0.1
done
[ -s "$DEMO_DIR/port" ] || { echo "The fake BI server did not start:"; cat "$DEMO_DIR/fake.out"; exit 1; }
PORT=$(cat "$DEMO_DIR/port")

printf '[Quorvane Driver]\nDescription=Quorvane ODBC driver\nDriver=%s\n' "$DRIVER" >"$DEMO_DIR/odbcinst.ini"
printf '[QuorvaneDemo]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=%s\n' "$PORT" >"$DEMO_DIR/odbc.ini"

echo "Driver library: $DRIVER"
echo "Fake BI server: http://127.0.0.1:$PORT/analytics (scenario scripts/demo/scenario.json)"
echo "Query:"
cat scripts/demo/query.sql
isql -b -v -m30 QuorvaneDemo demo demo <scripts/demo/query.sql
echo "Requests the BI server received:"
grep -o '"operation":"[A-Za-z]*"' "$DEMO_DIR/requests.jsonl" | cut -d'"' -f4 | tr '\n' ' '
echo
