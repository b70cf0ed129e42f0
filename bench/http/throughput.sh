#!/usr/bin/env bash
# Request throughput on a trivial authenticated route (a job snapshot) with 64
# keep-alive connections. Usage: bench/http/throughput.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
server="$build/tests/support/fixture_server"
log=$(mktemp)
QUAVIX_API_PORT=0 QUAVIX_API_TOKEN=bench "$server" >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 100); do grep -q "listening on" "$log" && break; sleep 0.05; done
port=$(grep -o 'listening on http://[^ ]*' "$log" | sed 's/.*://')
job=$(curl -s -H 'Authorization: Bearer bench' -d '{}' "http://127.0.0.1:$port/api/v1/test/jobs" | sed 's/.*"job_id":"\([^"]*\)".*/\1/')
wrk -t2 -c64 -d"${seconds}s" --latency -H 'Authorization: Bearer bench' "http://127.0.0.1:$port/api/v1/jobs/$job"
