#!/usr/bin/env bash
# Builds the .deb, installs it on this machine, checks that unixODBC lists the
# driver and that isql connects through the installed driver to the fake BI
# server, then removes (purges) the package and checks that no driver entry is
# left. Needs root (CI runs as root). Everything it adds is removed again on
# any exit; data sources live in a private ODBCINI, so tests running at the
# same time (which use their own ODBCSYSINI) are not disturbed.
#
#   bash scripts/test-package.sh [BUILD_DIR_OF_THE_TESTS]
# The fake BI server is taken from BUILD_DIR_OF_THE_TESTS (default build/ci).
set -euo pipefail
cd "$(dirname "$0")/.."
TEST_BUILD=${1:-build/ci}
PKG_BUILD=${QUORVANE_PKG_BUILD_DIR:-build/pkg}

if [ "$(id -u)" != 0 ]; then
    echo "test-package: needs root (dpkg -i); skipped" >&2
    exit 0
fi
if dpkg -s quorvane >/dev/null 2>&1; then
    echo "test-package: a quorvane package is installed already; not touching it" >&2
    exit 1
fi

rm -rf "$PKG_BUILD"
cmake -S . -B "$PKG_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
      -DQUORVANE_BUILD_TESTS=OFF ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER}
cmake --build "$PKG_BUILD" -j "${QUORVANE_PKG_JOBS:-$(nproc)}" --target ksquorvane quorvanecfg ksqvservice
(cd "$PKG_BUILD" && cpack -G DEB)
DEB=$(ls "$PKG_BUILD"/quorvane_*.deb)
dpkg-deb -c "$DEB"

WORK=$(mktemp -d)
SERVER_PID=
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
    dpkg -P quorvane >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT

dpkg -i "$DEB"
odbcinst -q -d | tee "$WORK/drivers"
grep -qx '\[Quorvane Driver\]' "$WORK/drivers"
grep -q "Driver=/usr/lib/.*/odbc/libksquorvane.so" /etc/odbcinst.ini
/usr/bin/quorvanecfg --help >/dev/null
/usr/sbin/ksqvservice --help >/dev/null

# The fake BI server of the test build, and a private user data source.
echo '{"users":[{"name":"alice","password":"s3cret"}],"serverVersion":"12.2.1.4.0"}' > "$WORK/scenario.json"
FAKE="$TEST_BUILD/tests/fakes/fake_bi_server"
"$FAKE" --scenario "$WORK/scenario.json" --port-file "$WORK/port" --log "$WORK/requests.jsonl" >"$WORK/fake.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
PORT=$(cat "$WORK/port")
export ODBCINI="$WORK/odbc.ini" ALLUSERSPROFILE="$WORK"
printf '[qv]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=%s\n' "$PORT" > "$ODBCINI"
echo quit | timeout 60 isql -v qv alice s3cret | tee "$WORK/isql.out"
grep -q "Connected!" "$WORK/isql.out"

dpkg -P quorvane
if odbcinst -q -d | grep -qx '\[Quorvane Driver\]'; then
    echo "test-package: the driver entry is still there after removal" >&2
    exit 1
fi
test ! -e /usr/bin/quorvanecfg
echo "test-package: OK"
