#!/usr/bin/env bash
# Side by side in one run, interleaved round by round: the service, another
# build of it (before a change), the Python peer and the C floor, on /health
# throughput, event-stream fan-out and start-up.
# Usage: bench/http/compare.sh [build-dir] [rounds] [before-dir]
# (before-dir holds a quavix-backend and a fixture_server built before a
# change; left out, only the tree's own binaries are measured)
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
before=${3:-}
floor="$build/bench/http/floor_server"
peer=bench/http/peer/peer_server.py
fanout="$build/bench/http/bench_sse_fanout"
echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  echo "== round $round"
  for name in floor before after peer; do
    case $name in
      floor) backend=$floor fixture=$floor ;;
      before) [ -n "$before" ] || continue; backend=$before/quavix-backend fixture=$before/fixture_server ;;
      after) backend=$build/app/quavix-backend/quavix-backend fixture=$build/tests/support/fixture_server ;;
      peer) /usr/bin/python3 -c 'import fastapi, uvicorn' 2>/dev/null || continue
        backend=$peer fixture=$peer ;;
    esac
    health=$(bash bench/http/throughput.sh "$build" 5 health "$backend" |
      awk '/requests in/ {n = $1} /Requests\/sec/ {r = $2} /server CPU/ {c = $3}
           END {printf "%s req/s, %.1f us of CPU a request", r, c * 1e6 / n}')
    stream=$("$fanout" 1000 5 "$fixture" | sed -n 's/^closing event[^:]*: //p')
    start=$("$build/bench/http/bench_startup" 15 "$backend" 2>/dev/null | tr '\n' ' ')
    echo "$name: health ${health}; closing event: ${stream}; start-up: ${start}"
  done
done
