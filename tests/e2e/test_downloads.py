"""Downloads handed to the shell: add-on installs driven by the store page, and the update installer
handed over by the panel page."""

import base64
import glob
import gzip
import json
import os
import stat
import sys
import textwrap
import time

import harness
from downloads_support import (FIXTURES, STORE_PATH, STORE_URL, Generated, RssPeak, Trickle, cors_headers, file_digest,
                               probe_program,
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
