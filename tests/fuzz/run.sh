#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a while, starting from its stored corpus.
#   run.sh BUILD-FOLDER SECONDS
# New inputs go to BUILD-FOLDER/fuzz-corpus/<target> (the stored corpus is only read); a crash leaves
# its input in BUILD-FOLDER/fuzz-artifacts/<target>/ and fails the run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?usage: run.sh BUILD-FOLDER SECONDS}
seconds=${2:-60}
failed=()
for binary in "$build"/tests/fuzz/fuzz_*; do
    [[ -x $binary ]] || continue
    name=${binary##*/fuzz_}
    work=$build/fuzz-corpus/$name artifacts=$build/fuzz-artifacts/$name
    mkdir -p "$work" "$artifacts"
    log=$build/fuzz-$name.log
    if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$work" "$here/corpus/$name" >"$log" 2>&1; then
        result=ok
    else
        result=FAILED
        failed+=("$name")
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    units=$(sed -n 's/.*#[0-9]*.*corp: \([0-9]*\).*/\1/p' "$log" | tail -1)
    printf '%-16s %-6s %12s execs %8s/s  corpus %s\n' "$name" "$result" "${runs:-?}" "${rate:-?}" "${units:-?}"
done
if ((${#failed[@]})); then
    echo "fuzz: failures in ${failed[*]} (see $build/fuzz-<target>.log and $build/fuzz-artifacts/)" >&2
    exit 1
fi
