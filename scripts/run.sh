#!/usr/bin/env bash
# Installs what is missing, builds, and runs quavix-backend in the foreground
# (QUAVIX_API_PORT, QUAVIX_API_HOST, QUAVIX_API_TOKEN and the rest from the environment).
# The first build shows its progress; later ones are quiet unless they fail.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
binary=build/app/quavix-backend/quavix-backend
if [ ! -x "$binary" ]; then
  echo "run.sh: building quavix-backend for the first time; this takes about 2 minutes on 2 cores" \
    "(later builds take seconds)" >&2
  bash scripts/build.sh quavix-backend >&2
else
  echo "run.sh: building quavix-backend (only what changed)" >&2
  mkdir -p build
  if ! bash scripts/build.sh quavix-backend >build/run-build.log 2>&1; then
    tail -n 40 build/run-build.log >&2
    echo "run.sh: the build failed; the whole output is in build/run-build.log" >&2
    exit 1
  fi
fi
exec "$binary" "$@"
