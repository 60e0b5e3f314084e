#!/usr/bin/env bash
# Installs what is missing, builds the project twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test of both builds headless.
# Exits non-zero when anything fails.
#
# On two cores the whole run takes about 35 to 60 minutes (each build 5 to 15, each test run
# 10 to 25). It says which of its four steps runs and how long each took; the builds print
# their compiler lines ("[12/181] Building ..."), the test runs one line per test as it ends
# ("57/1017 Test  #57: ConnectionDialog.EnterAcceptsAndEscapeCancels ....   Passed  0.21 sec").
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

started=$SECONDS
# step TEXT COMMAND...: runs the command with a line before and after it.
step() {
  local what=$1 began=$SECONDS
  shift
  echo "== $what (started after $(( (began - started) / 60 )) min)"
  "$@"
  echo "== $what: done in $(( (SECONDS - began) / 60 )) min $(( (SECONDS - began) % 60 )) s"
}

step "1/4 plain build" scripts/build.sh build -DNVX_WERROR=ON
step "2/4 tests of the plain build" \
  bash -c 'cd build && ctest --output-on-failure -j2 --timeout 600'

step "3/4 sanitizer build" scripts/build.sh build-asan -DNVX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
step "4/4 tests of the sanitizer build" \
  bash -c 'cd build-asan && ctest --output-on-failure -j2 --timeout 900'
echo "All tests passed (in $(( (SECONDS - started) / 60 )) min)."
