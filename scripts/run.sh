#!/usr/bin/env bash
# Installs what is missing, builds, and runs quavix-backend in the foreground
# (QUAVIX_API_PORT, QUAVIX_API_HOST, QUAVIX_API_TOKEN and the rest from the environment).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh quavix-backend >/dev/null
exec build/app/quavix-backend/quavix-backend
