"""Turns one run's results (bench/run.sh's results folder) into the Markdown tables of bench/README.md.

    python3 bench/report.py BUILD/bench/results
"""

import datetime
import json
import os
import platform
import re
import subprocess
import sys

# The goals each figure is held against.
RATIO_IPC = 1.3
RATIO_START = 1.15
RATIO_MEMORY = 1.1
CHUNK_HOLD_P99_MS = 10.0
HANDOVER_MB_S = 100.0
RSS_GROWTH_CHUNKS = 3.0


def load_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def yes(ok):
    return "yes" if ok else "**no**"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def machine():
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        webkit = subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"], capture_output=True,
                                text=True).stdout.strip()
    except OSError:
        webkit = "?"
    load = " ".join(f"{v:.1f}" for v in os.getloadavg())
    return (f"{datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, nproc {os.cpu_count()}, {cpu}, "
            f"Linux {platform.release()}, WebKitGTK {webkit}, load average {load}")


def decode_section(results):
    data = load_json(os.path.join(results, "decode.json"))
    if not data:
        return "decoder: no results\n", None
    medians = {}
    repetitions = 0
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b["bytes_per_second"] / 1e9
            repetitions = b.get("repetitions", 0)
    ours = medians.get("decode_base64_lenient/2MiB")
    glib = medians.get("g_base64_decode/2MiB")
    parse = medians.get("json_parse_chunk_args/2MiB")
    rows = [[f"decode_base64_lenient vs g_base64_decode (GB/s of base64 text, median of {repetitions} interleaved)",
             f"{ours:.2f}", f"{glib:.2f}", f"{ours / glib:.2f}", "≥ 1", yes(ours >= glib)]]
    note = (f"For comparison, a JSON parse of the chunk's arguments (nlohmann; the page API sends large strings "
            f"beside the JSON instead): {parse:.3f} GB/s")
    return table(["figure", "shell", "GLib", "ratio", "goal", "met?"], rows) + "\n\n" + note + "\n", parse


def hold_lines(results):
    figures = {}
    try:
        with open(os.path.join(results, "hold.txt")) as f:
            for line in f:
                m = re.match(r"(\S+) ?(\S*) p50=([\d.]+) p99=([\d.]+) max=([\d.]+) \(n=(\d+)\)", line)
                if m:
                    figures[(m.group(1), m.group(2))] = {"p50": float(m.group(3)), "p99": float(m.group(4)),
                                                         "max": float(m.group(5)), "n": int(m.group(6))}
    except OSError:
        pass
    return figures


def main(results):
    web = load_json(os.path.join(results, "web.json")) or {}
    hold = hold_lines(results)
    out = [f"Machine: {machine()}", ""]

    ipc = web.get("ipc", {})
    shell, bare = ipc.get("shell"), ipc.get("bare")
    if shell and bare:
        rows = []
        for label, s_key, b_key in (("small call (the floor: script message with reply)", "message_small", "message_small"),
                                    ("large call (70 KiB args; the floor: scheme POST)", "scheme_large", "scheme_large")):
            s, b = shell[s_key], bare[b_key]
            seq_ratio = s["sequential"]["mean_us"] / b["sequential"]["mean_us"]
            con_ratio = s["concurrent"]["per_call_us"] / b["concurrent"]["per_call_us"]
            rows.append([f"{label}: sequential mean µs", f"{s['sequential']['mean_us']:.0f}",
                         f"{b['sequential']['mean_us']:.0f}", f"{seq_ratio:.2f}", yes(seq_ratio <= RATIO_IPC)])
            rows.append([f"{label}: sequential p50 / p99 of batch means µs",
                         f"{s['sequential']['batch_p50_us']:.0f} / {s['sequential']['batch_p99_us']:.0f}",
                         f"{b['sequential']['batch_p50_us']:.0f} / {b['sequential']['batch_p99_us']:.0f}",
                         f"{s['sequential']['batch_p99_us'] / b['sequential']['batch_p99_us']:.2f} (p99)", ""])
            rows.append([f"{label}: 1,000 concurrent, µs per call", f"{s['concurrent']['per_call_us']:.0f}",
                         f"{b['concurrent']['per_call_us']:.0f}", f"{con_ratio:.2f}", yes(con_ratio <= RATIO_IPC)])
            rows.append([f"{label}: 1,000 concurrent, latency p50 / p99 ms",
                         f"{s['concurrent']['latency_p50_ms']:.0f} / {s['concurrent']['latency_p99_ms']:.0f}",
                         f"{b['concurrent']['latency_p50_ms']:.0f} / {b['concurrent']['latency_p99_ms']:.0f}", "", ""])
        small = bare.get("scheme_small")
        if small:
            rows.append(["small call as a scheme POST (the floor only): sequential mean µs", "—",
                         f"{small['sequential']['mean_us']:.0f}", "", ""])
        out += ["### IPC round trip (goal: within 1.3x of the bare floor)", "",
                table(["figure", "shell", "bare", "ratio", "met?"], rows), ""]

    start = web.get("start", {})
    if start.get("shell") and start.get("bare"):
        s, b = start["shell"]["median_ms"], start["bare"]["median_ms"]
        runs = len(start["shell"]["runs_ms"])
        rows = [[f"exec → the page's first-script report, median of {runs} ms", f"{s:.0f}", f"{b:.0f}",
                 f"{s / b:.2f}", yes(s / b <= RATIO_START)]]
        if "load_finished_median_ms" in start["bare"]:
            rows.append(["exec → load-finished (bare prints it), median ms", "—",
                         f"{start['bare']['load_finished_median_ms']:.0f}", "", ""])
        out += ["### Cold start (goal: within 1.15x)", "", table(["figure", "shell", "bare", "ratio", "met?"], rows), ""]

    memory = web.get("memory", {})
    if memory.get("shell") and memory.get("bare"):
        rows = []
        for key, label, goal in (("ui_rss", "UI process VmRSS MiB", True), ("all_rss", "UI + WebKit processes, VmRSS sum MiB", True),
                                 ("all_pss", "UI + WebKit processes, PSS sum MiB", False)):
            s, b = memory["shell"][key] / 1024, memory["bare"][key] / 1024
            rows.append([label, f"{s:.1f}", f"{b:.1f}", f"{s / b:.3f}", yes(s / b <= RATIO_MEMORY) if goal else ""])
        out += ["### Resident memory once the panel page has loaded (goal: within 1.1x)", "",
                table(["figure", "shell", "bare", "ratio", "met?"], rows), ""]

    out += ["### Downloads", ""]
    decode_text, _ = decode_section(results)
    out += [decode_text]
    rows = []
    dw = hold.get(("chunk_hold_ms", "decode+write"))
    bdw = hold.get(("chunk_hold_ms", "body+decode+write"))
    if dw:
        rows.append([f"main-thread hold per 2 MiB chunk, decode + write (native, n={dw['n']}) p50 / p99 ms",
                     f"{dw['p50']:.1f} / {dw['p99']:.1f}", "p99 < 10", yes(dw["p99"] < CHUNK_HOLD_P99_MS)])
    if bdw:
        rows.append(["the same with the arguments read from the call body in front (the whole hold) p50 / p99 ms",
                     f"{bdw['p50']:.1f} / {bdw['p99']:.1f}", "p99 < 10", yes(bdw["p99"] < CHUNK_HOLD_P99_MS)])
    update = web.get("update")
    floor = web.get("update_bare")
    if update:
        rows.append(["64 MiB hand-over, begin + 32 chunks via __SHELL__.invoke (the page channel), MB/s", f"{update['mb_per_s']:.0f}",
                     "≥ 100", yes(update["mb_per_s"] >= HANDOVER_MB_S)])
        rows.append(["per chunk round trip seen by the page p50 / p99 ms",
                     f"{update['chunk_p50_ms']:.0f} / {update['chunk_p99_ms']:.0f}", "", ""])
        if floor:
            rows.append(["floor: the same 32 bodies POSTed to the bare program, read and answered null: MB/s "
                         "(per chunk p50 / p99 ms)",
                         f"{floor['mb_per_s']:.0f} ({floor['chunk_p50_ms']:.0f} / {floor['chunk_p99_ms']:.0f})", "", ""])
        rows.append(["shell VmRSS growth during the hand-over (peak − before), in 2 MiB chunks",
                     f"{update['rss_growth_chunks']:.1f} ({(update['rss_peak_kib'] - update['rss_before_kib']) / 1024:.0f} MiB)",
                     f"≤ {RSS_GROWTH_CHUNKS:.0f}", yes(update["rss_growth_chunks"] <= RSS_GROWTH_CHUNKS)])
        if floor:
            rows.append(["floor: the bare program's VmRSS growth during its hand-over, in chunks",
                         f"{floor['rss_growth_chunks']:.1f}", "", ""])
        rows.append(["file complete on disk", "yes" if update["on_disk"] == update["bytes"] else "**no**", "", ""])
        if floor:
            ratio = update["mb_per_s"] / floor["mb_per_s"]
            over = update["rss_growth_chunks"] - floor["rss_growth_chunks"]
            rows.append(["hand-over throughput against the floor's", f"{ratio:.2f}x", "≥ 0.7x", yes(ratio >= 0.7)])
            rows.append(["VmRSS growth beyond the floor's, in chunks", f"{over:.1f}", "≤ 2", yes(over <= 2)])
    addon = web.get("addon")
    if addon:
        rows.append(["the same through kavlo_tolvex_begin + kavlo_tolvex_chunk (add-on): MB/s (per chunk p50 / p99 ms), "
                     "VmRSS growth in chunks",
                     f"{addon['mb_per_s']:.0f} ({addon['chunk_p50_ms']:.0f} / {addon['chunk_p99_ms']:.0f}), "
                     f"{addon['rss_growth_chunks']:.1f}", "", ""])
    out += [table(["figure", "shell", "goal", "met?"], rows), ""]

    rows = []
    sp = hold.get(("tts_speak_hold_ms", ""))
    if sp:
        rows.append([f"tts_speak handler called directly (native, n={sp['n']}) p50 / p99 ms",
                     f"{sp['p50']:.1f} / {sp['p99']:.1f}"])
    speak = web.get("speak")
    if speak:
        rows.append([f"tts_speak via __SHELL__.invoke in the shell, mean of {speak['n']} (batches of 20: p50 / p99) ms",
                     f"{speak['mean_us'] / 1000:.1f} ({speak['batch_p50_us'] / 1000:.1f} / {speak['batch_p99_us'] / 1000:.1f})"])
    out += ["### Speech: one tts_speak on the speech queue (stand-in spd-say and which first on PATH)", "",
            table(["figure", "shell"], rows), ""]
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build-bench/bench/results")
