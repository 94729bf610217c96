#!/usr/bin/env bash
# The driver's main job, end to end: builds the driver, then scripts/demo/run.sh
# registers it in a private odbcinst.ini, starts the fake BI server with the
# demo catalog and runs a query through unixODBC's isql, printing the rows.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/install-deps.sh
BUILD_DIR=${QUORVANE_BUILD_DIR:-build/release}
# The fake BI server is built with the test tree.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_TESTS=ON
cmake --build "$BUILD_DIR" -j "$(nproc)" --target ksquorvane fake_bi_server quorvanecfg
exec bash scripts/demo/run.sh "$BUILD_DIR"
