#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost-all-dev libcpprest-dev rapidjson-dev librapidxml-dev libgumbo-dev
  libssl-dev libminizip-dev zlib1g-dev libcurl4-openssl-dev libpsl-dev publicsuffix
  unixodbc unixodbc-dev odbcinst bison flex
  libgtest-dev libgmock-dev googletest
  python3 python3-pyodbc openssl procps libxml2-utils acl libsqlite3-dev
  php-cli php-odbc libdbd-odbc-perl
  libnewt-dev libslang2-dev tmux locales clang-format git valgrind
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The number-format tests read German separators: the de_DE locale must exist.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
