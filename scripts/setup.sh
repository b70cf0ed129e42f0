#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark.
# With --fuzz, also clang and its libFuzzer runtime (scripts/fuzz.sh asks for them);
# with --peer, the Python peer of the HTTP benchmarks; with --profile, valgrind;
# with --audio, the synthesizer and a General MIDI soundfont that
# `quavix-midi render` and `quavix-ask --play` use (the build works without).
# Idempotent: packages already present are skipped, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  ccache                  # compiler cache: rebuilds after a branch switch or a clean
  lld                     # a faster linker for the many test binaries
  libboost-dev            # Asio + Beast: HTTP server, event loop, worker pool
  nlohmann-json3-dev      # JSON (ordered_json keeps key order)
  libfmt-dev              # formatting of log lines and messages
  libcurl4-openssl-dev    # HTTPS client for model providers and transcription
  libsqlite3-dev          # telemetry database
  libssl-dev              # SHA-256, TLS
  libpcre2-dev            # regexes over model text
  libpugixml-dev libzip-dev   # score reading (.mscx XML, .mscz ZIP)
  libgtest-dev libgmock-dev   # tests
  libbenchmark-dev        # micro-benchmarks
  python3-mido            # independent MIDI reader: cross-check of written files, benchmark baseline
  wrk                     # HTTP throughput benchmark
  clang-format            # code formatting
  chromium                # headless browser end-to-end test of the event stream
  libpocketsphinx-dev pocketsphinx-en-us libsoxr-dev libsndfile1-dev  # dictation tool
  espeak-ng sox           # spoken test fixtures for the dictation tool
)
# The notation program brings its demo scores, which the score tests read.
PACKAGES+=(musescore3)
for option in "$@"; do
  case "$option" in
    --fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;  # libFuzzer targets with the sanitizers
    # The Python peer of the HTTP benchmarks (bench/http/peer), with the
    # event loop and parser uvicorn takes when they are there.
    --peer) PACKAGES+=(python3-fastapi python3-uvicorn python3-uvloop python3-httptools) ;;
    --profile) PACKAGES+=(valgrind) ;;  # scripts/startup-order.sh
    --audio) PACKAGES+=(libfluidsynth-dev timgm6mb-soundfont) ;;  # rendering clips to audio
    *) echo "setup.sh: unknown option $option (--fuzz, --peer, --profile, --audio)" >&2; exit 2 ;;
  esac
done

# npm fetches the test-only packages and the docs page's viewer (both locked);
# a machine that has node from elsewhere keeps it, any other gets Debian's.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

missing() {
  local out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  echo "${out[@]:-}"
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

need=$(missing "${PACKAGES[@]}")
if [ -n "$need" ]; then
  $SUDO apt-get update -qq
  # Recommends are left out: they pull in desktop services the project never uses.
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $need
fi

# The docs page's viewer (GET /api/v1/docs), from the npm registry as locked in
# resources/api-docs, when npm is there; without it that page says how to get it.
if command -v npm >/dev/null 2>&1; then
  bash "$(dirname "$0")/../resources/api-docs/install.sh" >/dev/null ||
    echo "setup.sh: the docs page's viewer could not be installed (bash resources/api-docs/install.sh)" >&2
fi
