#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures the build directory and builds it.
# TARGETS="a b" limits the build to those targets.
set -euo pipefail
dir=$1; shift
cd "$(dirname "$0")/.."
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@"
else
  # Again, quickly: packages installed since (GoogleTest for the tests) are found.
  cmake -S . -B "$dir" "$@" >/dev/null
fi
targets=()
for t in ${TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
