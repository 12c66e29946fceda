#!/usr/bin/env bash
# Runs a command against a private, unlocked Secret Service (inside its own dbus-run-session).
set -euo pipefail
HOME=$(mktemp -d)
XDG_RUNTIME_DIR=$(mktemp -d)
export HOME XDG_RUNTIME_DIR
unset XDG_DATA_HOME
trap 'rm -rf "$HOME" "$XDG_RUNTIME_DIR"' EXIT
eval "$(printf 'test' | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
export TOVIK_KEYRING_READY=1
"$@"
