#!/usr/bin/env bash
# Installs the test-only npm packages exactly as locked (a third-party mock of
# the provider APIs, the providers' SDK types, TypeScript). Needs node and npm.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --no-audit --no-fund --ignore-scripts
