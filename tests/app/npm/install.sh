#!/usr/bin/env bash
# Installs the test-only OpenAPI validator exactly as locked. Needs node and npm.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --no-audit --no-fund --ignore-scripts
