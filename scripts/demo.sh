#!/usr/bin/env bash
# Builds the driver and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${QUORVANE_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" -j "$(nproc)"
DEMO_DIR=$(mktemp -d)
export ALLUSERSPROFILE="$DEMO_DIR"
"$BUILD_DIR/cfgtool/quorvanecfg" --version
echo "Driver library: $(readlink -f "$BUILD_DIR/odbc/libksquorvane.so")"
