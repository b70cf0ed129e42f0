#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the test suite.
# Usage: scripts/test.sh [--sanitize] [--filter REGEX | -R REGEX] [other ctest options...]
#   --sanitize       ASan+UBSan build in build-asan/
#   --filter REGEX   run only the tests whose names match (ctest -R); test names are
#                    "<binary prefix>.<Suite>.<Test>", e.g. --filter 'midi\.MidiTool'
# Other options go to ctest as they are (e.g. -E REGEX, --repeat until-fail:3).
# Without options it runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build
build_flags=()
if [ "${1:-}" = "--sanitize" ]; then
  shift
  build_dir=build-asan
  build_flags=(--sanitize)
fi
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --filter)
      [ $# -ge 2 ] || { echo "test.sh: --filter needs a REGEX" >&2; exit 2; }
      ctest_args+=(-R "$2")
      shift 2
      ;;
    --filter=*)
      ctest_args+=(-R "${1#--filter=}")
      shift
      ;;
    *)
      ctest_args+=("$1")
      shift
      ;;
  esac
done
bash scripts/setup.sh
bash scripts/build.sh "${build_flags[@]}"
# Test-only npm packages (a third-party provider mock, the providers' SDK
# types and an OpenAPI validator) from the npm registry, exactly as locked;
# the checks that need them skip with a message where node is missing.
if command -v npm >/dev/null 2>&1; then
  bash tests/llm/npm/install.sh >/dev/null || echo "npm packages for the provider checks could not be installed"
  bash tests/app/npm/install.sh >/dev/null || echo "the OpenAPI validator could not be installed"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" --timeout 300 \
  ${ctest_args[@]+"${ctest_args[@]}"}
