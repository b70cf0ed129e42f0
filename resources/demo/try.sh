#!/usr/bin/env bash
# Tries the service without any key: builds quavix-backend and quavix-ask,
# starts the service on a free port with the demo set beside this script as
# its application directory (its src/demo_cache.json answers the requests of
# the demo) and a scratch data directory, then asks a question and an edit
# about clips/riff.mid. The replies, the progress lines and the written MIDI
# file come from the recorded demo results, replayed the way the service
# replays any demo-cache entry.
#
# Usage: bash resources/demo/try.sh [--keep] [quavix-ask options, e.g. --json]
#   --keep   leave the service running afterwards and print the commands for
#            the other demo requests (and the one that stops it)
# QUAVIX_DEMO_BUILD_DIR=DIR uses the programs already built in DIR instead of
# setting up and building build/.
set -euo pipefail
demo=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$demo/../.." && pwd)
cd "$root"

keep=0
ask_options=()
for arg in "$@"; do
  if [ "$arg" = --keep ]; then keep=1; else ask_options+=("$arg"); fi
done

build_dir=${QUAVIX_DEMO_BUILD_DIR:-}
if [ -z "$build_dir" ]; then
  bash scripts/setup.sh
  echo "try.sh: building quavix-backend and quavix-ask (about 10 minutes the first time on 2 cores)" >&2
  bash scripts/build.sh quavix-backend quavix-ask >&2
  build_dir=build
fi
build_dir=$(cd "$build_dir" && pwd)
backend_bin="$build_dir/app/quavix-backend/quavix-backend"
ask_bin="$build_dir/tools/ask/quavix-ask"

data=$(mktemp -d "${TMPDIR:-/tmp}/quavix-demo-XXXXXX")
log="$data/backend.log"
QUAVIX_APP_DIR="$demo" QUAVIX_DATA_DIR="$data" QUAVIX_API_PORT=0 QUAVIX_API_TOKEN= \
  QUAVIX_DISABLE_HOTKEY_RUNTIME=1 ORVANE_PROXY_URL= ORVANE_LLM_PROVIDER= DEMO_CACHE_ENABLED=1 \
  "$backend_bin" >"$log" 2>&1 </dev/null &
backend=$!
stop_backend() { kill "$backend" 2>/dev/null; wait "$backend" 2>/dev/null || true; }
trap stop_backend EXIT
port=
for _ in $(seq 100); do
  port=$(sed -n 's|.*listening on http://[^:]*:\([0-9]*\).*|\1|p' "$log" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$backend" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "try.sh: the service did not start; its log:" >&2; cat "$log" >&2; exit 1; }
echo "try.sh: quavix-backend listens on 127.0.0.1:$port (log: $log)" >&2

ask=("$ask_bin" --demo --host 127.0.0.1 --port "$port" --token "")
clip="$demo/clips/riff.mid"
echo "\$ quavix-ask --demo $clip \"what key is this in?\"" >&2
"${ask[@]}" "$clip" "what key is this in?" ${ask_options[@]+"${ask_options[@]}"}
echo "\$ quavix-ask --demo $clip \"make it more syncopated\"" >&2
"${ask[@]}" "$clip" "make it more syncopated" ${ask_options[@]+"${ask_options[@]}"}

[ "$keep" = 1 ] || exit 0
trap - EXIT
chords="$demo/clips/chords.mid"
cat <<COMMANDS

try.sh: the service keeps running (process $backend, log $log). The other demo requests:

export QUAVIX_API_HOST=127.0.0.1 QUAVIX_API_PORT=$port QUAVIX_API_TOKEN=
$ask_bin --demo $chords "what chords are these?"
$ask_bin --demo $chords "make the chords staccato quarter notes"

Their files go to $data/outputs/midi. Stop the service with:

kill $backend
COMMANDS
