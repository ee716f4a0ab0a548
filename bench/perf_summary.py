"""Where a recorded hand-over's time went: samples per thread, then the main threads' user-space
functions, each sample charged to the innermost function of ours or of a library (kernel work such as
page faults counts for the code that caused it).

    python3 bench/perf_summary.py FILE [CALLERS]

FILE is one of the files KAVLO_BENCH_PERF makes; CALLERS (default 1) is how many frames name a
function, e.g. 3 with `KAVLO_BENCH_PERF_CALLS="--call-graph dwarf"`. At 1999 samples a second, a
sample is about half a millisecond of CPU.
"""

import collections
import subprocess
import sys


def samples(path):
    out = subprocess.run(["perf", "script", "-i", path, "-F", "pid,tid,comm,ip,sym,dso"],
                         capture_output=True, text=True, check=True).stdout
    for block in out.split("\n\n"):
        lines = [line for line in block.split("\n") if line.strip()]
        if not lines or "/" not in lines[0].split()[-1]:
            continue
        comm = lines[0].rsplit(None, 1)[0].strip()
        pid, tid = lines[0].split()[-1].split("/")
        frames = []
        for line in lines[1:]:
            ip, _, rest = line.strip().partition(" ")
            sym, _, dso = rest.rpartition(" (")
            if "kernel" in dso:
                continue
            if sym in ("", "[unknown]"):
                sym = dso.rstrip(")").rsplit("/", 1)[-1].split(".so")[0] + "+" + ip
            frames.append(sym[:70])
        yield comm, pid, tid, frames


def main():
    path = sys.argv[1]
    depth = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    threads = collections.Counter()
    functions = collections.defaultdict(collections.Counter)
    for comm, pid, tid, frames in samples(path):
        threads[(comm, tid, pid == tid)] += 1
        if pid == tid:
            functions[comm][" < ".join(frames[:depth]) or "?"] += 1
    print(f"{path}: {sum(threads.values())} samples")
    for (comm, tid, main_thread), n in threads.most_common(8):
        print(f"  {n:6d}  {comm} {tid}{' (main thread)' if main_thread else ''}")
    for comm, counter in functions.items():
        total = sum(counter.values())
        if total < 20:
            continue
        print(f"\n{comm}, main thread: {total} samples")
        for name, n in counter.most_common(8):
            print(f"  {n:6d} {100 * n / total:5.1f}%  {name}")


if __name__ == "__main__":
    main()
