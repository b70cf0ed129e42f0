#!/usr/bin/env bash
# Tries the service without any key: builds quavix-backend and quavix-ask,
# starts the service on a free port with the demo set beside this script as
# its application directory (its src/demo_cache.json answers the requests of
# the demo) and a scratch data directory, then asks a question and an edit
# about clips/riff.mid. The replies, the progress lines and the written MIDI
# file come from the recorded demo results, replayed the way the service
# replays any demo-cache entry. Usage: bash resources/demo/try.sh [quavix-ask options, e.g. --json]
set -euo pipefail
demo=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$demo/../.." && pwd)
cd "$root"
bash scripts/setup.sh
echo "try.sh: building quavix-backend and quavix-ask (about 10 minutes the first time on 2 cores)" >&2
bash scripts/build.sh quavix-backend quavix-ask >&2

data=$(mktemp -d "${TMPDIR:-/tmp}/quavix-demo-XXXXXX")
log="$data/backend.log"
QUAVIX_APP_DIR="$demo" QUAVIX_DATA_DIR="$data" QUAVIX_API_PORT=0 QUAVIX_API_TOKEN= \
  QUAVIX_DISABLE_HOTKEY_RUNTIME=1 ORVANE_PROXY_URL= ORVANE_LLM_PROVIDER= DEMO_CACHE_ENABLED=1 \
  build/app/quavix-backend/quavix-backend >"$log" 2>&1 &
backend=$!
trap 'kill "$backend" 2>/dev/null; wait "$backend" 2>/dev/null || true' EXIT
port=
for _ in $(seq 100); do
  port=$(sed -n 's|.*listening on http://[^:]*:\([0-9]*\).*|\1|p' "$log" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$backend" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "try.sh: the service did not start; its log:" >&2; cat "$log" >&2; exit 1; }
echo "try.sh: quavix-backend listens on 127.0.0.1:$port (log: $log)" >&2

ask=(build/tools/ask/quavix-ask --demo --host 127.0.0.1 --port "$port" --token "")
clip="$demo/clips/riff.mid"
echo "\$ quavix-ask --demo $clip \"what key is this in?\"" >&2
"${ask[@]}" "$clip" "what key is this in?" "$@"
echo "\$ quavix-ask --demo $clip \"make it more syncopated\"" >&2
"${ask[@]}" "$clip" "make it more syncopated" "$@"
