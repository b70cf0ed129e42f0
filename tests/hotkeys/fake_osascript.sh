#!/bin/bash
# Stands in for macOS's osascript in tests. Records every script it receives
# as $FAKE_OSASCRIPT_LOG/NNN.applescript and answers from $FAKE_OSASCRIPT_RULES,
# one rule a line: "first text|second text|exit status|stdout|stderr|sleep seconds".
# The first rule whose two texts both occur in the script wins; without one it
# fails with "no rule for script".
if [ "$1" != "-e" ] || [ $# -ne 2 ]; then
  echo "usage: osascript -e SCRIPT" >&2
  exit 2
fi
script="$2"
if [ -n "$FAKE_OSASCRIPT_LOG" ]; then
  count=$(find "$FAKE_OSASCRIPT_LOG" -name '*.applescript' | wc -l)
  printf '%s' "$script" >"$FAKE_OSASCRIPT_LOG/$(printf '%03d' $((count + 1))).applescript"
fi
if [ -n "$FAKE_OSASCRIPT_RULES" ] && [ -f "$FAKE_OSASCRIPT_RULES" ]; then
  while IFS='|' read -r first second status out err delay; do
    case "$script" in
      *"$first"*) ;;
      *) continue ;;
    esac
    case "$script" in
      *"$second"*) ;;
      *) continue ;;
    esac
    if [ -n "$delay" ]; then sleep "$delay"; fi
    if [ -n "$out" ]; then printf '%s\n' "$out"; fi
    if [ -n "$err" ]; then printf '%s\n' "$err" >&2; fi
    exit "${status:-0}"
  done <"$FAKE_OSASCRIPT_RULES"
fi
echo "no rule for script" >&2
exit 1
