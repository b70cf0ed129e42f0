#!/usr/bin/env bash
# Builds every libFuzzer target in one clang tree (build-fuzz/, AddressSanitizer
# and UBSan) and runs them side by side, each on a scratch copy of its corpus.
#
#   scripts/fuzz.sh [options] [target...]
#     --time SECONDS   time budget per target (default 60; 0: no time limit)
#     --runs N         executions per target (default: no limit)
#     --jobs N         targets running at once (default 2)
#     --lean           keep no allocation stacks (ASan's malloc_context_size=0):
#                      about 30 % more executions on the allocation-heavy targets;
#                      a finding's report then lacks where the memory was
#                      allocated and freed, so rerun its input without --lean
#     --merge          minimise the grown corpora back into the repository
#     --merge-only DIR minimise the grown corpora of an earlier run's --out DIR
#                      back into the repository, and stop
#     --build-only     build the targets and stop
#     --no-build       run what build-fuzz/ already holds
#     --out DIR        where scratch corpora, logs and findings go (default: a new temporary folder)
#     --list           name the targets and stop
#     any other -flag=value is passed on to every fuzzer (e.g. -max_len=4096)
#
# The fuzzers run at nice 19 (FUZZ_NICE overrides); the build at the
# ordinary priority of any build (FUZZ_BUILD_NICE overrides). Prints one line per target with its
# executions, rate, corpus size and findings; exits 1 when any target left a
# crash, leak, timeout or out-of-memory file, or failed in another way.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

# name | binary in the build tree | corpus in the repository | -max_len
TARGETS=(
  "http_model|tests/http/http_model_fuzzer|tests/http/fuzz/corpus/model|65536"
  "llm_extract_json|tests/llm/llm_extract_json_fuzzer|tests/llm/fuzz/corpus|65536"
  "midi_reader|tests/midi/midi_reader_fuzzer|tests/midi/fuzz/corpus/reader|16384"
  "midi_segments|tests/midi/midi_segments_fuzzer|tests/midi/fuzz/corpus/segments|8192"
  "midi_tuples|tests/midi/midi_tuples_fuzzer|tests/midi/fuzz/corpus/tuples|8192"
  "pipeline_editor_answer|tests/pipeline/pipeline_editor_answer_fuzzer|tests/pipeline/fuzz/corpus/editor_answer|16384"
)

seconds=60
runs=""
jobs=2
merge=0
lean=0
merge_only=0
build_step=1
run_step=1
out=""
extra=()
wanted=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --merge) merge=1; shift ;;
    --lean) lean=1; shift ;;
    --merge-only) merge=1; build_step=0; merge_only=1; out="$2"; shift 2 ;;
    --build-only) run_step=0; shift ;;
    --no-build) build_step=0; shift ;;
    --out) out="$2"; shift 2 ;;
    --list) for t in "${TARGETS[@]}"; do echo "${t%%|*}"; done; exit 0 ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) extra+=("$1"); shift ;;
    *) wanted+=("$1"); shift ;;
  esac
done

selected=()
for t in "${TARGETS[@]}"; do
  name="${t%%|*}"
  if [ ${#wanted[@]} -eq 0 ] || [[ " ${wanted[*]} " == *" $name "* ]]; then
    selected+=("$t")
  fi
done
if [ ${#selected[@]} -eq 0 ]; then
  echo "fuzz.sh: no such target: ${wanted[*]} (see --list)" >&2
  exit 2
fi

nice_cmd=(nice -n "${FUZZ_NICE:-19}")

if [ "$build_step" = 1 ]; then
  bash "$root/scripts/setup.sh" --fuzz
  names=()
  for t in "${selected[@]}"; do
    IFS='|' read -r _ binary _ _ <<<"$t"
    names+=("$(basename "$binary")")
  done
  build_nice=(nice -n "${FUZZ_BUILD_NICE:-0}")
  CC=clang CXX=clang++ "${build_nice[@]}" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUAVIX_ONLY= -DQUAVIX_FUZZ=ON -DQUAVIX_SANITIZE=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
  "${build_nice[@]}" cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-2}" --target "${names[@]}"
fi
# Minimises each selected target's kept corpus together with its grown
# scratch corpus in $out into a fresh folder, which then replaces the kept one.
merge_corpora() {
  local name binary corpus max_len merged before
  for t in "${selected[@]}"; do
    IFS='|' read -r name binary corpus max_len <<<"$t"
    if [ ! -d "$out/$name/corpus" ]; then
      echo "fuzz.sh: no grown corpus in $out/$name (skipped)" >&2
      continue
    fi
    merged="$out/$name/merged"
    rm -rf "$merged"
    mkdir -p "$merged"
    # A fresh folder first, so that inputs the grown corpus makes redundant go too.
    "${nice_cmd[@]}" "$build/$binary" -merge=1 -max_len="$max_len" -timeout=10 "$merged" "$root/$corpus" \
      "$out/$name/corpus" >"$out/$name/merge.log" 2>&1
    before=$(find "$root/$corpus" -type f | wc -l)
    # Hand-named seeds (regressions, samples) stay; libFuzzer names by hash.
    find "$root/$corpus" -maxdepth 1 -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
    cp "$merged"/* "$root/$corpus/"
    echo "merged $name: $before -> $(find "$root/$corpus" -type f | wc -l) inputs in $corpus"
  done
}

if [ "$merge_only" = 1 ]; then
  merge_corpora
  exit 0
fi
[ "$run_step" = 1 ] || exit 0

out="${out:-$(mktemp -d /tmp/quavix-fuzz.XXXXXX)}"
mkdir -p "$out"
limits=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
if [ "$lean" = 1 ]; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}malloc_context_size=0"
fi
[ "$seconds" != 0 ] && limits+=(-max_total_time="$seconds")
[ -n "$runs" ] && limits+=(-runs="$runs")

# Runs one target in $out/<name>/: corpus/ (the scratch copy), findings/, log.
run_target() {
  local name="$1" binary="$2" corpus="$3" max_len="$4"
  local dir="$out/$name"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/findings"
  cp -r "$root/$corpus/." "$dir/corpus/"
  local start end
  start=$(date +%s)
  set +e
  "${nice_cmd[@]}" "$build/$binary" "${limits[@]}" -max_len="$max_len" -artifact_prefix="$dir/findings/" \
    "${extra[@]}" "$dir/corpus" >"$dir/log" 2>&1
  echo $? >"$dir/status"
  set -e
  end=$(date +%s)
  echo $((end - start)) >"$dir/seconds"
}

echo "fuzzing ${#selected[@]} target(s), $jobs at a time, in $out"
running=0
for t in "${selected[@]}"; do
  IFS='|' read -r name binary corpus max_len <<<"$t"
  if [ ! -x "$build/$binary" ]; then
    echo "fuzz.sh: $build/$binary is missing (build first)" >&2
    exit 2
  fi
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" "$binary" "$corpus" "$max_len" &
  running=$((running + 1))
done
wait

fuzz_stat() { grep -m1 "^stat::$1:" "$2" | awk '{print $2}'; }
failed=0
printf '%-24s %12s %9s %8s %8s  %s\n' target executions "exec/s" seconds corpus findings
for t in "${selected[@]}"; do
  IFS='|' read -r name binary corpus max_len <<<"$t"
  dir="$out/$name"
  execs=$(fuzz_stat number_of_executed_units "$dir/log")
  rate=$(fuzz_stat average_exec_per_sec "$dir/log")
  size=$(find "$dir/corpus" -type f | wc -l)
  findings=$(find "$dir/findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) -printf '%f ' | sed 's/ $//')
  status=$(cat "$dir/status")
  if [ -n "$findings" ] || [ "$status" != 0 ]; then
    failed=1
    [ -n "$findings" ] || findings="exit status $status, see $dir/log"
  fi
  printf '%-24s %12s %9s %8s %8s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "$(cat "$dir/seconds")" "$size" \
    "${findings:-none}"
done

[ "$merge" = 1 ] && merge_corpora
exit "$failed"
