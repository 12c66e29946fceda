#!/usr/bin/env bash
# Window benchmarks under a private Xvfb display and D-Bus session; prints figures, asserts none.
#   tools/bench/window_bench.sh [SCRIPT.py]   (TOVIK_HOST_BIN, BENCH_STARTS, BENCH_CALLS to change;
#   editor_window_bench.py times the editor window)
set -euo pipefail
cd "$(dirname "$0")/../.."
export TOVIK_HOST_BIN=${TOVIK_HOST_BIN:-$PWD/build/tovik-markets}
scratch=$(mktemp -d -t tovik-window-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home/.cache" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/runtime XDG_CACHE_HOME=$scratch/home/.cache
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- python3 "tools/bench/${1:-window_bench.py}" 2>&1 |
  grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e 'keyring' -e 'discover_other_daemon' || true
