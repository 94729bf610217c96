#!/usr/bin/env bash
# Builds the .deb (in build/ci-pkg), checks its size and that its binaries
# carry no debug symbols, installs it on this machine, checks that unixODBC
# lists the driver (with its description), the modes of the installation
# folder, that isql connects
# through the installed driver to the fake BI server as root and as a normal
# user (an id without a password entry, HOME set) whose first connect keeps
# its log in its own folder without warnings, then removes (purges) the
# package and checks that no driver entry and no user's session service is
# left. Needs root (CI runs as root): without it nothing is done. When a
# quorvane package is installed already, the built one is checked but not
# installed, and the installed one is left untouched. Everything it adds is removed again on
# any exit, and an installation folder a former use left is put back; only the
# log lines of this run are judged. Data sources live in a private ODBCINI, so
# tests running at the same time (which use their own ODBCSYSINI) are not
# disturbed.
#
#   bash scripts/test-package.sh [BUILD_DIR_OF_THE_TESTS]
# The fake BI server is taken from BUILD_DIR_OF_THE_TESTS (default build/ci).
set -euo pipefail
cd "$(dirname "$0")/.."
TEST_BUILD=${1:-build/ci}
# A folder of its own: build/pkg is where README.md's package command leaves
# the .deb a user may be about to install.
PKG_BUILD=${QUORVANE_PKG_BUILD_DIR:-build/ci-pkg}

if [ "$(id -u)" != 0 ]; then
    echo "test-package: skipped: installing the package needs root (dpkg -i); nothing was built or installed" >&2
    exit 0
fi
# A quorvane package installed on this machine (README.md's install section
# leaves one) is the user's: the package built here is checked without
# being installed, and the installed one is left as it is.
INSTALLED=$(dpkg-query -W -f='${Status} ${Version}' quorvane 2>/dev/null | sed -n 's/^install ok installed //p' || true)

rm -rf "$PKG_BUILD"
cmake -S . -B "$PKG_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
      -DQUORVANE_BUILD_TESTS=OFF ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER}
cmake --build "$PKG_BUILD" -j "${QUORVANE_PKG_JOBS:-$(nproc)}" --target ksquorvane quorvanecfg ksqvservice
(cd "$PKG_BUILD" && cpack -G DEB)
DEB=$(ls "$PKG_BUILD"/quorvane_*.deb)
dpkg-deb -c "$DEB"
fail() { echo "test-package: $*" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# What the package holds, read from the .deb itself: the three programs,
# stripped, a few megabytes in all.
mkdir "$WORK/deb"
dpkg-deb -x "$DEB" "$WORK/deb"
SIZE_KB=$(dpkg-deb -f "$DEB" Installed-Size)
echo "test-package: installed size ${SIZE_KB} KB"
[ "$SIZE_KB" -lt 20480 ] || fail "installed size ${SIZE_KB} KB"
for bin in "$WORK"/deb/usr/lib/*/odbc/libksquorvane.so "$WORK/deb/usr/bin/quorvanecfg" "$WORK/deb/usr/sbin/ksqvservice"; do
    [ -f "$bin" ] || fail "the package has no ${bin#"$WORK/deb"}"
    ! readelf -S "$bin" | grep -q '\.debug_' || fail "${bin#"$WORK/deb"} carries debug symbols"
done
if [ -n "$INSTALLED" ]; then
    echo "test-package: skipped installing: quorvane $INSTALLED is installed on this machine and is left as it is;" \
         "the package built here ($DEB) was checked without installing it (remove the installed one with" \
         "'dpkg -P quorvane' to run the install test)"
    exit 0
fi
SERVER_PID=
DATA=/var/lib/Kestrova/Quorvane
# An installation folder a former use of the driver left (settings, logs) is
# put back after the purge below, which removes the folder whole.
PRIOR=
if [ -d "$DATA" ]; then
    PRIOR="$WORK/prior-data"
    cp -a "$DATA" "$PRIOR"
fi
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
    dpkg -P quorvane >/dev/null 2>&1 || true
    if [ -n "$PRIOR" ] && [ ! -e "$DATA" ]; then
        mkdir -p "$(dirname "$DATA")"
        cp -a "$PRIOR" "$DATA"
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

# Only the log lines this run writes are judged: each log of the installation
# is read from where it ended before the install (from its start when it is
# new, or was rotated or cut since).
declare -A LOG_START=()
for log in "$DATA"/logs/*.log; do
    [ -f "$log" ] && LOG_START["$log"]="$(stat -c '%i %s' "$log")"
done
logged_since_start() {
    local log inode size start
    for log in "$DATA"/logs/*.log; do
        [ -f "$log" ] || continue
        start=0
        if [ -n "${LOG_START["$log"]:-}" ]; then
            read -r inode size <<<"${LOG_START["$log"]}"
            if [ "$inode" = "$(stat -c %i "$log")" ] && [ "$size" -le "$(stat -c %s "$log")" ]; then
                start=$size
            fi
        fi
        tail -c +$((start + 1)) "$log" | sed "s|^|$log: |"
    done
}

dpkg -i "$DEB" 2>&1 | tee "$WORK/install.out"
odbcinst -q -d | tee "$WORK/drivers"
grep -qx '\[Quorvane Driver\]' "$WORK/drivers"
grep -q "Driver=/usr/lib/.*/odbc/libksquorvane.so" /etc/odbcinst.ini
odbcinst -q -d -n "Quorvane Driver" | grep -q "^Description=."
DRIVER=$(ls /usr/lib/*/odbc/libksquorvane.so)
for bin in "$DRIVER" /usr/bin/quorvanecfg /usr/sbin/ksqvservice; do
    [ "$(stat -c '%U %a' "$bin")" = "root 755" ] || [ "$(stat -c '%U %a' "$bin")" = "root 644" ] ||
        fail "$bin: $(stat -c '%U %a' "$bin")"
done
# The installation folder: root's, readable by all; nothing in it for others to write.
[ "$(stat -c '%U %a' "$DATA")" = "root 755" ] || fail "$DATA: $(stat -c '%U %a' "$DATA")"
[ -z "$(find "$DATA" -perm /022)" ] || fail "writable by others: $(find "$DATA" -perm /022)"
for sub in logs sessions; do
    [ ! -d "$DATA/$sub" ] || [ "$(stat -c '%a' "$DATA/$sub")" = 700 ] || fail "$DATA/$sub: $(stat -c '%a' "$DATA/$sub")"
done
LOGGED=$(logged_since_start | grep -E "ERROR|WARN" || true)
[ -z "$LOGGED" ] || fail "the installation logged errors or warnings:
$LOGGED"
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

# A normal user's first connect after the install: the installation's
# settings, a folder of its own for the log and the session service.
USER_ID=4103
chmod 755 "$WORK"
chmod 644 "$ODBCINI"
mkdir -m 700 "$WORK/home"
# The user's own odbc.ini, as ~/.odbc.ini would be: unixODBC's installer
# library passes over a user file that its user cannot write.
install -m 600 -o "$USER_ID" -g "$USER_ID" "$ODBCINI" "$WORK/home/odbc.ini"
chown "$USER_ID:$USER_ID" "$WORK/home"
OWN="$WORK/home/.local/state/Kestrova/Quorvane"
echo quit | env -u ALLUSERSPROFILE -u XDG_STATE_HOME HOME="$WORK/home" ODBCINI="$WORK/home/odbc.ini" \
    setpriv --reuid=$USER_ID --regid=$USER_ID --clear-groups timeout 60 isql -v qv alice s3cret | tee "$WORK/user.out"
grep -q "Connected!" "$WORK/user.out"
[ "$(stat -c '%u %a' "$OWN")" = "$USER_ID 700" ] || fail "$OWN: $(stat -c '%u %a' "$OWN")"
[ "$(stat -c '%u' "$OWN/logs/quorvane.log")" = "$USER_ID" ] || fail "no log of the user's own"
! grep -E "ERROR|WARN" "$OWN/logs/quorvane.log" || fail "the user's connect logged errors or warnings"
grep -q "StartService:\[ksqvservice\] started succesfully" "$OWN/logs/quorvane.log" ||
    fail "the user's session service did not start"
SERVICE_PID=$(cut -d' ' -f1 "$OWN/sessions/ksqvservice.pid")
[ "$(stat -c '%u' "/proc/$SERVICE_PID")" = "$USER_ID" ] || fail "the user's service runs as another id"
[ "$(readlink "/proc/$SERVICE_PID/exe")" = /usr/sbin/ksqvservice ] || fail "the user's service is not /usr/sbin/ksqvservice"
grep -q "^Copyright: " /usr/share/doc/quorvane/copyright || fail "no copyright file"

# Removing the package ends every user's session service of the installation.
dpkg -P quorvane
for _ in $(seq 20); do readlink "/proc/$SERVICE_PID/exe" >/dev/null 2>&1 || break; sleep 0.2; done
! readlink "/proc/$SERVICE_PID/exe" >/dev/null 2>&1 || fail "the user's session service outlived the package"
if odbcinst -q -d | grep -qx '\[Quorvane Driver\]'; then
    echo "test-package: the driver entry is still there after removal" >&2
    exit 1
fi
test ! -e /usr/bin/quorvanecfg
echo "test-package: OK"
