#!/usr/bin/env bash
# Installs the docs page's viewer (swagger-ui-dist, exactly as locked) into
# node_modules here, where the service serves it from at GET /api/v1/docs.
# Needs node and npm; install scripts are not run. Idempotent: nothing is done
# when the locked version is installed already.
set -euo pipefail
cd "$(dirname "$0")"
locked=$(node -p 'require("./package-lock.json").packages["node_modules/swagger-ui-dist"].version')
installed=$(node -p 'try { require("./node_modules/swagger-ui-dist/package.json").version } catch (e) { "" }')
if [ "$locked" = "$installed" ]; then exit 0; fi
SCARF_ANALYTICS=false npm ci --omit=dev --no-audit --no-fund --ignore-scripts
