"""Helpers for the download, update and add-on installer tests: a fake add-on store page, slow
(trickled) download bodies, fixture programs and small file waits."""

import hashlib
import json
import os
import threading
import time

import fakepanel
from harness import PANEL_BASE, status_kib

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures_downloads")

STORE_PATH = "/app/tolvex-desktop"
STORE_URL = PANEL_BASE + STORE_PATH
FINAL_STATES = ("installed", "failed", "cancelled")

# The store page's own side of the installer protocol. It runs before any other script of the page, so
# that the reply the bridge posts unasked on start is kept too.
_STORE_SCRIPT = """<script>
window.__kvStore = (() => {
  const replies = [];
  window.addEventListener("message", (e) => {
    if (e.source === window && e.data && typeof e.data === "object" && e.data.kavloTolvexReply === 1)
      replies.push(e.data);
  });
  const post = (request) => window.postMessage(request, location.origin);
  // Posts request (when given), then waits until done(replies since then) holds or ms have passed.
  const ask = async (request, done, ms) => {
    const since = replies.length;
    if (request) post(request);
    const deadline = Date.now() + ms;
    for (;;) {
      const got = replies.slice(since);
      if (done(got) || Date.now() >= deadline) return got;
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  return { replies, post, ask };
})();
</script>"""

STORE_PAGE = fakepanel.DRIVER_PAGE.replace('<meta charset="utf-8">', '<meta charset="utf-8">' + _STORE_SCRIPT, 1)
assert STORE_PAGE != fakepanel.DRIVER_PAGE


def serve_store(panel, path=STORE_PATH):
    panel.route("panel.kavlo.ir", path, body=STORE_PAGE, headers={"Content-Type": "text/html; charset=utf-8"})


def store_replies(page, first_within=0.0):
    """Every reply the store page has received since it loaded; with first_within, once at least one has
    arrived or that many seconds have passed (a message posted at document start may arrive after the
    page reported its load)."""
    code = (f"const deadline = Date.now() + {int(first_within * 1000)}; "
            "while (window.__kvStore.replies.length === 0 && Date.now() < deadline) "
            "  await new Promise((r) => setTimeout(r, 20)); "
            "return window.__kvStore.replies;")
    return page.value(code, timeout=first_within + 15)


def store_ask(page, request, done_js="() => false", seconds=5.0):
    """Posts request to the page's own window and answers the replies that arrive until done_js (a JS
    function of the reply list) holds, or after `seconds`."""
    code = f"return await window.__kvStore.ask({json.dumps(request)}, {done_js}, {int(seconds * 1000)});"
    return page.value(code, timeout=seconds + 15)


def until_final(key):
    """JS predicate: the install job `key` has reported a final state."""
    return (f"(got) => got.some((r) => r.op === 'state' && r.key === {json.dumps(key)} && "
            f"{json.dumps(list(FINAL_STATES))}.includes(r.state))")


def until_op(op, id_):
    return f"(got) => got.some((r) => r.op === {json.dumps(op)} && r.id === {json.dumps(id_)})"


def cors_headers(origin=PANEL_BASE):
    """What a download host of the maker's domain sends so that the store page may read it with cookies."""
    return {"Access-Control-Allow-Origin": origin, "Access-Control-Allow-Credentials": "true",
            "Content-Type": "application/octet-stream"}


class Trickle:
    """A reply body sent slowly, piece by piece, until it is complete or the client goes away; the fake
    panel lets a body with a `send` method write itself."""

    def __init__(self, data, piece=4096, pause=0.05):
        self.data = data
        self.piece = piece
        self.pause = pause
        self.sent = 0

    def __len__(self):
        return len(self.data)

    def send(self, wfile):
        try:
            while self.sent < len(self.data):
                piece = self.data[self.sent:self.sent + self.piece]
                wfile.write(piece)
                self.sent += len(piece)
                time.sleep(self.pause)
            return True
        except OSError:
            return False


class Generated:
    """A large reply body made as it is sent, as fast as the connection takes it: 1 MiB blocks, each
    its number followed by a fixed pattern, so the receiver can check every byte without the test
    holding the whole body."""

    BLOCK = 1 << 20

    def __init__(self, blocks, head=b""):
        self.blocks = blocks
        self.head = head
        self.sent = 0

    def __len__(self):
        return len(self.head) + self.blocks * self.BLOCK

    def block(self, i):
        return i.to_bytes(8, "little") + bytes(range(256)) * 4095 + bytes(248)

    def digest(self):
        h = hashlib.sha256(self.head)
        for i in range(self.blocks):
            h.update(self.block(i))
        return h.hexdigest()

    def send(self, wfile):
        try:
            wfile.write(self.head)
            for i in range(self.blocks):
                wfile.write(self.block(i))
                self.sent = i + 1
            return True
        except OSError:
            return False


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


class RssPeak:
    """Samples the VmRSS of the given pids every 10 ms on a thread of its own until stopped; keeps the
    figure before, and the peak of each."""

    def __init__(self, pids):
        self.pids = list(pids)
        self.before = {p: status_kib(p) for p in self.pids}
        self.peak = dict(self.before)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.01):
            for p in self.pids:
                self.peak[p] = max(self.peak[p], status_kib(p))

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self


def probe_program(record, padding=0):
    """A shell-script program that notes each run (its argument count) in the file `record` and exits;
    `padding` bytes of noise after its end give it a realistic size."""
    script = (f"#!/bin/sh\n"
              f"printf '%s\\n' \"$#\" >>'{record}'\n"
              f"exit 0\n").encode()
    return script + os.urandom(padding)


def update_installer(marker, seconds):
    """An installer that notes its pid in `marker` at once, then keeps running for `seconds`."""
    return (f"#!/bin/sh\n"
            f"echo $$ >'{marker}.part' && mv '{marker}.part' '{marker}'\n"
            f"sleep {seconds}\n").encode()


def wait_path(path, timeout=10.0, gone=False):
    """Waits until path exists (or, with gone, no longer exists); answers whether it happened."""
    deadline = time.monotonic() + timeout
    while os.path.exists(path) == gone:
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


def read_nul_args(path):
    with open(path, "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


class HeldBack:
    """A reply body that sends its first `first` bytes at once and the rest only once `release` is set
    (or after `timeout` seconds): a server in the middle of a download that has gone quiet."""

    def __init__(self, data, first, timeout=60.0):
        self.data = data
        self.first = first
        self.timeout = timeout
        self.release = threading.Event()
        self.done = threading.Event()

    def __len__(self):
        return len(self.data)

    def send(self, wfile):
        try:
            wfile.write(self.data[:self.first])
            wfile.flush()
            self.release.wait(self.timeout)
            wfile.write(self.data[self.first:])
            wfile.flush()
            return True
        except OSError:
            return False
        finally:
            self.done.set()


def reflecting_cors(request, content_type="application/octet-stream"):
    """CORS headers that admit whatever origin the request names (after a cross-site redirect the
    engine sends "null"), with credentials: the most a foreign site could allow."""
    origin = next((v for k, v in request.headers.items() if k.lower() == "origin"), "null")
    return {"Access-Control-Allow-Origin": origin, "Access-Control-Allow-Credentials": "true",
            "Content-Type": content_type}


# Page code run before two installs overlap: the store page's own fetch, which the bridge uses, is
# wrapped so that the first download's bytes that arrive once the second download has been asked for
# are held in the page, and handed to the bridge in the very turn in which the second job's begin has
# gone out (the bridge takes the second body's reader just before that begin). So the first job's next
# chunk falls due while that begin is still unanswered, every time.
HOLD_FIRST_JOB = """
const realFetch = window.fetch;
const state = window.__kvOverlap = { firstDelivered: 0, direct: [], held: [], heldBytes: 0, holding: false,
                                     released: false, ended: false };
let wake = null;
const poke = () => { if (wake) { const w = wake; wake = null; w(); } };
const release = () => { state.released = true; poke(); };
window.fetch = async (url, options) => {
  if (String(url).endsWith(SECOND)) state.holding = true;
  const response = await realFetch(url, options);
  if (String(url).endsWith(FIRST)) {
    const reader = response.body.getReader();
    (async () => {
      for (;;) {
        const r = await reader.read();
        if (r.done) { state.ended = true; break; }
        if (state.holding) { state.held.push(r.value); state.heldBytes += r.value.length; }
        else { state.direct.push(r.value); state.firstDelivered += r.value.length; }
        if (!state.holding || state.released) poke();
      }
    })();
    const body = new ReadableStream({
      async pull(c) {
        for (;;) {
          if (state.direct.length) return c.enqueue(state.direct.shift());
          if (state.released && state.held.length) {
            // Everything held, as one block: the chunk falls due within this one read.
            const joined = new Uint8Array(state.held.reduce((n, b) => n + b.length, 0));
            let at = 0;
            for (const b of state.held.splice(0)) { joined.set(b, at); at += b.length; }
            return c.enqueue(joined);
          }
          if (state.ended && (state.released || !state.holding)) return c.close();
          await new Promise((r) => { wake = r; });
        }
      },
    }, { highWaterMark: 0 });
    return new Response(body, { status: response.status, headers: response.headers });
  }
  if (String(url).endsWith(SECOND)) {
    // Until the first download's held bytes make its next chunk due.
    while (state.heldBytes < NEEDED) await new Promise((r) => setTimeout(r, 5));
    const stream = response.body;
    const getReader = stream.getReader;
    stream.getReader = function () {
      const reader = getReader.call(this);
      queueMicrotask(release);
      return reader;
    };
  }
  return response;
};
return true;
"""
