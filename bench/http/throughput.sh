#!/usr/bin/env bash
# Request throughput with 64 keep-alive connections on a job snapshot (a
# trivial authenticated route answered on the event loop) or on /health (which
# reads the key settings, with a 23-line .env in place).
# Usage: bench/http/throughput.sh [build-dir] [seconds] [job|health] [server]
# (server: another binary to measure, such as bench/http/peer/peer_server.py)
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
route=${3:-job}
# /health is measured on the service itself; a job snapshot needs the test
# server's job route.
if [ "$route" = health ]; then
  server=${4:-"$build/app/quavix-backend/quavix-backend"}
else
  server=${4:-"$build/tests/support/fixture_server"}
fi
log=$(mktemp)
app=$(mktemp -d)
mkdir -p "$app/src"
{
  echo "# development keys"
  for i in $(seq 20); do echo "UNUSED_SETTING_$i=value-$i"; done
  echo "OPENAI_CLASSIFIER_KEY=sk-bench-classifier"
  echo "OPENAI_RESPONSE_KEY=sk-bench-response"
} >"$app/src/.env"
env -u OPENAI_CLASSIFIER_KEY -u OPENAI_RESPONSE_KEY QUAVIX_APP_DIR="$app" QUAVIX_API_PORT=0 \
  QUAVIX_API_TOKEN=bench "$server" >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$log" "$app"' EXIT
for _ in $(seq 100); do grep -q "listening on" "$log" && break; sleep 0.05; done
port=$(grep -o 'listening on http://[^ ]*' "$log" | sed 's/.*://')
if [ "$route" = health ]; then
  curl -sf "http://127.0.0.1:$port/api/v1/health" >/dev/null
  wrk -t2 -c64 -d"${seconds}s" --latency "http://127.0.0.1:$port/api/v1/health"
else
  job=$(curl -s -H 'Authorization: Bearer bench' -d '{}' "http://127.0.0.1:$port/api/v1/test/jobs" | sed 's/.*"job_id":"\([^"]*\)".*/\1/')
  wrk -t2 -c64 -d"${seconds}s" --latency -H 'Authorization: Bearer bench' "http://127.0.0.1:$port/api/v1/jobs/$job"
fi
# The server's CPU time over the run (user + system), for the cost of a request.
echo "server CPU: $(awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' /proc/$pid/stat) s"
