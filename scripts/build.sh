#!/usr/bin/env bash
# Configures and builds everything the tests need. Usage:
#   scripts/build.sh [--sanitize] [--bench] [ninja targets...]
# The normal build goes to build/, the ASan+UBSan build to build-asan/;
# --bench adds the benchmarks. The two flags may come in either order, before
# the targets. ccache is used when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
bench=0
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=1 ;;
    --bench) bench=1 ;;
    --) shift; break ;;
    -*) echo "build.sh: unknown option $1 (known: --sanitize, --bench, then ninja targets)" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done

build_dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAVIX_ONLY=)
if [ "$sanitize" = 1 ]; then
  build_dir=build-asan
  flags=(-DCMAKE_BUILD_TYPE=Debug -DQUAVIX_SANITIZE=ON -DQUAVIX_ONLY=)
fi
if [ "$bench" = 1 ]; then flags+=(-DQUAVIX_BENCHMARKS=ON); fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build_dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs" ${1:+--target "$@"}
