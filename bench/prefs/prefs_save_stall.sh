#!/usr/bin/env bash
# How long the settings and watch read routes wait while the preferences file
# is being saved. The preferences file carries one large extra member (the
# service writes such members back on every save); one client saves the
# hotkey settings in a loop while another reads GET /settings/hotkeys and
# GET /watch/status and records each answer's time.
# Usage: bench/prefs/prefs_save_stall.sh [build-dir] [size-MB] [reads]
set -euo pipefail
build=${1:-build}
size_mb=${2:-100}
reads=${3:-40}
server="$build/app/quavix-backend/quavix-backend"
root=$(mktemp -d)
mkdir -p "$root/home/Documents" "$root/tmp" "$root/data"
python3 - "$root/home/.orvane_app_prefs" "$size_mb" <<'PY'
import json, sys
path, size = sys.argv[1], int(sys.argv[2])
with open(path, "w") as out:
    json.dump({"selected_program": "ableton", "window_cache": "x" * (size * 1000 * 1000)}, out)
PY
log="$root/log"
env HOME="$root/home" TMPDIR="$root/tmp" QUAVIX_DATA_DIR="$root/data" QUAVIX_API_PORT=0 QUAVIX_API_TOKEN=bench \
  QUAVIX_DISABLE_HOTKEY_RUNTIME=1 "$server" >"$log" 2>&1 &
pid=$!
saver=
trap 'kill $pid $saver 2>/dev/null; rm -rf "$root"' EXIT
for _ in $(seq 400); do grep -q "listening on" "$log" && break; sleep 0.05; done
port=$(grep -o 'listening on http://[^ ]*' "$log" | sed 's/.*://')
base="http://127.0.0.1:$port/api/v1"
auth=(-H 'Authorization: Bearer bench')

measure() {  # route, label: prints median and max of $reads answers in ms
  for _ in $(seq "$reads"); do
    curl -s -o /dev/null -w '%{time_total}\n' "${auth[@]}" "$base$1"
  done | sort -n | awk -v label="$2" '{t[NR]=$1*1000} END {printf "%-40s median %7.1f ms  max %7.1f ms  (n=%d)\n", label, t[int((NR+1)/2)], t[NR], NR}'
}

measure /settings/hotkeys "GET /settings/hotkeys, idle"
measure /watch/status "GET /watch/status, idle"
start=$(date +%s.%N)
curl -s -o /dev/null "${auth[@]}" -X PUT -H 'Content-Type: application/json' -d '{}' "$base/settings/hotkeys"
echo "one save of the ${size_mb} MB file: $(echo "$(date +%s.%N) - $start" | bc) s"
(while :; do
  curl -s -o /dev/null "${auth[@]}" -X PUT -H 'Content-Type: application/json' -d '{}' "$base/settings/hotkeys"
done) &
saver=$!
measure /settings/hotkeys "GET /settings/hotkeys, saves running"
measure /watch/status "GET /watch/status, saves running"
