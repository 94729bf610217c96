#!/bin/bash
# quorvanecfg's Create, Update and Delete of a data source in an odbc.ini of
# many sections (other drivers' data sources), each timed whole:
#   bench/cfg_large_ini.sh <quorvanecfg> <libksquorvane.so> [sections]
# Prints one "BENCH cfg_large_ini ..." line per command, and a line for one
# read of the file by unixODBC's odbcinst, for comparison.
set -u
CFG=$1
DRIVER=$2
SECTIONS=${3:-5000}
if [ ! -x "$CFG" ] || [ ! -f "$DRIVER" ]; then
  echo "BENCH cfg_large_ini skipped: quorvanecfg or the driver library is not built"
  exit 0
fi
WORK=$(mktemp -d /tmp/qvcfgbench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/bin"
cp "$CFG" "$WORK/bin/quorvanecfg"
cp "$DRIVER" "$WORK/bin/libksquorvane.so"
: >"$WORK/odbcinst.ini"
awk -v n="$SECTIONS" 'BEGIN {
  print "; data sources of this machine"
  for (i = 0; i < n; i++)
    printf "[Other%d]\nDriver=Other Driver\nDatabase=db%d\nServer=host%d.example\n\n", i, i, i
  print "[Big]\nDriver=Quorvane Driver\nSERVER=big.example\nPORT=9502"
}' >"$WORK/odbc.ini"
export ODBCSYSINI="$WORK" ODBCINI="$WORK/odbc.ini" ALLUSERSPROFILE="$WORK" HOME="$WORK"
echo '{"DataSourceName":"New","ServerName":"new.example","Port":"1"}' >"$WORK/create.json"
echo '{"DataSourceName":"Big","ServerName":"b.example","Description":"changed"}' >"$WORK/update.json"
echo '{"DataSourceName":"New"}' >"$WORK/delete.json"
bytes=$(stat -c %s "$WORK/odbc.ini")
timed() {  # label, command...
  local label=$1; shift
  local start end out rc
  start=$(date +%s.%N)
  out=$("$@" 2>&1); rc=$?
  end=$(date +%s.%N)
  echo "BENCH cfg_large_ini op=$label sections=$SECTIONS bytes=$bytes rc=$rc s=$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.3f", b-a}')"
  [ $rc -eq 0 ] || echo "  $(echo "$out" | tr '\n' ' ' | cut -c1-300)"
}
timed odbcinst_read odbcinst -q -s -n Big
timed create "$WORK/bin/quorvanecfg" /Create-DataSource "$WORK/create.json"
timed update "$WORK/bin/quorvanecfg" /Update-DataSource "$WORK/update.json"
timed delete "$WORK/bin/quorvanecfg" /Delete-DataSource "$WORK/delete.json"
