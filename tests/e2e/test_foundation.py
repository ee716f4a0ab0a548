"""The main window, its page globals and title, and who may call the shell's commands."""

import shutil
import unittest

from harness import (BIN, DEFAULT_PANEL_URL, Page, Shell, ShellTestCase, refused, x_geometry, x_min_size, x_state,
                     x_title)

PERSIAN_TITLE = "\u0622\u0645\u0648\u0632\u0634 \u0648 \u0645\u0647\u0627\u0631\u062a\u200c\u0627\u0641\u0632\u0627\u06cc\u06cc"
ENGLISH_TITLE = "Training & Onboarding"

PANEL_PAGE = DEFAULT_PANEL_URL
NOT_ALLOWED = "Command {} not allowed by ACL"
GATE_REFUSED = "gate: not the application's own page"
READY_REFUSED = "ready: not the application's own page"

HAVE_AUDIO = shutil.which("pulseaudio") is not None

# Geolocation: 1 is PERMISSION_DENIED; an allowed request fails otherwise here, as there is no device.
GEO_DENIED = 1


class PersianDefault(ShellTestCase):
    """No arguments, LANG=fa_IR.UTF-8."""

    shell_lang = "fa_IR.UTF-8"
    shell_audio = HAVE_AUDIO

    def assert_refused(self, page, name, text):
        answer = page.call(name)
        self.assertEqual(answer, refused(text), name)

    def test_main_window_opens_on_the_default_panel_page(self):
        self.assertEqual(self.first["href"], DEFAULT_PANEL_URL)
        self.assertTrue(self.first["top"])
        self.assertTrue(self.first["hasShell"])

    def test_page_globals(self):
        self.assertEqual(self.first["panelUrl"], DEFAULT_PANEL_URL)
        self.assertEqual(self.first["bootLang"], "fa")

    def test_main_window_opens_maximized_with_its_sizes(self):
        window = self.shell.main_window()
        self.assertLessEqual({"MAXIMIZED_VERT", "MAXIMIZED_HORZ"}, x_state(window))
        self.assertEqual(x_min_size(window), (480, 360))
        # No window manager here acts on the maximized state, so the window keeps its restored size.
        geometry = x_geometry(window)
        self.assertEqual((geometry.width, geometry.height), (1280, 800))

    def test_engine_environment_defaults_are_set(self):
        env = self.shell.environ_of("WebKitWebProcess")
        self.assertEqual(env.get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1")
        self.assertEqual(env.get("WEBKIT_DISABLE_COMPOSITING_MODE"), "1")

    def test_title_is_persian(self):
        self.assertEqual(x_title(self.shell.main_window()), PERSIAN_TITLE)

    def test_granted_commands_answer_on_the_panel_page(self):
        page = self.goto(PANEL_PAGE)
        for name in ("kavlo_app_ready", "kavlo_gate_open", "kavlo_gate_show"):
            self.assertEqual(page.call(name), {"ok": True, "value": None}, name)

    def test_any_path_and_query_on_the_panel_host_is_the_own_page(self):
        page = self.goto("https://panel.kavlo.ir/somewhere/else?x=1#y")
        self.assertEqual(page.call("kavlo_app_ready"), {"ok": True, "value": None})

    def test_every_document_of_the_main_window_gets_the_globals(self):
        for page in (self.goto("https://other.example/elsewhere"), self.goto(PANEL_PAGE), self.main.reload()):
            type(self).main = page
            with self.subTest(href=page.load["href"]):
                self.assertEqual((page.load["panelUrl"], page.load["bootLang"]), (DEFAULT_PANEL_URL, "fa"))
                self.assertTrue(page.load["hasShell"])

    def test_events_reach_listeners_until_they_unlisten(self):
        page = self.goto(PANEL_PAGE)
        got = page.value("""
            const unlisten = await kv.listen("kv-e2e");
            await window.__SHELL__.invoke("plugin:event|emit", { event: "kv-e2e", payload: { n: 1 } });
            for (let i = 0; i < 100 && kv.events["kv-e2e"].length === 0; i++) await kv.sleep(20);
            await unlisten();
            await window.__SHELL__.invoke("plugin:event|emit", { event: "kv-e2e", payload: { n: 2 } });
            await kv.sleep(200);
            return kv.events["kv-e2e"].map((e) => [e.event, e.payload]);""")
        self.assertEqual(got, [["kv-e2e", {"n": 1}]])

    def test_large_string_payloads_arrive_as_sent(self):
        # Past 64 KiB a string travels as text beside the JSON, in pieces of the web process; ASCII
        # with NUL characters, and texts that are not ASCII only at the end or throughout.
        page = self.goto(PANEL_PAGE)
        got = page.value("""
            const texts = ["a\\u0000b\\n{}\\"".repeat(30000), "x".repeat(100000) + "\\u0633",
                           "\\u0622\\u0645\\u0648\\u0632\\u0634 ".repeat(20000)];
            const unlisten = await kv.listen("kv-large");
            for (const text of texts) await window.__SHELL__.invoke("plugin:event|emit", { event: "kv-large", payload: text });
            for (let i = 0; i < 100 && kv.events["kv-large"].length < texts.length; i++) await kv.sleep(20);
            await unlisten();
            return kv.events["kv-large"].map((e, i) => [e.payload.length, e.payload === texts[i]]);""")
        self.assertEqual(got, [[210000, True], [100001, True], [120000, True]])

    def test_framework_commands_follow_the_table(self):
        page = self.goto(PANEL_PAGE)
        self.assertEqual(page.call("plugin:window|title", {"label": "main"}), {"ok": True, "value": PERSIAN_TITLE})
        self.assertTrue(page.call("plugin:window|inner_size", {"label": "main"})["ok"])
        for name in ("plugin:window|close", "plugin:window|set_size", "plugin:webview|clear_all_browsing_data"):
            self.assert_refused(page, name, NOT_ALLOWED.format(name))
        page = self.goto("https://other.example/")
        self.assert_refused(page, "plugin:window|title", NOT_ALLOWED.format("plugin:window|title"))

    def test_names_outside_the_table_are_refused(self):
        page = self.goto(PANEL_PAGE)
        for name in ("nope_cmd", "KAVLO_APP_READY", "kavlo_app_ready ", "kavlo_app"):
            self.assert_refused(page, name, NOT_ALLOWED.format(name))

    def test_granted_names_without_a_handler_are_not_found(self):
        page = self.goto(PANEL_PAGE)
        for name in ("qimo_devtools", "qimo_private_window", "qimo_set_options"):
            self.assert_refused(page, name, f"command {name} not found")

    def test_raw_transports_reach_nothing_with_any_key(self):
        # Calls travel only through the page API's native channel: there is no message handler or
        # call scheme for a page to post to, whatever key it offers.
        page = self.goto(PANEL_PAGE)
        for key in ("wrong", "", None):
            for name in ("kavlo_app_ready", "nope_cmd"):
                with self.subTest(transport="message", key=key, name=name):
                    js_key = "undefined" if key is None else repr(key)
                    answer = page.value(f"return await kv.message({js_key}, {name!r}, {{}});")
                    self.assertFalse(answer["ok"], answer)
                    self.assertEqual(answer["kind"], "TypeError", answer)
                if key is None:
                    continue
                with self.subTest(transport="scheme", key=key, name=name):
                    answer = page.value(f"return await kv.scheme({key!r}, {name!r}, {{}});")
                    self.assertEqual((answer["ok"], answer["status"]), (False, 0), answer)

    def test_pages_outside_the_capability_are_refused(self):
        for url in ("https://other.example/app/training", "https://evilkavlo.ir/app/training",
                    "https://kavlo.ir/app/training", "http://panel.kavlo.ir/app/training"):
            with self.subTest(url=url):
                page = self.goto(url)
                for name in ("kavlo_app_ready", "tts_available", "kavlo_signin_state"):
                    self.assert_refused(page, name, NOT_ALLOWED.format(name))

    def test_other_maker_hosts_may_call_but_are_not_the_own_page(self):
        for url in ("https://deep.sub.kavlo.ir/app/training", "https://app.kavlo.ir/app/training",
                    "https://x.kavlo.ir/"):
            with self.subTest(url=url):
                page = self.goto(url)
                self.assert_refused(page, "kavlo_gate_open", GATE_REFUSED)
                self.assert_refused(page, "kavlo_gate_show", GATE_REFUSED)
                self.assert_refused(page, "kavlo_app_ready", READY_REFUSED)
                # Admitted by the table: the not-found answer comes after the permission check.
                self.assert_refused(page, "qimo_devtools", "command qimo_devtools not found")

    def test_sub_frame_of_another_origin_gets_no_key(self):
        page = self.goto(PANEL_PAGE)
        since = self.panel.mark()
        page.value("""
            const f = document.createElement("iframe");
            f.src = "https://other.example/frame?kvch=frame-other";
            document.body.appendChild(f);
            return null;""")
        frame = self.panel.wait_load("frame-other", since=since)
        self.assertFalse(frame["top"])
        self.assertFalse(frame["hasShell"])
        self.assertFalse(frame["hasPanelUrl"])
        sub = Page(self.panel, "frame-other", frame)
        answer = sub.value("return await kv.message('', 'kavlo_app_ready', {});")
        self.assertEqual((answer["ok"], answer["kind"]), (False, "TypeError"), answer)

    def test_sub_frame_of_another_origin_gets_geolocation_under_the_panel_page(self):
        page = self.goto(PANEL_PAGE)
        since = self.panel.mark()
        page.value("""
            const f = document.createElement("iframe");
            f.allow = "geolocation";
            f.src = "https://other.example/frame?kvch=frame-geo";
            document.body.appendChild(f);
            return null;""")
        sub = Page(self.panel, "frame-geo", self.panel.wait_load("frame-geo", since=since))
        answer = sub.value("return await kv.geolocation(3000);")
        self.assertIsNotNone(answer["code"], answer)
        self.assertNotEqual(answer["code"], GEO_DENIED, answer)

    def test_geolocation_is_allowed_only_on_the_panel_host(self):
        panel_answer = self.goto(PANEL_PAGE).value("return await kv.geolocation(3000);")
        self.assertIsNotNone(panel_answer["code"], panel_answer)
        self.assertNotEqual(panel_answer["code"], GEO_DENIED, panel_answer)
        for url in ("https://other.example/", "https://deep.sub.kavlo.ir/"):
            with self.subTest(url=url):
                answer = self.goto(url).value("return await kv.geolocation(3000);")
                self.assertEqual(answer["code"], GEO_DENIED, answer)

    def test_notifications_are_denied_on_the_panel_host(self):
        page = self.goto(PANEL_PAGE)
        self.assertEqual(page.value("return await Notification.requestPermission();"), "denied")

    @unittest.skipUnless(HAVE_AUDIO, "pulseaudio is not installed: without a capture device the engine asks nothing")
    def test_user_media_is_allowed_only_on_the_panel_host(self):
        # Allowed, the silent source of the sound server gives a stream.
        panel_answer = self.goto(PANEL_PAGE).value("return await kv.userMedia({audio: true});")
        self.assertTrue(panel_answer["ok"], panel_answer)
        answer = self.goto("https://other.example/").value("return await kv.userMedia({audio: true});")
        self.assertEqual(answer["name"], "NotAllowedError", answer)


class EnglishAcceptedOverride(ShellTestCase):
    """A panel address override with an upper-case host, LANG=en_US.UTF-8."""

    override = "https://PANEL.kavlo.ir/app/other?x=1"
    shell_args = (override,)
    shell_lang = "en_US.UTF-8"
    shell_env = {"WEBKIT_DISABLE_DMABUF_RENDERER": ""}

    def test_main_window_opens_on_the_override(self):
        self.assertEqual(self.first["href"], "https://panel.kavlo.ir/app/other?x=1")

    def test_page_globals_hold_the_override_as_typed(self):
        self.assertEqual(self.first["panelUrl"], self.override)
        self.assertEqual(self.first["bootLang"], "en")

    def test_title_is_english(self):
        self.assertEqual(x_title(self.shell.main_window()), ENGLISH_TITLE)

    def test_engine_environment_keeps_a_present_empty_value(self):
        env = self.shell.environ_of("WebKitWebProcess")
        self.assertEqual(env.get("WEBKIT_DISABLE_DMABUF_RENDERER"), "")
        self.assertEqual(env.get("WEBKIT_DISABLE_COMPOSITING_MODE"), "1")

    def test_override_page_is_the_own_page(self):
        page = self.goto("https://panel.kavlo.ir/app/other?x=1")
        self.assertEqual(page.call("kavlo_app_ready"), {"ok": True, "value": None})


class NoLocaleRejectedOverride(ShellTestCase):
    """A plain-http override (rejected) and a valid address as second argument (ignored); no locale."""

    shell_args = ("http://panel.kavlo.ir/app/other", "https://panel.kavlo.ir/app/second")
    shell_lang = None

    def test_main_window_opens_on_the_default_panel_page(self):
        self.assertEqual(self.first["href"], DEFAULT_PANEL_URL)
        self.assertEqual(self.first["panelUrl"], DEFAULT_PANEL_URL)

    def test_the_refused_argument_is_named_with_its_rule_on_standard_error(self):
        lines = [line for line in self.shell.stderr().splitlines() if line.startswith("address argument ")]
        self.assertEqual(lines, ['address argument "http://panel.kavlo.ir/app/other" refused: its scheme is not https '
                                 "(only an https address on panel.kavlo.ir is taken); the default panel address is used"])

    def test_boot_language_is_empty(self):
        self.assertTrue(self.first["hasBootLang"])
        self.assertEqual(self.first["bootLang"], "")

    def test_title_is_english(self):
        self.assertEqual(x_title(self.shell.main_window()), ENGLISH_TITLE)


class NoDisplay(unittest.TestCase):
    """No DISPLAY: the start-up stops with its one line and a failure status, without an abort."""

    def test_ends_with_a_message_and_status_1(self):
        if not BIN:
            raise unittest.SkipTest("run through tests/e2e/run.sh")
        shell = Shell(env={"DISPLAY": None, "WAYLAND_DISPLAY": None}, keyring=False, name="NoDisplay").start()
        self.addCleanup(shell.stop)
        status = shell.wait_exit(30)
        self.assertEqual(status, 1, shell.stderr_tail())
        self.assertIn("error while running kavlo desktop shell: cannot start GTK (no display?)",
                      shell.stderr().splitlines())


if __name__ == "__main__":
    unittest.main()
