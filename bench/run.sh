#!/bin/bash
# Runs every benchmark of one build folder and prints the figures as Markdown tables.
#   bench/run.sh BUILD-FOLDER      (configured with -DKAVLO_BENCH=ON, best in Release)
# KAVLO_BENCH_QUICK=1 shrinks the page-level counts for a smoke run. Figures, never a verdict: the
# exit status says only whether every benchmark ran.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=$(realpath "${1:?usage: bench/run.sh BUILD-FOLDER}")
out=$build/bench/results
mkdir -p "$out"
rm -f "$out/decode.json" "$out/hold.txt" "$out/web.json"

echo "== base64 decoding (Google Benchmark)"
# Repetitions of both decoders interleave at random, so that a burst of load elsewhere hits both.
"$build/bench/decode_bench" --benchmark_min_time=0.2 --benchmark_repetitions=15 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true --benchmark_out="$out/decode.json" --benchmark_out_format=json

echo "== main-thread hold of the chunk and speech handlers"
"$build/bench/hold_bench" 256 300 | tee "$out/hold.txt"

echo "== page level: start, memory, IPC, hand-over, speech (shell beside the bare web view)"
status=0
KAVLO_BENCH_BARE=$build/bench/bare_webview KAVLO_BENCH_OUT=$out/web.json \
    PYTHONPATH=$here${PYTHONPATH:+:$PYTHONPATH} \
    "$root/tests/e2e/run.sh" "$build/kavlo-training" web_bench || status=$?
if [[ $status == 77 ]]; then
    echo "page-level benchmarks skipped (reason above)"
    status=0
fi

echo "== start-up sign-in: exec -> the main window's first request, with and without 20 ms each way"
signin_status=0
KAVLO_BENCH_SIGNIN_OUT=$out/signin_start.json PYTHONPATH=$here${PYTHONPATH:+:$PYTHONPATH} \
    "$root/tests/e2e/run.sh" "$build/kavlo-training" signin_start_bench || signin_status=$?
[[ $signin_status == 0 || $signin_status == 77 ]] || status=$signin_status

echo
python3 "$here/report.py" "$out"
exit "$status"
