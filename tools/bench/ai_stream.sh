#!/usr/bin/env bash
# The assistant stream benchmark, both front ends, each with a private Secret Service (the
# sign-in stores the key) and the window under a private Xvfb display. Prints figures only.
#   tools/bench/ai_stream.sh [loopback|window|both]   (TOVIK_MARKETS_BIN picks the host binary)
set -euo pipefail
cd "$(dirname "$0")/../.."
export TOVIK_MARKETS_BIN=$(realpath "${TOVIK_MARKETS_BIN:-build/tovik-markets}")
what=${1:-both}
quiet() { grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e 'discover_other_daemon' -e 'keyring' || true; }
if [ "$what" != window ]; then
  dbus-run-session -- bash tests/cpp/platform/with_keyring.sh node tools/bench/ai_stream.mjs loopback 2>&1 | quiet
fi
if [ "$what" != loopback ]; then
  scratch=$(mktemp -d -t tovik-ai-bench.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/runtime" && chmod 700 "$scratch/runtime"
  XDG_RUNTIME_DIR=$scratch/runtime GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 \
    xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
    bash tests/cpp/platform/with_keyring.sh node tools/bench/ai_stream.mjs window 2>&1 | quiet
fi
