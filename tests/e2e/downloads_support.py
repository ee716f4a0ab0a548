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
