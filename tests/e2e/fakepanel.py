"""A fake panel server for the end-to-end tests.

One HTTPS server on 127.0.0.1:443 (and a plain HTTP one on port 80) answers for every test host by its
Host header. Any GET that no route claims gets the driver page: a small HTML page whose script reports
its load, runs the scenario set for its host and path, then long-polls for script jobs that a test pushes
to its channel. Job results and anything a scenario reports arrive at /__report as JSON.

Tests may also register routes (path -> status, headers, body, delay, or a handler) for the server calls
of later suites.
"""

import json
import os
import socket
import ssl
import threading
import time
import uuid
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

POLL_SECONDS = 10.0

DRIVER_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>fake panel</title></head>
<body><p id="where"></p>
<script>
(() => {
  const params = new URLSearchParams(location.search);
  const ch = params.get("kvch") || location.host;
  const load = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const send = (body) => fetch("/__report", {
    method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body),
  });
  const errorText = (e) => (typeof e === "string" ? e : e && e.message !== undefined ? String(e.message) : String(e));
  const errorKind = (e) => (typeof e === "string" ? "string" : e && e.constructor ? e.constructor.name : typeof e);
  const settle = (promise) => promise.then(
    (value) => ({ ok: true, value: value === undefined ? null : value }),
    (e) => ({ ok: false, error: errorText(e), kind: errorKind(e), name: e && e.name !== undefined ? e.name : null }));
  const kv = {
    ch, load, send,
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    // The page API, settled into {ok, value} or {ok, error}.
    call: (name, args) => settle(Promise.resolve().then(() => window.__SHELL__.invoke(name, args || {}))),
    // Keeps every delivery of event in kv.events[event]; resolves with the unlisten function.
    events: {},
    listen: (event) => {
      const got = (kv.events[event] = kv.events[event] || []);
      return window.__SHELL__.listen(event, (e) => got.push(e));
    },
    // The two raw transports, with a key of the caller's choosing.
    message: (key, cmd, args) => settle(Promise.resolve().then(() =>
      window.webkit.messageHandlers.ipc.postMessage(key === undefined ? { cmd, args: args || {} } : { key, cmd, args: args || {} }))),
    scheme: async (key, cmd, args) => {
      try {
        const r = await fetch("ipc://localhost/", { method: "POST", body: key + "\\n" + cmd + "\\n" + JSON.stringify(args || {}) });
        return { ok: r.ok, status: r.status, body: await r.text() };
      } catch (e) {
        return { ok: false, status: 0, body: null, error: errorText(e) };
      }
    },
    // Each settles after at most ms + 2 s, also when the permission request is never answered.
    geolocation: (ms) => new Promise((resolve) => {
      setTimeout(() => resolve({ ok: false, code: null, error: "no answer" }), (ms || 5000) + 2000);
      try {
        navigator.geolocation.getCurrentPosition(
          () => resolve({ ok: true, code: 0 }),
          (e) => resolve({ ok: false, code: e.code, error: e.message }),
          { timeout: ms || 5000, maximumAge: 0 });
      } catch (e) {
        resolve({ ok: false, code: -1, error: errorText(e) });
      }
    }),
    userMedia: async (constraints, ms) => {
      try {
        const stream = await Promise.race([
          navigator.mediaDevices.getUserMedia(constraints || { audio: true }),
          new Promise((_, reject) => setTimeout(() => reject({ name: null, message: "no answer" }), ms || 7000)),
        ]);
        stream.getTracks().forEach((t) => t.stop());
        return { ok: true, name: null };
      } catch (e) {
        return { ok: false, name: e && e.name !== undefined ? e.name : null, error: errorText(e) };
      }
    },
  };
  const AsyncFunction = (async () => {}).constructor;
  const run = async (id, code) => {
    const result = await settle(Promise.resolve().then(() => new AsyncFunction("kv", code)(kv)));
    result.id = id;
    try { await send(result); } catch (e) { /* the page may be leaving */ }
  };
  document.getElementById("where").textContent = location.href;
  (async () => {
    const has = (name) => Object.prototype.hasOwnProperty.call(window, name);
    await send({
      kind: "load", ch, load, href: location.href, host: location.host, path: location.pathname,
      top: window.top === window, title: document.title,
      panelUrl: has("__KV_PANEL_URL") ? window.__KV_PANEL_URL : null, hasPanelUrl: has("__KV_PANEL_URL"),
      bootLang: has("__KV_BOOT_LANG") ? window.__KV_BOOT_LANG : null, hasBootLang: has("__KV_BOOT_LANG"),
      hasShell: typeof window.__SHELL__ !== "undefined",
    });
    const q = "ch=" + encodeURIComponent(ch) + "&load=" + load + "&path=" + encodeURIComponent(location.pathname);
    const scenario = await (await fetch("/__scenario?" + q)).text();
    if (scenario) await run("scenario:" + load, scenario);
    // A page restored from the back/forward cache may never hear of the poll it left open: it
    // starts a new one (the older one, should it come back, ends at its next answer).
    let poller = 0, polls = 0;
    const poll = async (mine) => {
      while (mine === poller) {
        let r;
        try { r = await fetch("/__next?" + q + "&poll=" + (++polls), { cache: "no-store" }); } catch (e) { await kv.sleep(200); continue; }
        if (r.status === 410) return;
        if (r.status !== 200) continue;
        const job = await r.json();
        run(job.id, job.code);
      }
    };
    window.addEventListener("pageshow", (e) => { if (e.persisted) poll(++poller); });
    await poll(poller);
  })();
})();
</script></body></html>
"""


@dataclass
class Route:
    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    # handler(request) -> (status, headers, body); takes precedence over the fixed reply.
    handler: object = None


@dataclass
class Request:
    method: str
    host: str
    path: str
    query: str
    headers: dict
    body: bytes
    scheme: str
    # Which accepted connection carried it (one TLS hand-shake each on https), and when it arrived.
    connection: int = 0
    at: float = 0.0


class FakePanel:
    def __init__(self, certfile, keyfile, address="127.0.0.1", https_port=443, http_port=80):
        self._lock = threading.Condition()
        self._routes = {}  # (host or None, path) -> Route
        self._scenarios = {}  # (host, path or None) -> code
        self._reports = []
        self._requests = []
        self._jobs = {}  # channel -> list of jobs
        self._current_load = {}  # channel -> load id of its newest page
        self._latest_poll = {}  # channel -> the newest job poll: a poll left behind takes no job
        self._servers = []
        self._connections = 0
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certfile, keyfile)
        context.set_alpn_protocols(["http/1.1"])
        self._add_server(address, https_port, context)
        if http_port:
            self._add_server(address, http_port, None)

    def _add_server(self, address, port, context):
        panel = self

        class Handler(_Handler):
            owner = panel
            scheme = "https" if context else "http"

        server = ThreadingHTTPServer((address, port), Handler)
        server.daemon_threads = True
        if context:
            # The handshake runs in the handler's thread, so a slow client holds up no one else.
            server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        thread = threading.Thread(target=server.serve_forever, name=f"fakepanel-{port}", daemon=True)
        thread.start()
        self._servers.append((server, thread))

    def close(self):
        for server, thread in self._servers:
            server.shutdown()
            server.server_close()
            thread.join(5)
        self._servers = []

    # --- configuration -------------------------------------------------------------------------------

    def route(self, host, path, status=200, body=b"", headers=None, delay=0.0, handler=None):
        """Serves path (without query) on host (None: every host) until cleared."""
        if isinstance(body, str):
            body = body.encode()
        with self._lock:
            self._routes[(host, path)] = Route(status, body, dict(headers or {}), delay, handler)

    def clear_routes(self):
        with self._lock:
            self._routes.clear()

    def set_scenario(self, host, code, path=None):
        """Script that a driver page on host (and path, when given) runs once after its load report."""
        with self._lock:
            self._scenarios[(host, path)] = code

    def clear_scenarios(self):
        with self._lock:
            self._scenarios.clear()

    # --- observation ---------------------------------------------------------------------------------

    def mark(self):
        """A position in the report log; wait_report(since=mark) sees only later reports."""
        with self._lock:
            return len(self._reports)

    def reports(self, since=0):
        with self._lock:
            return list(self._reports[since:])

    def requests(self, host=None, path=None):
        with self._lock:
            return [r for r in self._requests
                    if (host is None or r.host == host) and (path is None or r.path == path)]

    def wait_report(self, predicate, timeout=20.0, since=0, what="a report"):
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for report in self._reports[since:]:
                    if predicate(report):
                        return report
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {what} within {timeout:g} s; reports since mark: "
                                       f"{json.dumps(self._reports[since:], ensure_ascii=False)[-2000:]}")
                self._lock.wait(left)

    def wait_load(self, ch, timeout=30.0, since=0):
        return self.wait_report(lambda r: r.get("kind") == "load" and r.get("ch") == ch,
                                timeout, since, f"page load on channel {ch!r}")

    def push(self, ch, code):
        """Queues a script job for the newest page of channel ch; returns the job id."""
        job_id = uuid.uuid4().hex
        with self._lock:
            self._jobs.setdefault(ch, []).append({"id": job_id, "code": code})
            self._lock.notify_all()
        return job_id

    def run(self, ch, code, timeout=20.0):
        """Runs code (an async function body with `kv` in scope) in channel ch's page; returns
        {"ok": True, "value": ...} or {"ok": False, "error": text, "kind": ..., "name": ...}."""
        since = self.mark()
        job_id = self.push(ch, code)
        return self.wait_report(lambda r: r.get("id") == job_id, timeout, since, f"answer to a job on {ch!r}")

    # --- called by the handler -----------------------------------------------------------------------

    def _count_connection(self):
        with self._lock:
            self._connections += 1
            return self._connections

    def _record(self, request):
        with self._lock:
            self._requests.append(request)

    def _add_report(self, report):
        with self._lock:
            if report.get("kind") == "load":
                self._current_load[report.get("ch")] = report.get("load")
                # Jobs pushed for an earlier page of this channel die with it.
                self._jobs.pop(report.get("ch"), None)
            self._reports.append(report)
            self._lock.notify_all()

    def _find_route(self, host, path):
        with self._lock:
            return self._routes.get((host, path)) or self._routes.get((None, path))

    def _scenario(self, host, path):
        with self._lock:
            return self._scenarios.get((host, path)) or self._scenarios.get((host, None)) or ""

    def _next_job(self, ch, load, poll=""):
        """Waits for a job of ch while load is its newest page and poll its newest poll; None on
        time-out or when a newer poll came, False when stale."""
        deadline = time.monotonic() + POLL_SECONDS
        with self._lock:
            self._latest_poll[ch] = (load, poll)
            self._lock.notify_all()
            while True:
                current = self._current_load.get(ch)
                if current is not None and current != load:
                    return False
                if self._latest_poll.get(ch) != (load, poll):
                    return None
                queue = self._jobs.get(ch)
                if queue and current == load:
                    return queue.pop(0)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._lock.wait(left)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    owner: FakePanel = None
    scheme = "https"

    def log_message(self, format, *args):
        if os.environ.get("KAVLO_E2E_SERVER_LOG"):
            super().log_message(format, *args)

    def _host(self):
        host = (self.headers.get("Host") or "").lower()
        return host.rsplit(":", 1)[0] if host and not host.endswith("]") else host

    def _reply(self, status, body=b"", headers=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        headers = dict(headers or {})
        headers.setdefault("Cache-Control", "no-store")
        for key, value in headers.items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        # A body with its own writer (a slow, piecewise reply) sends itself.
        if hasattr(body, "send"):
            if not body.send(self.wfile):
                self.close_connection = True
        else:
            self.wfile.write(body)

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        host = self._host()
        request = Request(self.command, host, parts.path, parts.query, dict(self.headers.items()), body, self.scheme,
                          self.connection_number, time.monotonic())
        self.owner._record(request)
        query = {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}

        if parts.path == "/__report" and self.command == "POST":
            try:
                report = json.loads(body or b"null")
            except ValueError:
                return self._reply(400, "not JSON")
            if isinstance(report, dict):
                report.setdefault("from", f"{self.scheme}://{host}")
                self.owner._add_report(report)
            return self._reply(204)
        if parts.path == "/__scenario":
            code = self.owner._scenario(host, query.get("path"))
            return self._reply(200, code, {"Content-Type": "text/javascript; charset=utf-8"})
        if parts.path == "/__next":
            job = self.owner._next_job(query.get("ch", ""), query.get("load", ""), query.get("poll", ""))
            if job is False:
                return self._reply(410)
            if job is None:
                return self._reply(204)
            return self._reply(200, json.dumps(job), {"Content-Type": "application/json"})

        route = self.owner._find_route(host, parts.path)
        if route:
            if route.delay:
                time.sleep(route.delay)
            if route.handler:
                status, headers, reply = route.handler(request)
                return self._reply(status, reply, headers)
            return self._reply(route.status, route.body, route.headers)
        if self.command in ("GET", "HEAD") and parts.path != "/favicon.ico":
            return self._reply(200, DRIVER_PAGE, {"Content-Type": "text/html; charset=utf-8"})
        return self._reply(404, "not found")

    def _safe_serve(self):
        try:
            self._serve()
        except (ConnectionError, ssl.SSLError, TimeoutError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = _safe_serve

    def setup(self):
        super().setup()
        self.connection_number = self.owner._count_connection()
        # Head and body go out as two writes: without this, a kept-alive connection waits for the
        # client's delayed acknowledgement between them, as no real server does.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def handle(self):
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, TimeoutError, OSError):
            pass
