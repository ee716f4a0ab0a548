#!/usr/bin/env bash
# Runs the test suite of a build folder under a private session bus with an unlocked keyring, so the
# credential-store tests talk to a real Secret Service. Extra arguments go to ctest.
set -euo pipefail
build=${1:?build folder}; shift
export KAVLO_TEST_KEYRING=1
exec dbus-run-session -- bash -c '
    set -e
    export XDG_DATA_HOME=$(mktemp -d) XDG_RUNTIME_DIR=$(mktemp -d)
    chmod 700 "$XDG_RUNTIME_DIR"
    eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    ctest --test-dir "$0" --output-on-failure -j "$(nproc)" "$@"
' "$build" "$@"
