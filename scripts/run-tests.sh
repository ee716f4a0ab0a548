#!/usr/bin/env bash
# Runs the test suite of a build folder under a private session bus with an unlocked keyring, so the
# credential-store tests talk to a real Secret Service. Extra arguments go to ctest. Ends with how
# many end-to-end cases ran and where the logs are.
set -euo pipefail
build=${1:?build folder}; shift
export KAVLO_TEST_KEYRING=1
status=0
dbus-run-session -- bash -c '
    set -e
    export XDG_DATA_HOME=$(mktemp -d) XDG_RUNTIME_DIR=$(mktemp -d)
    chmod 700 "$XDG_RUNTIME_DIR"
    eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    ctest --test-dir "$0" --output-on-failure -j "$(nproc)" "$@"
' "$build" "$@" || status=$?

# The e2e entry is one ctest test that runs every case; its own count is in its output.
log=$build/Testing/Temporary/LastTest.log
if [[ -f $log ]]; then
    e2e=$(awk '/^[0-9]+\/[0-9]+ Testing: e2e$/ { inside = 1; next }
               inside && /^<end of output>$/ { exit }
               inside' "$log")
    if [[ -n $e2e ]]; then
        ran=$(grep -E '^Ran [0-9]+ tests? in ' <<<"$e2e" | tail -n1 || true)
        verdict=$(grep -E '^(OK|FAILED)( |$)' <<<"$e2e" | tail -n1 || true)
        skipped=$(grep -E '^e2e skipped: ' <<<"$e2e" | tail -n1 || true)
        if [[ -n $ran ]]; then
            echo "e2e: $(awk '{ print $2 }' <<<"$ran") cases ran: ${verdict:-no verdict}"
        elif [[ -n $skipped ]]; then
            echo "$skipped"
        fi
    fi
    echo "logs: every test's output is in $log; KAVLO_E2E_KEEP=1 keeps the e2e work folder (each shell's stderr)"
fi
exit "$status"
