"""Start-up sign-in against the local HTTPS fake panel: exec of the shell -> the main window's first
request, signed out (no record) and signed in (a record: refresh call, keyring write, ticket call, then
the hand-off address), each straight to the fake and through a TCP relay that delays each direction.

Runs inside tests/e2e/run.sh (namespaces, hosts, TLS, Xvfb) as a unittest module; bench/run.sh does that.
The fake listens on 127.0.0.1:8443 and the relay on 127.0.0.1:443, where the panel host resolves.
Prints a Markdown table; KAVLO_BENCH_SIGNIN_OUT names a JSON file for the raw figures. Nothing here
fails on a time. KAVLO_BENCH_QUICK=1 shrinks the counts; KAVLO_BENCH_TRACE=1 prints when each request of
a start arrived. The relay accepts locally, so the TCP hand-shake itself is not delayed: a new connection
costs one delayed round trip (the TLS 1.3 hand-shake) here, two on a real link.
"""

import json
import os
import queue
import socket
import statistics
import threading
import time
import unittest

from fakepanel import FakePanel
from harness import BIN, PANEL_HOST, TLS, Shell
from test_signin import record, seed_record, serve_signin_routes

OUT = os.environ.get("KAVLO_BENCH_SIGNIN_OUT")
RUNS = 3 if os.environ.get("KAVLO_BENCH_QUICK") == "1" else 10
DELAY = 0.020  # seconds, each direction
SIGNIN_PATHS = ("/api/auth/refresh", "/api/sso/ticket")


class DelayRelay:
    """Forwards TCP connections from listen to target, holding every chunk back by `delay` seconds in
    each direction (a latency, not a bandwidth limit); counts the connections it relays."""

    def __init__(self, listen, target):
        self.target = target
        self.delay = 0.0
        self.connections = 0
        self._server = socket.create_server(listen, reuse_port=False)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            self.connections += 1
            self._relay(client)

    def _relay(self, client):
        upstream = socket.create_connection(self.target)
        for sock in (client, upstream):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Both sockets of this connection close once both directions have ended.
        ends = [2]
        lock = threading.Lock()

        def ended():
            with lock:
                ends[0] -= 1
                if ends[0] == 0:
                    client.close()
                    upstream.close()
        self._pipe(client, upstream, ended)
        self._pipe(upstream, client, ended)

    def _pipe(self, source, sink, ended):
        pending = queue.Queue()

        def read():
            while True:
                try:
                    data = source.recv(65536)
                except OSError:
                    data = b""
                pending.put((time.monotonic() + self.delay, data))
                if not data:
                    return

        def write():
            while True:
                due, data = pending.get()
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                try:
                    if not data:
                        sink.shutdown(socket.SHUT_WR)
                        break
                    sink.sendall(data)
                except OSError:
                    break
            ended()

        threading.Thread(target=read, daemon=True).start()
        threading.Thread(target=write, daemon=True).start()

    def close(self):
        self._server.close()


def one_start(fake, signed_in):
    """Starts a shell with a home of its own; returns (ms to the main window's first request, TLS
    connections of the sign-in calls, connections the fake accepted before that first request)."""
    shell = Shell(name="signin-bench")
    if signed_in:
        seed_record(shell, record())
    before = len(fake.requests())
    start = time.monotonic()
    shell.start()
    try:
        deadline = start + 30
        while True:
            pages = [r for r in fake.requests()[before:] if r.method == "GET" and r.host == PANEL_HOST]
            if pages:
                break
            if time.monotonic() > deadline:
                raise AssertionError("the main window made no request\n" + shell.stderr_tail())
            time.sleep(0.005)
        first = pages[0]
        expected = "/api/sso/session" if signed_in else "/app/training"
        if first.path != expected:
            # A start that fell back to its own sign-in is not the case measured; it is counted apart.
            print("fell back:", [l for l in shell.stderr().splitlines() if l.startswith("[kavlo-signin] start")],
                  [(r.path, r.connection) for r in fake.requests()[before:] if r.at <= first.at])
            return None
        seen = fake.requests()[before:]
        signin = {r.connection for r in seen if r.path in SIGNIN_PATHS}
        connections = {r.connection for r in seen if r.at <= first.at}
        if os.environ.get("KAVLO_BENCH_TRACE"):
            print("ms after exec:", [(r.path, round((r.at - start) * 1000)) for r in seen if r.at <= first.at])
        return (first.at - start) * 1000, len(signin), len(connections)
    finally:
        shell.stop()


class SigninStart(unittest.TestCase):
    def test_start_up_sign_in(self):
        if not BIN:
            raise unittest.SkipTest("run through tests/e2e/run.sh")
        fake = FakePanel(os.path.join(TLS, "leaf.crt"), os.path.join(TLS, "leaf.key"), https_port=8443, http_port=0)
        relay = DelayRelay(("127.0.0.1", 443), ("127.0.0.1", 8443))
        serve_signin_routes(fake)
        results = {}
        try:
            for delay in (0.0, DELAY):
                relay.delay = delay
                one_start(fake, False)  # warm-up, uncounted
                runs = {False: [], True: []}
                fell_back = 0
                while min(len(r) for r in runs.values()) < RUNS and fell_back < RUNS:
                    for signed_in in (False, True):
                        figures = one_start(fake, signed_in)
                        if figures is None:
                            fell_back += 1
                        elif len(runs[signed_in]) < RUNS:
                            runs[signed_in].append(figures)
                for signed_in, figures in runs.items():
                    key = f"{'signed in' if signed_in else 'signed out'}, {round(delay * 1000)} ms each way"
                    results[key] = {
                        "fell_back": fell_back if signed_in else 0,
                        "ms": [f[0] for f in figures],
                        "median_ms": statistics.median(f[0] for f in figures),
                        "signin_connections": max(f[1] for f in figures),
                        "connections_before_first_request": max(f[2] for f in figures),
                    }
        finally:
            relay.close()
            fake.close()
        print(f"\n| start (exec -> main window's first request), {RUNS} runs | median ms | min / max ms | "
              "TLS connections of the sign-in calls | connections the fake accepted up to then | starts that fell back |")
        print("|---|---|---|---|---|---|")
        for key, r in results.items():
            print(f"| {key} | {r['median_ms']:.0f} | {min(r['ms']):.0f} / {max(r['ms']):.0f} | "
                  f"{r['signin_connections']} | {r['connections_before_first_request']} | {r['fell_back']} |")
        for delay in (0, round(DELAY * 1000)):
            cost = results[f"signed in, {delay} ms each way"]["median_ms"] - results[f"signed out, {delay} ms each way"]["median_ms"]
            print(f"signed-in start costs {cost:.0f} ms over the signed-out one at {delay} ms each way")
        if OUT:
            with open(OUT, "w") as f:
                json.dump(results, f, indent=1)


if __name__ == "__main__":
    unittest.main()
