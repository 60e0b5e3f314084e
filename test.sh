#!/usr/bin/env bash
# Installs what is missing, builds the project twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test of both builds headless.
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

scripts/build.sh build -DNVX_WERROR=ON
(cd build && ctest --output-on-failure -j2 --timeout 600)

scripts/build.sh build-asan -DNVX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ctest --output-on-failure -j2 --timeout 900)
echo "All tests passed."
