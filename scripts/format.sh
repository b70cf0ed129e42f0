#!/usr/bin/env bash
# Formats every tracked C++ file with the repository's .clang-format.
# Usage: scripts/format.sh [--check]   (--check: list files that need formatting, exit 1 if any)
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run -Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
