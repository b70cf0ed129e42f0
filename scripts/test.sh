#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Usage: scripts/test.sh [--sanitize]   (--sanitize: ASan+UBSan build in build-asan/)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir=build
if [ "${1:-}" = "--sanitize" ]; then build_dir=build-asan; fi
bash scripts/build.sh "$@"
# Test-only npm packages (a third-party provider mock and the providers' SDK
# types) from the npm registry, exactly as locked; the checks that need them
# skip with a message where node is missing.
if command -v npm >/dev/null 2>&1; then
  bash tests/llm/npm/install.sh >/dev/null || echo "npm packages for the provider checks could not be installed"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" --timeout 300
