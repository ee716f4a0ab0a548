"""Page-level benchmarks of the shell beside a bare web view: cold start, resident memory, IPC round
trips, the 64 MiB update hand-over and tts_speak as the page sees it.

Runs inside tests/e2e/run.sh (namespaces, hosts, TLS, Xvfb), which loads it as a unittest module;
bench/run.sh does that. Figures go to the JSON file named by KAVLO_BENCH_OUT; nothing here fails on a
time. KAVLO_BENCH_QUICK=1 shrinks every count for a smoke run.
"""

import json
import os
import signal
import statistics
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

import harness
from harness import BIN, KEYRING_WRAPPER, PANEL_BASE, WORK, Page, base_env
from harness import status_kib as _status_kib

BARE = os.environ.get("KAVLO_BENCH_BARE")
OUT = os.environ.get("KAVLO_BENCH_OUT")
QUICK = os.environ.get("KAVLO_BENCH_QUICK") == "1"
# A file name: each hand-over is also recorded with `perf record` (the UI process and its WebKit
# processes) into it with ".<kind>" appended, to see where time goes. KAVLO_BENCH_PERF_CALLS gives
# perf's call-graph options ("-g" unless set; "--call-graph dwarf" names callers in builds without
# frame pointers, the engine's among them).
PERF = os.environ.get("KAVLO_BENCH_PERF")
PERF_CALLS = os.environ.get("KAVLO_BENCH_PERF_CALLS", "-g").split()

START_RUNS = 3 if QUICK else 10
SEQUENTIAL = 1000 if QUICK else 10000
CONCURRENT = 1000
CONCURRENT_ROUNDS = 3 if QUICK else 10
IPC_TURNS = 5  # each program's counts are split into this many alternating turns
BATCH = 100
LARGE_PAD = 70 * 1024  # JSON arguments above 64 KiB go as a scheme POST
UPDATE_CHUNKS = 32  # 2 MiB each: 64 MiB
CHUNK_BYTES = 2 * 1024 * 1024
SPEAK_CALLS = 100 if QUICK else 300
SETTLE_SECONDS = 3.0  # after the page's load report, before memory is read

PANEL_PATH = "/app/training?standalone=1&sv=1.0.0.10"


def panel_url(ch):
    return f"{PANEL_BASE}{PANEL_PATH}&kvch={ch}"


def _pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def _exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return "?"


class SessionBus:
    """One session bus with an unlocked keyring for every program of the run, so that neither
    program's start pays for a bus or a keyring."""

    def __init__(self):
        self.marker = uuid.uuid4().hex
        self.dir = tempfile.mkdtemp(prefix="bus.", dir=WORK)
        home = os.path.join(self.dir, "home")
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        address_file = os.path.join(self.dir, "address")
        env = base_env()
        env.update({"HOME": home, "XDG_RUNTIME_DIR": runtime, "KAVLO_E2E_RUN": self.marker})
        keep = 'echo "$DBUS_SESSION_BUS_ADDRESS" >"$1.tmp" && mv "$1.tmp" "$1"; exec sleep 100000'
        argv = ["dbus-run-session", "--", "sh", "-c", KEYRING_WRAPPER, "sh", "sh", "-c", keep, "sh", address_file]
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(address_file):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError("the session bus did not start")
            time.sleep(0.05)
        with open(address_file) as f:
            self.address = f.read().strip()

    def stop(self):
        harness.stop_marked(self.marker, self.process)


class Program:
    """The shell or the bare web view, started straight from its executable with a home of its own."""

    def __init__(self, kind, url, bus, fixtures=None):
        self.kind = kind
        self.url = url
        self.marker = uuid.uuid4().hex
        self.dir = tempfile.mkdtemp(prefix=kind + ".", dir=WORK)
        env = base_env()
        for name in ("home", "tmp", "runtime", "signin"):
            os.makedirs(os.path.join(self.dir, name), mode=0o700)
        env.update({
            "HOME": os.path.join(self.dir, "home"),
            "TMPDIR": os.path.join(self.dir, "tmp"),
            "XDG_RUNTIME_DIR": os.path.join(self.dir, "runtime"),
            "KAVLO_SIGNIN_DIR": os.path.join(self.dir, "signin"),
            "KAVLO_E2E_RUN": self.marker,
            "DBUS_SESSION_BUS_ADDRESS": bus.address,
            # The shell sets these itself when unset; the floor gets the same engine settings.
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        })
        if fixtures:
            env["PATH"] = fixtures + os.pathsep + env["PATH"]
        self.env = env
        self.argv = [BIN if kind == "shell" else BARE, url]
        self.process = None
        self.started = None

    def start(self):
        out = open(os.path.join(self.dir, "stdout.log"), "wb")
        err = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.started = time.monotonic()
        self.process = subprocess.Popen(self.argv, env=self.env, cwd=self.env["HOME"], stdin=subprocess.DEVNULL,
                                        stdout=out, stderr=err, start_new_session=True)
        out.close()
        err.close()
        return self

    @property
    def pid(self):
        return self.process.pid

    def children(self):
        return [p for p in harness._marked_pids(self.marker) if p != self.pid]

    def memory(self):
        """KiB: the UI process's VmRSS, and RSS and PSS summed over it and every helper process."""
        kids = self.children()
        every = [self.pid, *kids]
        return {
            "ui_rss": _status_kib(self.pid, "VmRSS"),
            "all_rss": sum(_status_kib(p, "VmRSS") for p in every),
            "ui_pss": _pss_kib(self.pid),
            "all_pss": sum(_pss_kib(p) for p in every),
            "processes": sorted(_exe_name(p) for p in every),
        }

    def stderr_tail(self, lines=20):
        try:
            with open(os.path.join(self.dir, "stderr.log"), "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError:
            text = ""
        return "\n".join(text.splitlines()[-lines:])

    def load_finished(self):
        """Monotonic times of the bare program's load-finished lines."""
        times = []
        try:
            with open(os.path.join(self.dir, "stdout.log")) as f:
                for line in f:
                    if line.startswith("load-finished "):
                        times.append(float(line.split()[1]))
        except OSError:
            pass
        return times

    def stop(self):
        harness.stop_marked(self.marker, self.process)


def write_fixtures(folder):
    """Stand-ins for the speech programs: `which` finds spd-say, spd-say does nothing."""
    os.makedirs(folder, exist_ok=True)
    scripts = {"which": f'#!/bin/sh\necho "{folder}/spd-say"\n', "spd-say": "#!/bin/sh\nexit 0\n"}
    for name, text in scripts.items():
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    return folder


# --- page code ---------------------------------------------------------------------------------------

# Timing helpers shared by every job: performance.now() ticks in whole milliseconds in this engine,
# so sequential calls are timed in batches and concurrent ones per call from the batch's start.
JS_TIMING = """
const now = () => performance.now();
const sequential = async (fn, n, batch) => {
  for (let i = 0; i < 200; i++) await fn();
  const means = [];
  const t0 = now();
  for (let b = 0; b < n / batch; b++) {
    const s = now();
    for (let i = 0; i < batch; i++) await fn();
    means.push((now() - s) / batch);
  }
  return { total: now() - t0, n, means };
};
const concurrent = async (fn, n, rounds) => {
  const out = [];
  for (let r = 0; r < rounds; r++) {
    const s = now();
    const lat = [];
    await Promise.all(Array.from({ length: n }, () => fn().then(() => { lat.push(now() - s); })));
    out.push({ total: now() - s, lat });
  }
  return out;
};
const pad = "x".repeat(%(pad)d);
""" % {"pad": LARGE_PAD}

SHELL_CALLS = {
    "message_small": 'const fn = () => window.__SHELL__.invoke("kavlo_app_ready");',
    "scheme_large": 'const fn = () => window.__SHELL__.invoke("kavlo_app_ready", { pad });',
}
BARE_CALLS = {
    "message_small": ('const h = window.webkit.messageHandlers.ipc;'
                      'const fn = () => h.postMessage({ key: "k", cmd: "kavlo_app_ready", args: {} });'),
    "scheme_small": ('const body = "k\\nkavlo_app_ready\\n{}";'
                     'const fn = () => fetch("ipc://localhost/", { method: "POST", body }).then((r) => r.text());'),
    # Arguments made into text on every call, as a page API has to; the answer is null, as the shell's.
    "scheme_large": ('const fn = () => fetch("ipc://localhost/null", { method: "POST", '
                     'body: "k\\nkavlo_app_ready\\n" + JSON.stringify({ pad }) }).then((r) => r.text());'),
}


def ipc_job(call, mode):
    if mode == "sequential":
        run = f"return await sequential(fn, {SEQUENTIAL // IPC_TURNS}, {BATCH});"
    else:
        run = f"return await concurrent(fn, {CONCURRENT}, {max(1, CONCURRENT_ROUNDS // IPC_TURNS)});"
    return JS_TIMING + call + "\nif ((await fn()) === undefined) throw 'no answer';\n" + run


UPDATE_JOB = """
const chunkBytes = %(chunk)d, count = %(count)d;
// Distinct chunks made before the clock starts, so only the hand-over is timed.
const chunks = [];
for (let c = 0; c < count; c++) {
  const bytes = new Uint8Array(chunkBytes);
  for (let i = 0; i < bytes.length; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
  let text = "";
  for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  chunks.push(btoa(text));
}
await kv.send({ kind: "bench-update-ready" });
await kv.sleep(500);
%(calls)s
const t0 = performance.now();
const path = await begin();
const per = [];
let received = 0;
for (const data of chunks) {
  const s = performance.now();
  received = await chunk(data);
  per.push(performance.now() - s);
}
const total = performance.now() - t0;
return { path, received, total, per };
"""

UPDATE_CALLS = {
    "shell": ('const begin = () => window.__SHELL__.invoke("kavlo_update_begin", '
              '{ filename: "kavlo-training-bench.deb", total: chunkBytes * count });'
              'const chunk = (data) => window.__SHELL__.invoke("kavlo_update_chunk", { data });'),
    # The add-on download's commands: the chunk is placed on the main thread and written on the pool.
    # Each chunk names its download by the begin's answer, as the installer bridge sends it.
    "addon": ('const begin = () => window.__SHELL__.invoke("kavlo_tolvex_begin", '
              '{ filename: "kavlo-training-bench.deb", total: chunkBytes * count });'
              'const chunk = (data) => window.__SHELL__.invoke("kavlo_tolvex_chunk", { data, path });'),
    # The same body over the same transport, read and answered with null: the transport's floor.
    "bare": ('const begin = async () => null;'
             'const chunk = (data) => fetch("ipc://localhost/null", { method: "POST", '
             'body: "k\\nkavlo_update_chunk\\n" + JSON.stringify({ data }) }).then((r) => r.text());'),
}


def update_job(kind):
    return UPDATE_JOB % {"chunk": CHUNK_BYTES, "count": UPDATE_CHUNKS, "calls": UPDATE_CALLS[kind]}

SPEAK_JOB = JS_TIMING + """
const fn = () => window.__SHELL__.invoke("tts_speak", { text: "Salam, this is a short sentence to say.", lang: "fa-IR", rate: 1.1 });
return await sequential(fn, %(n)d, 20);
""" % {"n": SPEAK_CALLS}


# --- figures -----------------------------------------------------------------------------------------

def percentile(values, q):
    ordered = sorted(values)
    if not ordered:
        return None
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def sequential_figures(result):
    means_us = [m * 1000 for m in result["means"]]
    return {"mean_us": result["total"] * 1000 / result["n"], "batch_p50_us": percentile(means_us, 0.5),
            "batch_p99_us": percentile(means_us, 0.99), "n": result["n"], "batch": BATCH}


def concurrent_figures(rounds):
    lat = [v for r in rounds for v in r["lat"]]
    totals = [r["total"] for r in rounds]
    return {"per_call_us": statistics.median(totals) * 1000 / CONCURRENT, "round_ms": statistics.median(totals),
            "latency_p50_ms": percentile(lat, 0.5), "latency_p99_ms": percentile(lat, 0.99),
            "n": CONCURRENT, "rounds": len(rounds)}


class WebBenchmarks(unittest.TestCase):
    results = {}

    @classmethod
    def setUpClass(cls):
        if not BIN or not BARE:
            raise unittest.SkipTest("run through bench/run.sh")
        cls.panel = harness.panel()
        cls.bus = SessionBus()
        cls.results = {"start": {}, "memory": {}, "ipc": {}, "update": None, "speak": None,
                       "settings": {"start_runs": START_RUNS, "sequential": SEQUENTIAL, "concurrent": CONCURRENT,
                                    "concurrent_rounds": CONCURRENT_ROUNDS, "batch": BATCH, "large_pad": LARGE_PAD}}

    @classmethod
    def tearDownClass(cls):
        cls.bus.stop()
        if OUT:
            with open(OUT, "w") as f:
                json.dump(cls.results, f, indent=1)

    def launch(self, kind, ch, fixtures=None, timeout=30):
        since = self.panel.mark()
        program = Program(kind, panel_url(ch), self.bus, fixtures).start()
        try:
            load = self.panel.wait_load(ch, timeout, since)
        except TimeoutError as e:
            tail = program.stderr_tail()
            program.stop()
            raise AssertionError(f"{kind}: {e}\n{tail}") from None
        reported = time.monotonic()
        return program, Page(self.panel, ch, load), reported

    # Alphabetical order is the run order: start and memory first, on fresh processes.
    def test_1_start_and_memory(self):
        samples = {"shell": [], "bare": []}
        memory = {"shell": [], "bare": []}
        finished = []
        for run in range(START_RUNS + 1):  # the first pair warms the page cache and is not counted
            for kind in ("shell", "bare") if run % 2 == 0 else ("bare", "shell"):
                ch = f"start-{kind}-{run}-{uuid.uuid4().hex[:6]}"
                program, page, reported = self.launch(kind, ch)
                try:
                    time.sleep(SETTLE_SECONDS)
                    if run == 0:
                        continue
                    samples[kind].append((reported - program.started) * 1000)
                    memory[kind].append(program.memory())
                    if kind == "bare":
                        times = program.load_finished()
                        if times:
                            finished.append((times[0] - program.started) * 1000)
                finally:
                    program.stop()
        res = self.results
        for kind in ("shell", "bare"):
            res["start"][kind] = {"median_ms": statistics.median(samples[kind]), "runs_ms": samples[kind]}
            mem = memory[kind]
            res["memory"][kind] = {key: statistics.median(m[key] for m in mem)
                                   for key in ("ui_rss", "all_rss", "ui_pss", "all_pss")}
            res["memory"][kind]["processes"] = mem[-1]["processes"]
        if finished:
            res["start"]["bare"]["load_finished_median_ms"] = statistics.median(finished)
        print(f"\nstart: {json.dumps(res['start'])}\nmemory: {json.dumps(res['memory'])}", flush=True)

    def test_2_ipc(self):
        # Both programs stay up and take turns, a slice of every count at a time, so that drift in the
        # machine's load falls on both alike.
        fixtures = write_fixtures(os.path.join(WORK, "speech-fixtures"))
        programs = {}
        try:
            for kind in ("shell", "bare"):
                programs[kind] = self.launch(kind, f"ipc-{kind}-{uuid.uuid4().hex[:6]}", fixtures)
            shapes = {"shell": SHELL_CALLS, "bare": BARE_CALLS}
            for name in BARE_CALLS:
                for kind in ("shell", "bare"):
                    if name not in shapes[kind]:
                        continue
                    self.results["ipc"].setdefault(kind, {})[name] = {"sequential": {"total": 0, "n": 0, "means": []},
                                                                      "concurrent": []}
                for turn in range(IPC_TURNS):
                    for kind in ("shell", "bare") if turn % 2 == 0 else ("bare", "shell"):
                        if name not in shapes[kind]:
                            continue
                        page = programs[kind][1]
                        raw = self.results["ipc"][kind][name]
                        seq = page.value(ipc_job(shapes[kind][name], "sequential"), timeout=600)
                        raw["sequential"]["total"] += seq["total"]
                        raw["sequential"]["n"] += seq["n"]
                        raw["sequential"]["means"] += seq["means"]
                        raw["concurrent"] += page.value(ipc_job(shapes[kind][name], "concurrent"), timeout=600)
                for kind in ("shell", "bare"):
                    if name in shapes[kind]:
                        raw = self.results["ipc"][kind][name]
                        raw["sequential"] = sequential_figures(raw["sequential"])
                        raw["concurrent"] = concurrent_figures(raw["concurrent"])
                        print(f"\nipc {kind} {name}: {json.dumps(raw)}", flush=True)
            speak = programs["shell"][1].value(SPEAK_JOB, timeout=600)
            self.results["speak"] = sequential_figures(speak) | {"batch": 20}
            print(f"\nspeak: {json.dumps(self.results['speak'])}", flush=True)
        finally:
            for program, _, _ in programs.values():
                program.stop()

    def test_3_update_handover(self):
        self.results["update"] = self.handover("shell")
        self.results["update_bare"] = self.handover("bare")
        self.results["addon"] = self.handover("addon")

    def handover(self, kind):
        program, page, _ = self.launch("bare" if kind == "bare" else "shell", f"update-{kind}-{uuid.uuid4().hex[:6]}")
        try:
            since = self.panel.mark()
            job = self.panel.push(page.ch, update_job(kind))
            self.panel.wait_report(lambda r: r.get("kind") == "bench-update-ready", 120, since)
            baseline = _status_kib(program.pid, "VmRSS")
            samples = []
            done = threading.Event()

            def sample():
                while not done.is_set():
                    samples.append(_status_kib(program.pid, "VmRSS"))
                    time.sleep(0.005)

            perf = None
            if PERF:
                pids = ",".join(str(p) for p in [program.pid, *program.children()])
                perf = subprocess.Popen(["perf", "record", "-q", "-F", "1999", *PERF_CALLS, "-p", pids,
                                         "-o", f"{PERF}.{kind}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.3)
            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            report = self.panel.wait_report(lambda r: r.get("id") == job, 600, since)
            done.set()
            sampler.join()
            if perf:
                perf.send_signal(signal.SIGINT)
                perf.wait(30)
            after = _status_kib(program.pid, "VmRSS")
            if not report["ok"]:
                raise AssertionError(f"hand-over failed: {report}\n{program.stderr_tail()}")
            value = report["value"]
            size = CHUNK_BYTES * UPDATE_CHUNKS
            on_disk = os.path.getsize(value["path"]) if value["path"] and os.path.exists(value["path"]) else None
            figures = {
                "bytes": size, "received": value["received"], "on_disk": on_disk,
                "total_ms": value["total"], "mb_per_s": size / 1e6 / (value["total"] / 1000),
                "chunk_p50_ms": percentile(value["per"], 0.5), "chunk_p99_ms": percentile(value["per"], 0.99),
                "rss_before_kib": baseline, "rss_peak_kib": max(samples or [baseline]), "rss_after_kib": after,
                "rss_growth_chunks": (max(samples or [baseline]) - baseline) * 1024 / CHUNK_BYTES,
                "rss_samples": len(samples),
            }
            print(f"\nupdate {kind}: {json.dumps(figures)}", flush=True)
            return figures
        finally:
            program.stop()
