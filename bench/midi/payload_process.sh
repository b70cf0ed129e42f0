#!/usr/bin/env bash
# One whole process each, interleaved run by run: `quavix-midi payload CLIP`
# (and any other builds of it given after the clip) against python3-mido doing
# the same (read, payload, compact JSON text on standard output), output to
# /dev/null. Prints each command's median and best wall time in ms.
# Usage: bench/midi/payload_process.sh BUILD_DIR CLIP [RUNS] [OTHER_QUAVIX_MIDI...]
# (make the 50,000-note clip with BUILD_DIR/bench/midi/midi_bench --make-clip CLIP)
set -euo pipefail
build=${1:?build directory}
clip=${2:?clip}
runs=${3:-30}
shift $(($# < 3 ? $# : 3))
tools=("$build/tools/midi/quavix-midi" "$@")
here=$(dirname "$0")
names=()
for tool in "${tools[@]}"; do names+=("$tool payload $clip"); done
names+=("/usr/bin/python3 $here/mido_baseline.py --text $clip")
declare -A times
for _ in $(seq "$runs"); do
  for i in "${!names[@]}"; do
    start=$(date +%s%N)
    ${names[$i]} >/dev/null
    end=$(date +%s%N)
    times[$i]+="$(((end - start) / 1000)) "
  done
done
echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), $runs runs each"
for i in "${!names[@]}"; do
  echo "${times[$i]}" | tr ' ' '\n' | sed '/^$/d' | sort -n |
    awk -v name="${names[$i]}" '{t[NR] = $1} END {printf "%8.2f ms median %8.2f ms best  %s\n", t[int((NR + 1) / 2)] / 1000, t[1] / 1000, name}'
done
