#!/usr/bin/env bash
# Installs what is needed, builds from clean and runs every test; then builds
# again with AddressSanitizer/UBSan and runs the unit and driver tests there.
# QUORVANE_SKIP_SANITIZERS=1 runs only the first stage; between the two the
# .deb is built, installed, tried and removed (scripts/test-package.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS=$(nproc)

# The sources keep the repository's .clang-format layout.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror
fi

BUILD_DIR=${QUORVANE_BUILD_DIR:-build/ci}
rm -rf "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_BUILD_TESTS=ON -DQUORVANE_WERROR=ON
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300

# The Debian package: built, installed on this machine, used through isql and
# removed again (root only; QUORVANE_SKIP_PACKAGE=1 skips it).
if [ "${QUORVANE_SKIP_PACKAGE:-0}" != "1" ]; then
  QUORVANE_PKG_JOBS="$JOBS" bash scripts/test-package.sh "$BUILD_DIR"
fi

if [ "${QUORVANE_SKIP_SANITIZERS:-0}" != "1" ]; then
  ASAN_DIR=${QUORVANE_ASAN_BUILD_DIR:-build/ci-asan}
  rm -rf "$ASAN_DIR"
  cmake -S . -B "$ASAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=address -DQUORVANE_BUILD_TESTS=ON
  cmake --build "$ASAN_DIR" -j "$JOBS"
  # The Driver Manager tests load the driver into isql and python, which are
  # not instrumented: they run in the first stage only.
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
    ctest --test-dir "$ASAN_DIR" --output-on-failure -j "$JOBS" --timeout 300 -L 'unit|driver'
fi
