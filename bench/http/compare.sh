#!/usr/bin/env bash
# Side by side in one run, interleaved round by round: the service, another
# build of it (before a change), the Python peer and the C floor, on /health
# throughput, event-stream fan-out and start-up.
# Usage: bench/http/compare.sh [build-dir] [rounds] [before-dir]
# (before-dir holds a quavix-backend and a fixture_server built before a
# change; left out, only the tree's own binaries are measured)
#
# Optional, from the environment (unset: every measure, unpinned, as before):
#   MEASURES="fanout"         which of "health fanout startup" to run
#   NAMES="floor before after" which servers, in this order each round; the
#                             name floor-watch is the floor keeping its
#                             streams in the epoll set (FLOOR_STREAM_WATCH=1)
#   SERVER_CPU=11 CLIENT_CPU=12,13
#                             cores for the server and for the client
#                             (taskset), away from the machine's other work
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
before=${3:-}
measures=${MEASURES:-health fanout startup}
names=${NAMES:-floor before after peer}
floor="$build/bench/http/floor_server"
peer=bench/http/peer/peer_server.py
fanout="$build/bench/http/bench_sse_fanout"
client=()
[ -n "${CLIENT_CPU:-}" ] && client=(taskset -c "$CLIENT_CPU")
wrappers=$(mktemp -d)
trap 'rm -rf "$wrappers"' EXIT

# Prints the path to start the server `binary` by: itself, or a wrapper that
# sets `extra` in the environment and pins it to SERVER_CPU.
server_command() {
  local name=$1 binary=$2 extra=${3:-}
  if [ -z "${SERVER_CPU:-}" ] && [ -z "$extra" ]; then
    echo "$binary"
    return
  fi
  local wrapper="$wrappers/$name-$(basename "$binary")"
  local pin=""
  [ -n "${SERVER_CPU:-}" ] && pin="taskset -c $SERVER_CPU"
  printf '#!/bin/sh\n%s exec %s %q "$@"\n' "${extra:+export $extra;}" "$pin" "$(realpath "$binary")" >"$wrapper"
  chmod +x "$wrapper"
  echo "$wrapper"
}

echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)${SERVER_CPU:+, server on core $SERVER_CPU}${CLIENT_CPU:+, client on $CLIENT_CPU}"
for round in $(seq "$rounds"); do
  echo "== round $round"
  for name in $names; do
    extra=""
    case $name in
      floor) backend=$floor fixture=$floor ;;
      floor-watch) backend=$floor fixture=$floor extra=FLOOR_STREAM_WATCH=1 ;;
      before) [ -n "$before" ] || continue; backend=$before/quavix-backend fixture=$before/fixture_server ;;
      after) backend=$build/app/quavix-backend/quavix-backend fixture=$build/tests/support/fixture_server ;;
      peer) /usr/bin/python3 -c 'import fastapi, uvicorn' 2>/dev/null || continue
        backend=$peer fixture=$peer ;;
      *) echo "unknown server name: $name" >&2; exit 2 ;;
    esac
    backend=$(server_command "$name" "$backend" "$extra")
    fixture=$(server_command "$name" "$fixture" "$extra")
    line="$name:"
    if [[ " $measures " == *" health "* ]]; then
      health=$("${client[@]}" bash bench/http/throughput.sh "$build" 5 health "$backend" |
        awk '/requests in/ {n = $1} /Requests\/sec/ {r = $2} /server CPU/ {c = $3}
             END {printf "%s req/s, %.1f us of CPU a request", r, c * 1e6 / n}')
      line="$line health ${health};"
    fi
    if [[ " $measures " == *" fanout "* ]]; then
      stream=$("${client[@]}" "$fanout" 1000 5 "$fixture" | sed -n 's/^closing event[^:]*: //p')
      line="$line closing event: ${stream};"
    fi
    if [[ " $measures " == *" startup "* ]]; then
      start=$("${client[@]}" "$build/bench/http/bench_startup" 15 "$backend" 2>/dev/null | tr '\n' ' ')
      line="$line start-up: ${start}"
    fi
    echo "${line%;}"
  done
done
