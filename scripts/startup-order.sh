#!/usr/bin/env bash
# Writes app/quavix-backend/startup-order.txt: the functions of quavix-backend
# that start-up, a first job snapshot and a /health answer run, sorted by name
# (their order matters less than their being together, and sorted lists make
# readable diffs). The service is linked with this list first in its code, so
# an idle service keeps a few hundred KiB of code paged in instead of
# fragments of every subsystem (bench/README.md has the figures).
#
#   scripts/startup-order.sh [binary]   (default: build/app/quavix-backend/quavix-backend)
#
# Runs the binary once under callgrind (valgrind), so rerun it after changes
# to start-up or route mounting; names the list holds that a build lacks are
# passed over by the linker, so a stale list costs memory, never correctness.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
binary="$(realpath "${1:-$root/build/app/quavix-backend/quavix-backend}")"
order="$root/app/quavix-backend/startup-order.txt"
if ! command -v valgrind >/dev/null; then
  echo "startup-order.sh: valgrind is needed (scripts/setup.sh --profile)" >&2
  exit 2
fi

scratch="$(mktemp -d /tmp/quavix-order.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
env -i HOME="$scratch" TMPDIR="$scratch" QUAVIX_DATA_DIR="$scratch/data" QUAVIX_API_PORT=0 \
  QUAVIX_API_HOST=127.0.0.1 QUAVIX_API_TOKEN=order \
  valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \
  --callgrind-out-file="$scratch/callgrind.out" "$binary" >"$scratch/log" 2>&1 &
service=$!

port=""
for _ in $(seq 200); do
  port="$(grep -o 'listening on http://[0-9.]*:[0-9]*' "$scratch/log" | grep -o '[0-9]*$' || true)"
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  kill "$service" 2>/dev/null || true
  echo "startup-order.sh: the service did not start:" >&2
  cat "$scratch/log" >&2
  exit 1
fi
curl -s -o /dev/null -H 'Authorization: Bearer order' "http://127.0.0.1:$port/api/v1/jobs/none"
curl -s -o /dev/null "http://127.0.0.1:$port/api/v1/health"
sleep 1
kill -TERM "$service"
wait "$service" || true

# Functions with cost in the binary itself ("fn=" under its "ob="), without
# callgrind's recursion marks ('2) and unnamed addresses.
awk -v binary="$binary" '
  /^ob=/ { object = substr($0, 4) }
  /^fn=/ && object == binary { print substr($0, 4) }
' "$scratch/callgrind.out" | sed "s/'[0-9]*\$//" | grep -v -E '^0x|^\(below main\)$' | LC_ALL=C sort -u >"$order"
echo "wrote $(wc -l <"$order") functions to $order"
