#!/usr/bin/env bash
# Runs the demo against an existing build: registers the driver in a private
# odbcinst.ini, starts the fake BI server with the demo catalog and answers,
# runs the demo query through unixODBC's isql and prints the rows. Exits
# non-zero when the query fails or no row arrives.
#   scripts/demo/run.sh BUILD_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=$(readlink -f "${1:?usage: run.sh BUILD_DIR}")
DRIVER="$BUILD_DIR/odbc/libksquorvane.so"
FAKE="$BUILD_DIR/tests/fakes/fake_bi_server"
CFG="$BUILD_DIR/cfgtool/quorvanecfg"
for f in "$DRIVER" "$FAKE" "$CFG"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "demo: $f is missing; build the tree first (bash scripts/demo.sh)" >&2; exit 1; }
done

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
"$CFG" --version

"$FAKE" --scenario "$ROOT/scripts/demo/scenario.json" --port-file "$DEMO_DIR/port" \
  --log "$DEMO_DIR/requests.jsonl" >"$DEMO_DIR/fake.out" 2>&1 &
FAKE_PID=$!
for _ in $(seq 1 100); do
  [ -s "$DEMO_DIR/port" ] && break
  sleep 0.1
done
[ -s "$DEMO_DIR/port" ] || { echo "demo: the fake BI server did not start:" >&2; cat "$DEMO_DIR/fake.out" >&2; exit 1; }
PORT=$(cat "$DEMO_DIR/port")

printf '[Quorvane Driver]\nDescription=Quorvane ODBC driver\nDriver=%s\n' "$DRIVER" >"$DEMO_DIR/odbcinst.ini"
printf '[QuorvaneDemo]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=%s\n' "$PORT" >"$DEMO_DIR/odbc.ini"

echo "Driver library: $DRIVER"
echo "Fake BI server: http://127.0.0.1:$PORT/analytics (scenario scripts/demo/scenario.json)"
echo "Query:"
cat "$ROOT/scripts/demo/query.sql"
status=0
isql -b -v -m30 QuorvaneDemo demo demo <"$ROOT/scripts/demo/query.sql" | tee "$DEMO_DIR/isql.out" || status=$?
echo "Requests the BI server received:"
grep -o '"operation":"[A-Za-z]*"' "$DEMO_DIR/requests.jsonl" | cut -d'"' -f4 | tr '\n' ' ' || true
echo
if [ "$status" -ne 0 ] || grep -q -e '^\[ISQL\]ERROR' -e '^\[[0-9A-Z]\{5\}\]' "$DEMO_DIR/isql.out"; then
  echo "demo: the query failed (isql exit code $status)" >&2
  exit 1
fi
rows=$(sed -n 's/^\([0-9][0-9]*\) rows\{0,1\} fetched$/\1/p' "$DEMO_DIR/isql.out" | tail -1)
if [ -z "$rows" ] || [ "$rows" -eq 0 ]; then
  echo "demo: no row arrived" >&2
  exit 1
fi
echo "demo: $rows rows"
