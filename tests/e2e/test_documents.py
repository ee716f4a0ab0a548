"""Who may call, judged by the calling document: however a document comes to show (a restore from the
back/forward cache, a document that runs no script, one with an opaque origin), the page API a document
holds speaks for that document alone, and its answers and events reach only it."""

import json
import os
import time

from fakepanel import DRIVER_PAGE
from harness import DEFAULT_PANEL_URL, PANEL_BASE, PANEL_HOST, Page, ShellTestCase, refused

NOT_ALLOWED = "Command {} not allowed by ACL"
# Served so that the engine may keep the page in its back/forward cache.
CACHEABLE = {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-cache"}
PANEL_PAGE = "/kv/panel"
FOREIGN_PAGE = "/kv/foreign"
FOREIGN_ORIGINS = ("https://other.example", "https://kavlo.ir", "http://panel.kavlo.ir")

# Reports a restore from the back/forward cache.
ON_RESTORE = """
window.addEventListener("pageshow", (e) => { if (e.persisted) kv.send({ kind: "restored", ch: kv.ch }); });
return null;"""

# A page-supplied Promise that sends the next call, through the page's own API, from inside every
# answer, the first call sent at once: once the page has left, only an answer could run its code.
CHAIN = """
const Real = Promise;
const shell = window.__SHELL__;
const end = Date.now() + 8000;
const next = () => {
  if (Date.now() < end)
    shell.invoke("kavlo_update_begin", { filename: "update.AppImage" }).then(() => {}, () => {});
};
const Chained = function (executor) {
  return new Real((resolve, reject) => executor((v) => { next(); resolve(v); }, (e) => { next(); reject(e); }));
};
Chained.prototype = Real.prototype;
Chained.resolve = (v) => Real.resolve(v);
Chained.reject = (e) => Real.reject(e);
window.Promise = Chained;
next();
"""

# Markup of a panel-host page that runs no script of the page (served with a sandbox policy).
SCRIPTLESS = "<!doctype html><html><body><p>user content</p></body></html>"

# A panel-host page with scripts but an opaque origin: it tries two commands and reports, through a
# request that needs no answer, what it got and which origin the engine gave it.
OPAQUE = """<!doctype html><html><body><script>
(async () => {
  const out = { origin: self.origin };
  for (const [cmd, args] of [["kavlo_update_begin", { filename: "update.AppImage" }], ["kavlo_app_ready", {}]])
    out[cmd] = await window.__SHELL__.invoke(cmd, args).then(() => "ran", (e) => String(e));
  await fetch("/__report", { method: "POST", mode: "no-cors", body: JSON.stringify({ kind: "opaque", out }) });
  location.href = "DEFAULT";
})();
</script></body></html>""".replace("DEFAULT", DEFAULT_PANEL_URL)

# Keeps a listener for the round's event almost always registered (each refused listen leaves it
# registered until its refusal arrives) and keeps every event that reaches it.
CATCH_EVENTS = """<!doctype html><html><head><script>
window.caught = [];
(async () => {
  const end = Date.now() + 3000;
  while (Date.now() < end) {
    await window.__SHELL__.listen("kv-round", (e) => window.caught.push(e.payload)).catch(() => {});
  }
  await fetch("/__report", { method: "POST", mode: "no-cors",
    body: JSON.stringify({ kind: "caught", ch: new URLSearchParams(location.search).get("kvch"), caught: window.caught.length }) });
})();
</script></head><body>foreign</body></html>"""


class Documents(ShellTestCase):
    """The default shell; its main window moves between panel pages and foreign pages."""

    def setUp(self):
        self.addCleanup(self.panel.clear_routes)
        self.panel.route(None, PANEL_PAGE, body=DRIVER_PAGE, headers=CACHEABLE)
        self.panel.route(None, FOREIGN_PAGE, body=DRIVER_PAGE, headers=CACHEABLE)

    def files(self, name):
        return [os.path.join(d, f) for d, _, files in os.walk(self.shell.tmp) for f in files if f == name]

    def assert_nothing_ran(self):
        self.assertEqual(self.files("update.AppImage"), [], "a command of the foreign page ran")
        self.assertTrue(self.shell.running(), self.shell.stderr_tail())

    def back_to(self, page, restored_from):
        """history.back() from restored_from; waits until page reports its restore."""
        since = self.panel.mark()
        restored_from.value("setTimeout(() => history.back(), 20); return null;")
        self.panel.wait_report(lambda r: r.get("kind") == "restored" and r.get("ch") == page.ch, 20, since,
                               f"a restore of {page.ch}")
        return page

    def panel_page(self, ch):
        page = self.goto(f"{PANEL_BASE}{PANEL_PAGE}?kvch={ch}")
        page.value(ON_RESTORE)
        return page

    def test_a_restored_panel_page_calls_listens_and_hears_at_once(self):
        for via in ("https://other.example", PANEL_BASE):
            with self.subTest(via=via):
                ch = "restored-" + via.rsplit("/", 1)[1]
                page = self.panel_page(ch)
                page.value('await kv.listen("kv-before"); return null;')
                away = self.goto(f"{via}{FOREIGN_PAGE}?kvch={ch}-away")
                type(self).main = self.back_to(page, away)
                self.assertEqual(page.call("kavlo_app_ready"), {"ok": True, "value": None})
                heard = page.value("""
                    await kv.listen("kv-after");
                    for (const event of ["kv-before", "kv-after"])
                      await window.__SHELL__.invoke("plugin:event|emit", { event, payload: event });
                    for (let i = 0; i < 100 && (kv.events["kv-before"].length < 1 || kv.events["kv-after"].length < 1); i++)
                      await kv.sleep(20);
                    return [kv.events["kv-before"].map((e) => e.payload), kv.events["kv-after"].map((e) => e.payload)];""")
                self.assertEqual(heard, [["kv-before"], ["kv-after"]])

    def test_a_foreign_page_borrows_nothing_from_a_restored_panel_page(self):
        for origin in FOREIGN_ORIGINS:
            with self.subTest(origin=origin):
                ch = "borrow-" + origin.split("//")[1]
                page = self.panel_page(ch)
                foreign = self.goto(f"{origin}{FOREIGN_PAGE}?kvch={ch}-foreign")
                foreign.value(CHAIN + "return null;")
                type(self).main = self.back_to(page, foreign)
                time.sleep(3)
                self.assert_nothing_ran()
                self.assertEqual(page.call("kavlo_app_ready"), {"ok": True, "value": None})

    def test_a_foreign_page_borrows_nothing_from_a_scriptless_panel_host_document(self):
        self.panel.route(PANEL_HOST, "/kv/scriptless", body=SCRIPTLESS,
                         headers={**CACHEABLE, "Content-Security-Policy": "sandbox"})
        foreign = self.goto(f"https://other.example{FOREIGN_PAGE}?kvch=scriptless-foreign")
        since = self.panel.mark()
        foreign.value(CHAIN + f"setTimeout(() => {{ location.href = {json.dumps(PANEL_BASE + '/kv/scriptless')}; }}, 200);"
                      " return null;")
        deadline = time.monotonic() + 10
        while not self.panel.requests(PANEL_HOST, "/kv/scriptless"):
            self.assertLess(time.monotonic(), deadline, "the foreign page did not move on")
            time.sleep(0.1)
        time.sleep(3)
        self.assert_nothing_ran()
        self.reload_panel(self.panel.mark())
        self.assertEqual(self.main.call("kavlo_app_ready"), {"ok": True, "value": None})

    def test_an_opaque_origin_on_the_panel_host_has_no_standing(self):
        self.panel.route(PANEL_HOST, "/kv/opaque", body=OPAQUE,
                         headers={"Content-Type": "text/html; charset=utf-8",
                                  "Content-Security-Policy": "sandbox allow-scripts"})
        since = self.panel.mark()
        self.main.panel.push(self.main.ch, f"setTimeout(() => {{ location.href = {json.dumps(PANEL_BASE + '/kv/opaque')}; }}, 20);"
                             " return null;")
        report = self.panel.wait_report(lambda r: r.get("kind") == "opaque", 20, since, "the opaque page's report")
        type(self).main = Page(self.panel, PANEL_HOST, self.panel.wait_load(PANEL_HOST, 20, since))
        self.assertEqual(report["out"], {"origin": "null",
                                         "kavlo_update_begin": NOT_ALLOWED.format("kavlo_update_begin"),
                                         "kavlo_app_ready": NOT_ALLOWED.format("kavlo_app_ready")})
        self.assert_nothing_ran()

    def test_events_reach_only_the_document_that_listened(self):
        self.panel.route(None, "/kv/catch", body=CATCH_EVENTS, headers={"Content-Type": "text/html; charset=utf-8"})
        # A second panel window keeps emitting the round's event to every window.
        answer, emitter = self.open_window(f"{DEFAULT_PANEL_URL}&kvch=emitter", label="kavlo-battle-emitter")
        self.assertTrue(answer["ok"], answer)
        # It stops once a panel page of the same origin says so in storage.
        emitter.value('localStorage.removeItem("kv-stop-flood"); return null;')
        self.addCleanup(lambda: self.main.run('localStorage.setItem("kv-stop-flood", "1"); return null;'))
        emitter.panel.push(emitter.ch, """
            (async () => {
              for (let n = 0; !localStorage.getItem("kv-stop-flood"); n++) {
                const flood = [];
                for (let i = 0; i < 20; i++)
                  flood.push(window.__SHELL__.invoke("plugin:event|emit", { event: "kv-round", payload: n }).catch(() => {}));
                await Promise.all(flood);
              }
            })();
            return null;""")
        for round in range(10):
            with self.subTest(round=round):
                page = self.goto(f"{DEFAULT_PANEL_URL}&kvch=listener-{round}")
                page.value('await kv.listen("kv-round"); return null;')
                since = self.panel.mark()
                page.panel.push(page.ch, f"location.href = {json.dumps(f'https://other.example/kv/catch?kvch=catch-{round}')};"
                                " return null;")
                report = self.panel.wait_report(lambda r: r.get("kind") == "caught" and r.get("ch") == f"catch-{round}",
                                                20, since, "the foreign page's count")
                self.assertEqual(report["caught"], 0, "events reached the foreign document")
                # Back to a driver page for the next round.
                self.reload_panel(self.panel.mark())

    def reload_panel(self, since):
        """The foreign page here has no driver: the panel comes back through the sign-out watcher."""
        path = os.path.join(self.shell.signin_dir, "signed-out-at")
        with open(path + ".tmp", "w") as f:
            f.write(f"{int(time.time() * 1000) + 60_000}\n")
        os.replace(path + ".tmp", path)
        type(self).main = Page(self.panel, PANEL_HOST, self.panel.wait_load(PANEL_HOST, 30, since))

    def test_a_leaving_document_speaks_for_itself(self):
        # The panel page leaves for another panel page: its pagehide and unload calls are its own.
        page = self.goto(f"{DEFAULT_PANEL_URL}&kvch=leaving")
        page.value("""
            window.addEventListener("pagehide", () => window.__SHELL__.invoke("kavlo_update_begin", { filename: "pagehide.AppImage" }));
            window.addEventListener("unload", () => window.__SHELL__.invoke("kavlo_tolvex_begin", { filename: "unload.AppImage" }));
            return null;""")
        self.goto(f"{PANEL_BASE}/kv/next?kvch=leaving-next")
        deadline = time.monotonic() + 10
        while not (self.files("pagehide.AppImage") and self.files("unload.AppImage")) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual((len(self.files("pagehide.AppImage")), len(self.files("unload.AppImage"))), (1, 1))

        # A foreign page leaving for the panel has no standing in its pagehide and unload.
        foreign = self.goto("https://other.example/kv/leaving?kvch=foreign-leaving")
        foreign.value("""
            window.addEventListener("pagehide", () => window.__SHELL__.invoke("kavlo_update_begin", { filename: "update.AppImage" }));
            window.addEventListener("unload", () => window.__SHELL__.invoke("kavlo_update_begin", { filename: "update.AppImage" }));
            return null;""")
        self.goto(f"{DEFAULT_PANEL_URL}&kvch=after-foreign")
        time.sleep(1)
        self.assert_nothing_ran()

    def test_a_page_waiting_for_the_next_one_still_calls(self):
        # While a slow load of the next page is under way, the panel page still shows and calls. The
        # engine lets no request of the leaving page out meanwhile: it keeps its answers in storage.
        page = self.goto(f"{DEFAULT_PANEL_URL}&kvch=waiting")
        slow = lambda request: (200, {"Content-Type": "text/html; charset=utf-8"}, DRIVER_PAGE.encode())
        self.panel.route(PANEL_HOST, "/kv/slow", handler=slow, delay=4.0)
        since = self.panel.mark()
        self.panel.push(page.ch, f"""
            localStorage.removeItem("kv-waiting");
            setTimeout(() => {{ location.href = {json.dumps(PANEL_BASE + '/kv/slow?kvch=slow')}; }}, 0);
            setTimeout(async () => {{
              const answers = [await kv.call("kavlo_app_ready"), await kv.call("tts_available")];
              localStorage.setItem("kv-waiting", JSON.stringify(answers));
            }}, 1000);
            return null;""")
        type(self).main = Page(self.panel, "slow", self.panel.wait_load("slow", 20, since))
        answers = json.loads(self.main.value('return localStorage.getItem("kv-waiting");') or "null")
        self.assertIsNotNone(answers, "the waiting page kept no answers")
        self.assertEqual(answers[0], {"ok": True, "value": None})
        self.assertTrue(answers[1]["ok"], answers[1])
