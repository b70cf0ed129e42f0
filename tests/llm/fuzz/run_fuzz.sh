#!/usr/bin/env bash
# Builds the extraction fuzz target with clang's libFuzzer (plus AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs it on a copy of the corpus.
# Usage: tests/llm/fuzz/run_fuzz.sh [seconds=60] [extra libFuzzer flags...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
seconds="${1:-60}"
shift || true
out="${FUZZ_OUT:-$(mktemp -d)}"
mkdir -p "$out"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root/src" \
  "$here/extract_json_fuzz.cpp" "$root/src/llm/extraction.cpp" "$root/src/core/env.cpp" "$root/src/core/json.cpp" \
  $(pkg-config --cflags --libs fmt) -o "$out/extract_json_fuzz"
mkdir -p "$out/corpus"
cp "$here"/corpus/* "$out/corpus/"
"$out/extract_json_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 "$@" "$out/corpus"
echo "fuzzer and grown corpus in $out"
