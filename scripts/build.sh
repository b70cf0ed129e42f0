#!/usr/bin/env bash
# Configures and builds everything the tests need. Usage:
#   scripts/build.sh [--sanitize] [--bench] [ninja targets...]
# The normal build goes to build/, the ASan+UBSan build to build-asan/;
# --bench adds the benchmarks. ccache is used when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAVIX_ONLY=)
if [ "${1:-}" = "--sanitize" ]; then
  shift
  build_dir=build-asan
  flags=(-DCMAKE_BUILD_TYPE=Debug -DQUAVIX_SANITIZE=ON -DQUAVIX_ONLY=)
fi
if [ "${1:-}" = "--bench" ]; then
  shift
  flags+=(-DQUAVIX_BENCHMARKS=ON)
fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build_dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs" ${1:+--target "$@"}
