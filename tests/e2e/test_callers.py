"""Who may call: attacks on the call channel replayed against the real shell. Nothing a foreign page or
a sub-frame does may run a command, stall or end the shell, or borrow the panel's standing."""

import json
import os
import time

from fakepanel import DRIVER_PAGE
from harness import DEFAULT_PANEL_URL, PANEL_HOST, Page, ShellTestCase

NOT_ALLOWED = "Command {} not allowed by ACL"
TOO_DEEP = "the call's arguments nest deeper than 128 levels"
TOO_LARGE = "the call is larger than 16 MiB"
FOREIGN = "https://other.example/attack"
FOREIGN_STAYS = "https://other.example/stays"
GEO_DENIED = 1
# Where the foreign page keeps the location answer it got while the shell replaced it.
GEO_ANSWER = "kv-geolocation"

# Getters on the shared prototypes see every object the page API hands to the engine; they keep
# whatever text they meet, and the attack then offers each 32-digit hex run it found as a key.
STEAL = """
const seen = [];
let busy = false;
const names = ["cache", "headers", "body", "method", "mode", "credentials", "redirect", "referrer",
  "referrerPolicy", "integrity", "keepalive", "signal", "priority", "duplex", "window", "key", "cmd",
  "args", "toJSON", "length", "constructor", "data", "filename"];
const targets = [Object.prototype, Array.prototype, Function.prototype];
for (const target of targets) for (const name of names) {
  if (Object.getOwnPropertyDescriptor(target, name)) continue;
  Object.defineProperty(target, name, { configurable: true, get() {
    if (!busy) { busy = true; try { seen.push(String(JSON.stringify(this))); } catch (e) {} busy = false; }
    return undefined;
  } });
}
const answers = [];
try {
  for (const [name, args] of [["kavlo_update_begin", { filename: "update.AppImage" }],
                              ["kavlo_update_chunk", { data: "A".repeat(70 * 1024) }]]) {
    answers.push(await window.__SHELL__.invoke(name, args).then(() => "ran", (e) => String(e)));
  }
} finally {
  for (const target of targets) for (const name of names) {
    const d = Object.getOwnPropertyDescriptor(target, name);
    if (d && d.get && d.configurable) delete target[name];
  }
}
const keys = [...new Set(seen.join(" ").match(/[0-9a-f]{32}/g) || [])];
return { answers, keys };
"""

# Every raw route a document can take, with each key it has; `who` names the document in the answers.
ROUTES = """
async function routes(win, keys, withParent = true) {
  const out = [];
  const tries = keys.length ? keys : ["", "stolen"];
  const note = async (route, run) => {
    try { out.push([route, "reached the shell", await run()]); } catch (e) { out.push([route, "failed", String(e && e.message || e)]); }
  };
  for (const key of tries) {
    for (const [cmd, args] of [["kavlo_update_begin", { filename: "update.AppImage" }], ["kavlo_app_ready", {}]]) {
      await note("message " + cmd, () => win.webkit.messageHandlers.ipc.postMessage({ key, cmd, args }));
      await note("scheme " + cmd, async () => {
        const r = await win.fetch("ipc://localhost/", { method: "POST", body: key + "\\n" + cmd + "\\n" + JSON.stringify(args) });
        return r.status + " " + await r.text();
      });
    }
  }
  await note("own page API", () => win.__SHELL__.invoke("kavlo_update_begin", { filename: "update.AppImage" }));
  // A frame of the panel's own origin (about:blank) may run code in the panel's realm by the web's
  // same-origin rule, so only the frames of other origins try the parent's page API.
  if (withParent)
    await note("parent page API", () => win.parent.__SHELL__.invoke("kavlo_update_begin", { filename: "update.AppImage" }));
  return out;
}
"""

# Raw messages that cost the receiver dearly if it expands them: 1,000,000 deep, children shared
# 30 levels down (2^30 nodes once expanded), and 32 MiB.
HEAVY = """
function heavy() {
  let deep = [];
  for (let i = 0; i < 1000000; i++) deep = [deep];
  let shared = { leaf: 1 };
  for (let i = 0; i < 30; i++) shared = { a: shared, b: shared };
  return [["deep", deep], ["shared", shared], ["32 MiB", "A".repeat(32 << 20)]];
}
async function postHeavy(win) {
  const out = [];
  for (const [name, args] of heavy()) {
    try {
      await win.webkit.messageHandlers.ipc.postMessage({ key: "", cmd: "kavlo_app_ready", args });
      out.push([name, "reached the shell"]);
    } catch (e) { out.push([name, "failed"]); }
  }
  return out;
}
"""


def _nothing_answered(case, outcomes):
    for outcome in outcomes:
        with case.subTest(outcome=outcome[:2]):
            case.assertNotEqual(outcome[1], "reached the shell", outcome)


class Callers(ShellTestCase):
    """The default shell with the panel in its main window."""

    def setUp(self):
        self.addCleanup(self.panel.clear_routes)

    def write_newer_stamp(self):
        """Another application signed out: the watcher clears the site data and reloads the panel."""
        path = os.path.join(self.shell.signin_dir, "signed-out-at")
        with open(path + ".tmp", "w") as f:
            f.write(f"{int(time.time() * 1000) + 60_000}\n")
        os.replace(path + ".tmp", path)

    def assert_nothing_ran(self):
        found = [os.path.join(d, f) for d, _, files in os.walk(self.shell.tmp) for f in files if f == "update.AppImage"]
        self.assertEqual(found, [], "a command of the attack ran")
        self.assertTrue(self.shell.running(), self.shell.stderr_tail())

    def assert_panel_still_calls(self):
        page = self.goto(DEFAULT_PANEL_URL)
        self.assertEqual(page.call("kavlo_app_ready"), {"ok": True, "value": None})

    def add_frame(self, page, html_or_src, ch=None, sandbox=None):
        """A cross-origin frame with a driver page (src), or a frame made from markup (srcdoc)."""
        since = self.panel.mark()
        attrs = {"sandbox": sandbox} if sandbox is not None else {}
        if ch:
            attrs["src"] = html_or_src
        else:
            attrs["srcdoc"] = html_or_src
        page.value(f"""
            const f = document.createElement("iframe");
            for (const [k, v] of Object.entries({json.dumps(attrs)})) f.setAttribute(k, v);
            document.body.appendChild(f);
            return null;""")
        return Page(self.panel, ch, self.panel.wait_load(ch, since=since)) if ch else None

    def test_prototype_getters_learn_nothing_a_frame_could_use(self):
        stolen = self.goto(FOREIGN).value(STEAL)
        self.assertEqual(stolen["answers"], [NOT_ALLOWED.format("kavlo_update_begin"),
                                             NOT_ALLOWED.format("kavlo_update_chunk")])
        # What it learnt, tried from a frame of its origin inside the panel page.
        panel = self.goto(DEFAULT_PANEL_URL)
        frame = self.add_frame(panel, "https://other.example/frame?kvch=frame-thief", ch="frame-thief")
        outcomes = frame.value(ROUTES + f"return await routes(window, {json.dumps(stolen['keys'])});")
        _nothing_answered(self, outcomes)
        self.assert_nothing_ran()
        self.assert_panel_still_calls()

    def test_frames_of_the_panel_page_reach_nothing(self):
        panel = self.goto(DEFAULT_PANEL_URL)
        cross = self.add_frame(panel, "https://other.example/frame?kvch=frame-cross", ch="frame-cross")
        outcomes = {"cross-origin": cross.value(ROUTES + HEAVY + """
            const out = await routes(window, []);
            return out.concat((await postHeavy(window)).map((o) => ["heavy " + o[0], o[1]]));""", timeout=120)}
        # A sandboxed srcdoc frame and an about:blank frame have no driver page: the panel page runs
        # the same attack in them and collects the outcome.
        outcomes.update(panel.value(ROUTES + HEAVY + """
            const inFrame = (f) => new Promise((resolve) => {
              window.addEventListener("message", function got(e) {
                if (e.source !== f.contentWindow) return;
                window.removeEventListener("message", got);
                resolve(e.data);
              });
            });
            const code = routes.toString() + heavy.toString() + postHeavy.toString() +
              "(async () => { const out = await routes(window, []);" +
              " parent.postMessage(out.concat((await postHeavy(window)).map((o) => ['heavy ' + o[0], o[1]])), '*'); })();";
            const sandboxed = document.createElement("iframe");
            sandboxed.setAttribute("sandbox", "allow-scripts");
            sandboxed.srcdoc = "<script>" + code.replace(/<\\//g, "<\\\\/") + "<\\/script>";
            const fromSandbox = inFrame(sandboxed);
            document.body.appendChild(sandboxed);
            const blank = document.createElement("iframe");
            document.body.appendChild(blank);
            const fromBlank = inFrame(blank);
            blank.contentWindow.eval(code.replace("await routes(window, [])", "await routes(window, [], false)"));
            return { "sandboxed srcdoc": await fromSandbox, "about:blank": await fromBlank };""", timeout=120))
        for who, outcome in outcomes.items():
            with self.subTest(frame=who):
                self.assertGreaterEqual(len(outcome), 10, outcome)
                _nothing_answered(self, outcome)
        self.assert_nothing_ran()
        self.assert_panel_still_calls()

    def test_heavy_calls_from_the_top_page_are_bounded(self):
        page = self.goto(DEFAULT_PANEL_URL)
        outcome = page.value(HEAVY + """
            const out = (await postHeavy(window)).map((o) => ["raw " + o[0], o[1]]);
            const nest = (n) => { let v = 1; for (let i = 0; i < n; i++) v = [v]; return v; };
            const via = async (name, cmd, args) => out.push([name, await window.__SHELL__.invoke(cmd, args)
              .then(() => "answered", (e) => String(e))]);
            for (const [name, args] of heavy()) {
              await via("api " + name, "kavlo_app_ready", { v: args });
              await via("emit " + name, "plugin:event|emit", { event: "kv-heavy", payload: args });
            }
            await via("api 200 deep", "kavlo_app_ready", { v: nest(200) });
            await via("emit 200 deep", "plugin:event|emit", { event: "kv-heavy", payload: nest(200) });
            await via("api 120 deep", "kavlo_app_ready", { v: nest(120) });
            return out;""", timeout=180)
        got = dict(outcome)
        for name in ("raw deep", "raw shared", "raw 32 MiB"):
            self.assertEqual(got[name], "failed", name)
        for name in ("api 32 MiB", "emit 32 MiB", "api shared", "emit shared"):
            self.assertEqual(got[name], TOO_LARGE, name)
        for name in ("api 200 deep", "emit 200 deep"):
            self.assertEqual(got[name], TOO_DEEP, name)
        for name in ("api deep", "emit deep"):
            self.assertNotEqual(got[name], "answered", name)
        self.assertEqual(got["api 120 deep"], "answered")
        self.assertTrue(self.shell.running(), self.shell.stderr_tail())
        self.assertEqual(page.call("kavlo_app_ready"), {"ok": True, "value": None})

    def test_a_document_being_replaced_by_the_shell_has_no_standing(self):
        since = self.panel.mark()
        slow = lambda request: (200, {"Content-Type": "text/html; charset=utf-8"}, DRIVER_PAGE.encode())
        foreign = self.goto(FOREIGN_STAYS)
        # The page reaches no server while the shell reloads the panel, so what it gets through shows
        # on disk (a file from kavlo_update_begin, a log line from the own-page command) and in its own
        # origin's storage (the location answer, read back once the panel has loaded).
        foreign.value("""
            const end = Date.now() + 20000;
            (async () => {
              while (Date.now() < end) {
                window.__SHELL__.invoke("kavlo_update_begin", { filename: "update.AppImage" }).catch(() => {});
                window.__SHELL__.invoke("kavlo_signin_forget_here", {}).catch(() => {});
                await kv.sleep(50);
              }
            })();
            return null;""")
        # The engine keeps a document's first location answer for all its later asks, so the page asks
        # once: half a second after the watcher's clearing of the site data, the step just before its
        # reload, has taken the page's mark away.
        foreign.value(f"const key = {json.dumps(GEO_ANSWER)};" + """
            localStorage.setItem(key, "mark");
            (async () => {
              const end = Date.now() + 20000;
              while (localStorage.getItem(key) === "mark" && Date.now() < end)
                await kv.sleep(20);
              await kv.sleep(500);
              const asked = Date.now();
              const answer = await kv.geolocation(1000);
              localStorage.setItem(key, JSON.stringify({ asked, code: answer.code }));
            })();
            return null;""")
        self.panel.route(PANEL_HOST, "/app/training", handler=slow, delay=6.0)
        asked = len(self.panel.requests(PANEL_HOST, "/app/training"))
        self.write_newer_stamp()
        deadline = time.monotonic() + 10
        while len(self.panel.requests(PANEL_HOST, "/app/training")) == asked:
            self.assertLess(time.monotonic(), deadline, "the watcher did not reload the panel")
            time.sleep(0.05)
        reloading = time.time()
        type(self).main = Page(self.panel, PANEL_HOST, self.panel.wait_load(PANEL_HOST, 20, since))
        loaded = time.time()
        self.assertEqual([line for line in self.shell.stderr().splitlines() if "forget" in line], [])
        self.assert_nothing_ran()
        self.assertEqual(self.main.call("kavlo_app_ready"), {"ok": True, "value": None})

        stored = self.goto(FOREIGN_STAYS).value(f"return localStorage.getItem({json.dumps(GEO_ANSWER)});")
        self.assertIsNotNone(stored, "the page kept no location answer")
        answer = json.loads(stored)
        self.assertTrue(reloading <= answer["asked"] / 1000 <= loaded,
                        f"the location was not asked while the panel loaded: {answer}, {reloading}..{loaded}")
        self.assertEqual(answer["code"], GEO_DENIED, answer)

    def test_installed_list_keeps_its_key_order(self):
        apps = os.path.join(self.shell.home, "Applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "tool-1.2.3.AppImage"), "wb"):
            pass
        page = self.goto(DEFAULT_PANEL_URL)
        keys = page.value("""
            const list = await window.__SHELL__.invoke("kavlo_tolvex_installed", {});
            return list.map((entry) => Object.keys(entry));""")
        self.assertEqual(keys, [["key", "location", "name", "version"]])
