"""Downloads handed to the shell: add-on installs driven by the store page, and the update installer
handed over by the panel page."""

import base64
import glob
import gzip
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import time

import harness
from downloads_support import (FIXTURES, FINAL_STATES, HOLD_FIRST_JOB, STORE_PATH, STORE_URL, Generated, HeldBack,
                               RssPeak, Trickle, cors_headers, file_digest, probe_program, reflecting_cors,
                               read_nul_args, serve_store, store_ask, store_replies, until_final, until_op,
                               update_installer, wait_path)
from harness import DEFAULT_PANEL_URL, ShellTestCase, refused
from windowtools import children, proc_argv, proc_stat

HELLO = {"kavloTolvexReply": 1, "op": "hello", "ok": True}
STATES_INSTALLED = ["downloading", "verifying", "installing", "installed"]
STATES_FAILED = ["downloading", "verifying", "installing", "failed"]


def b64(data):
    return base64.b64encode(data).decode()


def states(replies):
    return [r["state"] for r in replies if r["op"] == "state"]


def header(request, name):
    return next((v for k, v in request.headers.items() if k.lower() == name.lower()), None)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def downloads_named(folder, name):
    """The download files of that name in the kind's folder (each download has a folder of its own)."""
    return glob.glob(os.path.join(glob.escape(folder), "*", glob.escape(name)))


class AddonStore(ShellTestCase):
    """Started on the store page; fixture pkexec and apt-get first on PATH."""

    shell_args = (STORE_URL,)
    shell_fixtures = FIXTURES

    @classmethod
    def setUpClass(cls):
        # The first page the shell loads is the store, so its route must exist before the start.
        serve_store(harness.panel())
        super().setUpClass()
        try:
            cls.first_replies = store_replies(cls.main, first_within=5.0)
        except BaseException:
            cls.shell.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.panel.clear_routes()
        super().tearDownClass()

    def setUp(self):
        self.addCleanup(self.panel.clear_routes)
        serve_store(self.panel)
        self.store = self.goto(STORE_URL)
        self.home = self.shell.home
        self.downloads = os.path.join(self.shell.tmp, "kavlo-tolvex")
        self.apps = os.path.join(self.home, "Applications")

    def install(self, key, url, size=None, kind=None, seconds=60.0):
        request = {"kavloTolvex": 1, "op": "install", "key": key, "url": url}
        if size is not None:
            request["size"] = size
        if kind is not None:
            request["kind"] = kind
        return store_ask(self.store, request, until_final(key), seconds)

    def test_hello_is_posted_on_start_and_on_request(self):
        self.assertEqual(self.first["path"], STORE_PATH)
        self.assertEqual(self.first_replies, [HELLO])
        # Every later store page gets its own.
        got = store_replies(self.store, first_within=5.0)
        self.assertEqual(got, [HELLO])
        self.assertEqual(list(got[0]), ["kavloTolvexReply", "op", "ok"])
        self.assertEqual(store_ask(self.store, {"kavloTolvex": 1, "op": "hello"}, "(got) => got.length > 0"),
                         [HELLO])

    def test_pages_outside_the_store_get_no_replies(self):
        serve_store(self.panel, STORE_PATH + "-beta")
        page = self.goto(STORE_URL + "-beta")
        got = store_ask(page, {"kavloTolvex": 1, "op": "hello"}, seconds=1.0)
        self.assertEqual(got, [])
        self.assertEqual(store_replies(page), [])

    def test_appimage_is_installed_listed_and_launched(self):
        name = "KavloTool-2.4.1-x86_64.AppImage"
        record = os.path.join(self.home, "kavlo-tool.runs")
        # Larger than one chunk, so the file arrives in several appends.
        body = probe_program(record, padding=5 << 20)
        self.panel.route("x.kavlo.ir", "/files/" + name, body=body, headers=cors_headers())
        self.store.value('document.cookie = "kvstore=e2e; domain=kavlo.ir; path=/; secure; samesite=none";'
                         "return null;")
        ask_installed = {"kavloTolvex": 1, "op": "installed", "id": "before"}
        self.assertEqual(store_ask(self.store, ask_installed, until_op("installed", "before")),
                         [{"kavloTolvexReply": 1, "op": "installed", "id": "before", "apps": []}])

        replies = self.install("tool", "https://x.kavlo.ir/files/" + name, size=len(body), kind="AppImage")
        installed = os.path.join(self.apps, name)
        self.assertEqual(states(replies), STATES_INSTALLED, replies)
        final = replies[-1]
        self.assertEqual(final, {"kavloTolvexReply": 1, "op": "state", "key": "tool", "state": "installed",
                                 "path": installed})
        self.assertEqual(list(final), ["kavloTolvexReply", "op", "key", "state", "path"])
        last_progress = replies[replies.index({"kavloTolvexReply": 1, "op": "state", "key": "tool",
                                               "state": "verifying"}) - 1]
        self.assertEqual(last_progress, {"kavloTolvexReply": 1, "op": "progress", "key": "tool",
                                         "received": len(body), "total": len(body), "rate": 0})
        self.assertEqual(list(last_progress), ["kavloTolvexReply", "op", "key", "received", "total", "rate"])
        with open(installed, "rb") as f:
            self.assertTrue(f.read() == body, "the installed file differs from the download")
        self.assertEqual(mode(installed), 0o755)
        self.assertEqual(downloads_named(self.downloads, name), [])
        download = self.panel.requests("x.kavlo.ir", "/files/" + name)[-1]
        self.assertIn("kvstore=e2e", header(download, "Cookie") or "", "the download went without the page's cookies")

        # Only AppImages are listed.
        open(os.path.join(self.apps, "notes.txt"), "w").close()
        ask_installed["id"] = "after"
        self.assertEqual(store_ask(self.store, ask_installed, until_op("installed", "after")),
                         [{"kavloTolvexReply": 1, "op": "installed", "id": "after", "apps": [
                             {"key": name, "location": installed, "name": "KavloTool-2.4.1-x86_64",
                              "version": "2.4.1"}]}])

        launch = {"kavloTolvex": 1, "op": "launch", "id": "run", "path": installed}
        self.assertEqual(store_ask(self.store, launch, until_op("launched", "run")),
                         [{"kavloTolvexReply": 1, "op": "launched", "id": "run"}])
        self.assertTrue(wait_path(record), "the launched program did not run")
        with open(record) as f:
            self.assertEqual(f.read(), "0\n")
        for path, error in (("/usr/bin/true", "not a Kavlo program"),
                            (os.path.join(self.apps, "KavloGone.AppImage"), "not installed")):
            with self.subTest(path=path):
                launch = {"kavloTolvex": 1, "op": "launch", "id": path, "path": path}
                self.assertEqual(store_ask(self.store, launch, until_op("launched", path)),
                                 [{"kavloTolvexReply": 1, "op": "launched", "id": path, "error": error}])

    def test_cancel_ends_a_slow_download_and_removes_its_file(self):
        name = "KavloSlow-1.0.AppImage"
        data = os.urandom(1 << 20)
        # About 13 s for the whole body: long enough to cancel in the middle.
        self.panel.route("deep.sub.kavlo.ir", "/slow/" + name,
                         handler=lambda request: (200, cors_headers(), Trickle(data, 4096, 0.05)))
        request = {"kavloTolvex": 1, "op": "install", "key": "slow", "url": "https://deep.sub.kavlo.ir/slow/" + name}
        first = store_ask(self.store, request, "(got) => got.some((r) => r.op === 'progress')", 20)
        progress = [r for r in first if r["op"] == "progress"]
        self.assertEqual(states(first), ["downloading"], first)
        self.assertTrue(progress, first)
        self.assertEqual(list(progress[0]), ["kavloTolvexReply", "op", "key", "received", "total", "rate"])
        self.assertEqual(progress[0]["total"], len(data), "the size from Content-Length")
        self.assertTrue(0 < progress[0]["received"] < len(data), progress[0])
        self.assertGreater(progress[0]["rate"], 0)
        found = downloads_named(self.downloads, name)
        self.assertEqual(len(found), 1, found)
        download = found[0]

        rest = store_ask(self.store, {"kavloTolvex": 1, "op": "cancel", "key": "slow"}, until_final("slow"), 10)
        self.assertEqual(states(rest), ["cancelled"], rest)
        final = rest[-1]
        self.assertEqual(list(final), ["kavloTolvexReply", "op", "key", "state", "reason"])
        self.assertIsInstance(final["reason"], str)
        self.assertTrue(wait_path(download, gone=True), "the cancelled download's file stays")
        # The job is gone: cancelling it again posts nothing.
        self.assertEqual(store_ask(self.store, {"kavloTolvex": 1, "op": "cancel", "key": "slow"}, seconds=0.5), [])

    def test_compressed_download_is_installed_whole(self):
        # Under gzip the page reads the decoded bytes, far more than the Content-Length it is told.
        name = "KavloPacked-1.0.AppImage"
        data = probe_program(os.path.join(self.home, "packed.runs")) + bytes(3 << 20)
        packed = gzip.compress(data)
        self.assertLess(len(packed), len(data) // 10)
        installed = os.path.join(self.apps, name)
        for host, size in (("x.kavlo.ir", len(data)), ("x.kavlo.ir", None), ("panel.kavlo.ir", None)):
            with self.subTest(host=host, size=size):
                headers = dict(cors_headers(), **{"Content-Encoding": "gzip"})
                self.panel.route(host, "/packed/" + name, body=packed, headers=headers)
                replies = self.install("packed", f"https://{host}/packed/" + name, size=size, kind="AppImage")
                self.assertEqual(states(replies), STATES_INSTALLED, replies)
                with open(installed, "rb") as f:
                    self.assertTrue(f.read() == data, "the installed file differs from the decoded download")
                os.remove(installed)

    def web_processes(self):
        return [p for p in children(self.shell.pid)
                if os.path.basename((proc_argv(p) or [""])[0]) == "WebKitWebProcess"]

    def test_large_addon_is_handed_over_in_bounded_memory(self):
        name = "KavloLarge-1.0.AppImage"
        body = Generated(600, head=b"#!/bin/sh\nexit 0\n")
        self.panel.route("x.kavlo.ir", "/large/" + name, handler=lambda request: (200, cors_headers(), body))
        url = "https://x.kavlo.ir/large/" + name
        web = self.web_processes()
        self.assertTrue(web, "no web process found")
        shell = self.shell.pid
        during = RssPeak([shell] + web)
        replies = self.install("large", url, size=len(body), kind="AppImage", seconds=600)
        during.stop()
        installed = os.path.join(self.apps, name)
        self.assertEqual(states(replies), STATES_INSTALLED, replies[-3:])
        self.assertEqual(os.path.getsize(installed), len(body))
        self.assertEqual(file_digest(installed), body.digest(), "the installed file differs from the download")
        os.remove(installed)

        # The same download read by a page that does nothing else with it: what the engine itself holds.
        bare = RssPeak(web)
        read = self.store.value(f"""
            const reader = (await fetch({json.dumps(url)}, {{credentials: "include"}})).body.getReader();
            let n = 0;
            for (;;) {{ const r = await reader.read(); if (r.done) return n; n += r.value.length; }}""", timeout=600)
        bare.stop()
        self.assertEqual(read, len(body))
        mib = lambda kib: round(kib / 1024, 1)
        growth = during.peak[shell] - during.before[shell]
        print(f"\n600 MiB add-on: shell VmRSS growth {mib(growth)} MiB; web process peak "
              f"{[mib(during.peak[p]) for p in web]} MiB (before {[mib(during.before[p]) for p in web]}); "
              f"a page that only reads it: {[mib(bare.peak[p]) for p in web]} MiB", file=sys.stderr)
        # Under 3 chunks of 2 MiB here (bench/README.md): the engine's copy of the call in flight and
        # what the allocator keeps between chunks; 8 chunks at most.
        self.assertLessEqual(growth, 16 * 1024, f"the shell grew by {mib(growth)} MiB during the hand-over")

    def test_addresses_outside_the_maker_domain_are_refused(self):
        path = "/refused/Tool-1.0.AppImage"
        self.panel.route(None, path, body=b"#!/bin/sh\n", headers=cors_headers())
        for url in ("http://x.kavlo.ir" + path, "https://evilkavlo.ir" + path, "https://other.example" + path,
                    "https://x.kavlo.ir:8443" + path):
            with self.subTest(url=url):
                self.assertEqual(self.install(url, url, seconds=5),
                                 [{"kavloTolvexReply": 1, "op": "state", "key": url, "state": "failed",
                                   "reason": "not a Kavlo address"}])
        self.assertEqual(self.panel.requests(path=path), [])

    def test_calls_for_a_replaced_download_touch_the_next_one_not(self):
        # The first download's late call goes out right behind the second begin, before it is answered.
        first, late_bytes, second = os.urandom(1000), os.urandom(2000), os.urandom(3000)
        name = "KavloNext-1.0.AppImage"
        installed = os.path.join(self.apps, name)
        self.addCleanup(lambda: os.path.exists(installed) and os.remove(installed))
        for late, late_answer in (("kavlo_tolvex_chunk", refused("no download in progress")),
                                  ("kavlo_tolvex_cancel", {"ok": True, "value": None})):
            with self.subTest(late=late):
                got = self.store.value(f"""
                    const a = await kv.call("kavlo_tolvex_begin", {{filename: "KavloFirst-1.0.AppImage", total: null}});
                    const chunk = await kv.call("kavlo_tolvex_chunk", {{data: "{b64(first)}", path: a.value}});
                    const [b, late] = await Promise.all([
                        kv.call("kavlo_tolvex_begin", {{filename: "{name}", total: null}}),
                        kv.call({json.dumps(late)}, {{data: "{b64(late_bytes)}", path: a.value}}),
                    ]);
                    const more = await kv.call("kavlo_tolvex_chunk", {{data: "{b64(second)}", path: b.value}});
                    const install = await kv.call("kavlo_tolvex_install", {{kind: null, path: b.value}});
                    return {{chunk, late, more, install}};""")
                self.assertEqual(got["chunk"], {"ok": True, "value": len(first)})
                self.assertEqual(got["late"], late_answer)
                self.assertEqual(got["more"], {"ok": True, "value": len(second)})
                self.assertEqual(got["install"], {"ok": True, "value": {"exit": 0, "path": installed}})
                with open(installed, "rb") as f:
                    self.assertTrue(f.read() == second, "the installed file holds another download's bytes")
                self.assertEqual(os.listdir(self.downloads), [])
                os.remove(installed)

    def test_overlapping_installs_never_mix_their_bytes(self):
        # The first job is half-way through its download when the second starts; its next chunk falls
        # due just after the second job's begin has gone out (HOLD_FIRST_JOB), which is as late as it
        # can ever be.
        first_name, second_name = "KavloFirst-1.0.AppImage", "KavloSecond-1.0.AppImage"
        held = HeldBack(os.urandom(3 << 20), 1 << 20)
        self.addCleanup(held.release.set)
        self.panel.route("x.kavlo.ir", "/overlap/" + first_name, handler=lambda request: (200, cors_headers(), held))
        second = probe_program(os.path.join(self.home, "second.runs")) + os.urandom(1 << 20) + bytes(2 << 20)
        packed = gzip.compress(second)

        def second_reply(request):
            held.release.set()
            return 200, dict(cors_headers(), **{"Content-Encoding": "gzip"}), packed

        self.panel.route("x.kavlo.ir", "/overlap/" + second_name, handler=second_reply)
        self.store.value(f"const FIRST = {json.dumps(first_name)}, SECOND = {json.dumps(second_name)}, "
                         f"NEEDED = {len(held) - held.first};" + HOLD_FIRST_JOB)
        first_request = {"kavloTolvex": 1, "op": "install", "key": "first", "url": "https://x.kavlo.ir/overlap/" + first_name,
                         "kind": "AppImage"}
        self.store.value(f"""
            window.__kvStore.post({json.dumps(first_request)});
            while (!(window.__kvOverlap.firstDelivered >= {held.first})) await kv.sleep(10);
            // Its begin has been answered by now: the job owns the shell's download.
            await kv.sleep(300);
            return true;""")
        second_request = {"kavloTolvex": 1, "op": "install", "key": "second", "kind": "AppImage",
                          "url": "https://x.kavlo.ir/overlap/" + second_name}
        both_final = (f"(got) => ['first', 'second'].every((k) => got.some((r) => r.op === 'state' && r.key === k "
                      f"&& {json.dumps(list(FINAL_STATES))}.includes(r.state)))")
        replies = store_ask(self.store, second_request, both_final, 60)
        finals = {r["key"]: r for r in replies if r["op"] == "state" and r["state"] in FINAL_STATES}
        installed = os.path.join(self.apps, second_name)
        self.addCleanup(lambda: os.path.exists(installed) and os.remove(installed))
        self.assertEqual(finals["first"], {"kavloTolvexReply": 1, "op": "state", "key": "first", "state": "failed",
                                           "reason": "no download in progress"}, replies)
        self.assertEqual(finals["second"], {"kavloTolvexReply": 1, "op": "state", "key": "second", "state": "installed",
                                            "path": installed}, replies)
        with open(installed, "rb") as f:
            self.assertTrue(f.read() == second, "the installed add-on holds another download's bytes")
        self.assertFalse(os.path.exists(os.path.join(self.apps, first_name)))
        self.assertEqual(os.listdir(self.downloads), [])

    def test_the_maker_rule_holds_where_the_body_comes_from(self):
        name = "KavloMoved-1.0.AppImage"
        body = probe_program(os.path.join(self.home, "moved.runs"))
        installed = os.path.join(self.apps, name)
        self.addCleanup(lambda: os.path.exists(installed) and os.remove(installed))
        # The foreign site lets the store page read its file with credentials: only the rule stops it.
        for target, final in (("https://other.example/files/" + name, {"state": "failed", "reason": "not a Kavlo address"}),
                              ("https://deep.sub.kavlo.ir/files/" + name, {"state": "installed", "path": installed})):
            with self.subTest(target=target):
                host = target.split("/")[2]
                self.panel.route(host, "/files/" + name, handler=lambda request: (200, reflecting_cors(request), body))
                self.panel.route("x.kavlo.ir", "/moved/" + name, status=302,
                                 headers=dict(cors_headers(), Location=target))
                replies = self.install("moved", "https://x.kavlo.ir/moved/" + name, kind="AppImage")
                self.assertEqual(replies[-1], {"kavloTolvexReply": 1, "op": "state", "key": "moved", **final}, replies)
                self.assertTrue(self.panel.requests(host, "/files/" + name), "the redirect was not followed")
                self.assertEqual(os.path.exists(installed), final["state"] == "installed")
                self.assertEqual(os.listdir(self.downloads) if os.path.isdir(self.downloads) else [], [])
                if final["state"] == "failed":
                    self.assertEqual(states(replies), ["downloading", "failed"], replies)
                else:
                    os.remove(installed)

    def test_a_partial_reply_is_not_a_whole_file(self):
        name = "KavloPart-1.0.AppImage"
        body = probe_program(os.path.join(self.home, "part.runs"), padding=1000)
        installed = os.path.join(self.apps, name)
        self.panel.route("x.kavlo.ir", "/part/" + name, status=206, body=body,
                         headers=dict(cors_headers(), **{"Content-Range": f"bytes 0-{len(body) - 1}/{len(body) * 2}"}))
        self.addCleanup(lambda: os.path.exists(installed) and os.remove(installed))
        replies = self.install("part", "https://x.kavlo.ir/part/" + name, kind="AppImage")
        self.assertEqual(replies[-1], {"kavloTolvexReply": 1, "op": "state", "key": "part", "state": "failed",
                                       "reason": "download 206"}, replies)
        self.assertFalse(os.path.exists(installed))

    def test_failed_installs_leave_no_files(self):
        got = self.store.value("""
            const answers = new Set();
            for (let i = 0; i < 200; ++i) {
                await kv.call("kavlo_tolvex_begin", {filename: "KavloTool-" + i + ".exe", total: 2});
                await kv.call("kavlo_tolvex_chunk", {data: "TVo="});
                answers.add(JSON.stringify(await kv.call("kavlo_tolvex_install", {kind: null})));
            }
            return [...answers].map((a) => JSON.parse(a));""", timeout=120)
        self.assertEqual(got, [refused("unknown package kind")])
        self.assertEqual(os.listdir(self.downloads), [])

    def test_one_fallback_folder_when_another_user_holds_the_names(self):
        taken = [self.downloads, f"{self.downloads}-{os.geteuid()}"]

        def remove_all():
            for path in glob.glob(glob.escape(self.downloads) + "*"):
                shutil.rmtree(path)

        self.addCleanup(remove_all)
        for path in taken:
            os.makedirs(path, exist_ok=True)
            os.chown(path, 65534, 65534)
        got = self.store.value("""
            const folders = new Set();
            for (let i = 0; i < 200; ++i) {
                const begun = await kv.call("kavlo_tolvex_begin", {filename: "KavloTool.exe", total: null});
                if (!begun.ok) return begun;
                folders.add(begun.value.split("/").slice(0, -2).join("/"));
                await kv.call("kavlo_tolvex_cancel", {});
            }
            return [...folders];""", timeout=120)
        fallbacks = sorted(set(glob.glob(glob.escape(self.downloads) + "-*")) - set(taken))
        self.assertEqual(len(fallbacks), 1, "fallback folders")
        self.assertEqual(got, fallbacks)
        self.assertEqual(os.stat(fallbacks[0]).st_uid, os.geteuid())
        self.assertEqual(os.listdir(fallbacks[0]), [])

    def test_debian_package_goes_to_the_package_tool(self):
        name = "kavlo-tool_1.0_amd64.deb"
        body = os.urandom(300_000)
        self.panel.route("panel.kavlo.ir", "/dl/" + name, body=body,
                         headers={"Content-Type": "application/octet-stream"})
        # A relative address is taken against the store page's own.
        replies = self.install("deb", "/dl/" + name, size=len(body), kind="deb")
        self.assertEqual(states(replies), STATES_FAILED, replies)
        self.assertEqual(replies[-1], {"kavloTolvexReply": 1, "op": "state", "key": "deb", "state": "failed",
                                       "reason": "installer exit 100"})
        package = read_nul_args(os.path.join(self.home, "pkexec.args"))[-1]
        self.assertEqual(os.path.dirname(os.path.dirname(package)), self.downloads)
        self.assertEqual(os.path.basename(package), name)
        self.assertEqual(read_nul_args(os.path.join(self.home, "pkexec.args")), ["apt-get", "install", "-y", package])
        self.assertEqual(read_nul_args(os.path.join(self.home, "apt-get.args")), ["install", "-y", package])
        with open(os.path.join(self.home, "apt-get.package"), "rb") as f:
            self.assertTrue(f.read() == body, "the package tool got another file")
        self.assertFalse(os.path.exists(package))


class UpdateHandOver(ShellTestCase):
    """The panel page hands over an update installer; nothing here completes it."""

    def setUp(self):
        self.page = self.goto(DEFAULT_PANEL_URL)
        self.folder = os.path.join(self.shell.tmp, "kavlo-update")

    def own_file(self, answer, name):
        """The path a begin answered: the cleaned name in a folder of the download's own."""
        self.assertTrue(answer.get("ok"), answer)
        path = answer["value"]
        self.assertEqual(os.path.dirname(os.path.dirname(path)), self.folder)
        self.assertEqual(os.path.basename(path), name)
        return path

    def hand_over(self, steps):
        """Runs [command, args] steps in order in the page, listening for progress events; answers the
        settled answers and the progress payloads that arrived."""
        return self.page.value(f"""
            await kv.listen("kavlo://update-progress");
            const answers = [];
            for (const [name, args] of {json.dumps(steps)}) answers.push(await kv.call(name, args));
            await kv.sleep(300);
            return {{answers, events: (kv.events["kavlo://update-progress"] || []).map((e) => e.payload)}};""")

    def test_chunks_are_appended_counted_and_reported(self):
        got = self.hand_over([["kavlo_update_begin", {"filename": "Setup-2.1.AppImage", "total": 8}]]
                             + [["kavlo_update_chunk", {"data": d}] for d in ("QQ==", "QUJD", "QU JD\n", "QQ", "")])
        path = self.own_file(got["answers"][0], "Setup-2.1.AppImage")
        self.assertEqual(got["answers"],
                         [{"ok": True, "value": path}] + [{"ok": True, "value": n} for n in (1, 4, 7, 8, 8)])
        self.assertEqual(got["events"], [{"received": r, "total": 8, "percent": p}
                                         for r, p in ((1, 13), (4, 50), (7, 88), (8, 100), (8, 100))])
        self.assertTrue(all(list(e) == ["received", "total", "percent"] for e in got["events"]), got["events"])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"AABCABCA")

    def test_large_chunks_arrive_whole(self):
        # Megabyte chunks travel as the scheme call's plain-text tail; line breaks inside the base64 and an
        # extra member beside it must survive that.
        first, second = os.urandom(3 << 20), os.urandom(1 << 20)
        wrapped = "\n".join(textwrap.wrap(b64(second), 76)) + "\n"
        got = self.hand_over([
            ["kavlo_update_begin", {"filename": "Big-1.0.AppImage", "total": len(first) + len(second)}],
            ["kavlo_update_chunk", {"data": b64(first)}],
            ["kavlo_update_chunk", {"data": wrapped, "note": "ignored"}],
        ])
        path = self.own_file(got["answers"][0], "Big-1.0.AppImage")
        self.assertEqual(got["answers"], [{"ok": True, "value": path}, {"ok": True, "value": len(first)},
                                          {"ok": True, "value": len(first) + len(second)}])
        with open(path, "rb") as f:
            self.assertTrue(f.read() == first + second, "the file differs from the chunks handed over")

    def test_bad_chunks_and_failed_begins_leave_the_download_as_it_was(self):
        got = self.hand_over([
            ["kavlo_update_begin", {"filename": "Setup-2.1.AppImage", "total": None}],
            ["kavlo_update_chunk", {"data": "QUJD"}],
            ["kavlo_update_chunk", {"data": "QU-D"}],
            ["kavlo_update_begin", {"filename": "app.tar.gz"}],
            ["kavlo_update_begin", {"filename": "dir/"}],
            ["kavlo_update_chunk", {"data": "QUI"}],
        ])
        path = self.own_file(got["answers"][0], "Setup-2.1.AppImage")
        self.assertEqual(got["answers"], [{"ok": True, "value": path}, {"ok": True, "value": 3}, refused("bad base64"),
                                          refused("unsupported installer kind"), refused("bad installer name"),
                                          {"ok": True, "value": 5}])
        self.assertEqual(got["events"], [{"received": 3, "total": 0, "percent": -1},
                                         {"received": 5, "total": 0, "percent": -1}])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"ABCAB")
        # Earlier downloads, superseded, are gone with their folders.
        self.assertEqual(os.listdir(self.folder), [os.path.basename(os.path.dirname(path))])
        self.assertEqual(os.listdir(os.path.dirname(path)), ["Setup-2.1.AppImage"])

    def test_install_checks_the_download_before_starting_anything(self):
        marker = os.path.join(self.shell.home, "checked-installer.pid")
        installer = update_installer(marker, 30)
        got = self.hand_over([
            ["kavlo_update_begin", {"filename": "Setup-2.1.AppImage", "total": len(installer) + 1}],
            ["kavlo_update_install", {}],
            ["kavlo_update_chunk", {"data": b64(installer)}],
            ["kavlo_update_install", {}],
        ])
        path = self.own_file(got["answers"][0], "Setup-2.1.AppImage")
        self.assertEqual(got["answers"], [{"ok": True, "value": path}, refused("incomplete download"),
                                          {"ok": True, "value": len(installer)}, refused("size mismatch")])
        # Past the moment a started installer would have ended the shell.
        time.sleep(1.5)
        self.assertTrue(self.shell.running())
        self.assertFalse(os.path.exists(marker), "an installer ran")
        self.assertEqual(mode(path) & 0o111, 0)
        self.assertEqual(self.page.call("kavlo_update_chunk", {"data": ""}), {"ok": True, "value": len(installer)})


class UpdateInstallerStart(ShellTestCase):
    """A complete update installer is started and the shell makes way for it."""

    def test_installer_starts_and_the_shell_exits_while_it_runs(self):
        page = self.main
        # A new shell has no download open.
        self.assertEqual(page.call("kavlo_update_chunk", {"data": "QUJD"}), refused("no download in progress"))
        self.assertEqual(page.call("kavlo_update_install"), refused("no download in progress"))

        marker = os.path.join(self.shell.home, "installer.pid")
        installer = update_installer(marker, 20)
        half = len(installer) // 2
        shell_pid = self.shell.pid
        shell_group = os.getpgid(shell_pid)
        answers = page.value(f"""
            const answers = [];
            answers.push(await kv.call("kavlo_update_begin",
                                       {{filename: "Setup-2.1.AppImage", total: {len(installer)}}}));
            answers.push(await kv.call("kavlo_update_chunk", {{data: "{b64(installer[:half])}"}}));
            answers.push(await kv.call("kavlo_update_chunk", {{data: "{b64(installer[half:])}"}}));
            answers.push(await kv.call("kavlo_update_install", {{}}));
            // The page still has a moment to act on the answer; the started installer's file takes no
            // more chunks.
            answers.push(await kv.call("kavlo_update_chunk", {{data: "QUJD"}}));
            return answers;""")
        path = answers[0].get("value", "")
        self.assertEqual(os.path.dirname(os.path.dirname(path)), os.path.join(self.shell.tmp, "kavlo-update"))
        self.assertEqual(answers, [{"ok": True, "value": path}, {"ok": True, "value": half},
                                   {"ok": True, "value": len(installer)}, {"ok": True, "value": path},
                                   refused("no download in progress")])
        self.assertTrue(wait_path(marker), "the installer did not run")
        self.assertEqual(self.shell.wait_exit(10), 0)
        self.assertFalse(os.path.exists(f"/proc/{shell_pid}/exe") and
                         os.path.realpath(f"/proc/{shell_pid}/exe") == os.path.realpath(harness.BIN))
        with open(marker) as f:
            installer_pid = int(f.read())
        # Outlives the shell, with its output going nowhere.
        state = proc_stat(installer_pid)
        self.assertIsNotNone(state, "the installer ended with the shell")
        self.assertNotEqual(state[0], "Z")
        for fd in (1, 2):
            self.assertEqual(os.readlink(f"/proc/{installer_pid}/fd/{fd}"), "/dev/null")
        self.assertEqual(mode(path), 0o755)
        # In a session and group of its own: a hang-up to the shell's group (a closing terminal, a
        # launcher ending it) leaves it running.
        try:
            os.killpg(shell_group, signal.SIGHUP)
        except ProcessLookupError:
            pass
        time.sleep(0.5)
        state = proc_stat(installer_pid)
        self.assertTrue(state is not None and state[0] != "Z", "the installer ended with the shell's group")
        self.assertEqual(os.getsid(installer_pid), installer_pid)
        self.assertNotEqual(os.getpgid(installer_pid), shell_group)


class RelativeTmpdir(ShellTestCase):
    """TMPDIR names a folder relative to the shell's working directory (its home here)."""

    shell_env = {"TMPDIR": "relative-tmp"}

    def test_downloads_answer_full_paths(self):
        for command, folder in (("kavlo_update_begin", "kavlo-update"), ("kavlo_tolvex_begin", "kavlo-tolvex")):
            with self.subTest(command=command):
                answer = self.main.call(command, {"filename": "Setup-2.1.AppImage"})
                self.assertTrue(answer.get("ok"), answer)
                path = answer["value"]
                self.assertEqual(os.path.dirname(os.path.dirname(path)),
                                 os.path.join(self.shell.home, "relative-tmp", folder))
                self.assertTrue(os.path.isfile(path))


class UpdateFromNoexecTmpdir(ShellTestCase):
    """TMPDIR on a private tmpfs mounted noexec: the update installer still has to run."""

    @classmethod
    def prepare_shell(cls, shell):
        cls.noexec = os.path.join(shell.dir, "noexec-tmp")
        os.makedirs(cls.noexec)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "noexec,size=64m", "tmpfs", cls.noexec], check=True)
        shell.env["TMPDIR"] = cls.noexec

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        subprocess.run(["umount", "-l", cls.noexec], check=False)

    def test_update_installer_is_downloaded_where_it_can_run(self):
        marker = os.path.join(self.shell.home, "installer.pid")
        installer = update_installer(marker, 20)
        answers = self.main.value(f"""
            const answers = [];
            answers.push(await kv.call("kavlo_tolvex_begin", {{filename: "Tool.AppImage"}}));
            answers.push(await kv.call("kavlo_update_begin", {{filename: "Setup-2.1.AppImage", total: {len(installer)}}}));
            answers.push(await kv.call("kavlo_update_chunk", {{data: "{b64(installer)}"}}));
            answers.push(await kv.call("kavlo_update_install", {{}}));
            return answers;""")
        addon, path = answers[0].get("value", ""), answers[1].get("value", "")
        # Add-ons are copied out before they run: theirs stays in TMPDIR.
        self.assertEqual(os.path.dirname(os.path.dirname(addon)), os.path.join(self.noexec, "kavlo-tolvex"))
        self.assertEqual(os.path.dirname(os.path.dirname(path)), os.path.join(self.shell.home, ".cache", "kavlo-update"))
        self.assertEqual(answers[1:], [{"ok": True, "value": path}, {"ok": True, "value": len(installer)},
                                       {"ok": True, "value": path}])
        self.assertTrue(wait_path(marker), "the installer did not run")
        self.assertEqual(self.shell.wait_exit(10), 0)
