"""Window commands seen from outside the shell: kavlo_window_ctl on the calling window, further windows
with kavlo_open_window and further instances with kavlo_open_app_window.

A window manager (openbox) runs for this module, so that maximized and full-screen requests take effect and
frames exist; every observation is made with the X tools.
"""

import os
import shutil
import tempfile
import unittest

from harness import (BIN, DEFAULT_PANEL_URL, PANEL_HOST, WORK, Page, Shell, ShellTestCase, panel, refused, x_geometry,
                     x_search_pid, x_state, x_title)
from windowtools import (WindowManager, children, proc_argv, proc_stat, wait_until, x_active_window, x_frame_extents,
                         x_minimize, x_motif_decorations, x_workarea)

NOT_ALLOWED = "Command {} not allowed by ACL"
UNKNOWN_OP = "kavlo_window_ctl: unknown op"
DEFAULT_TITLE = "\u06a9\u0627\u0648\u0644\u0648"
MAIN_TITLE = "Training & Onboarding"

_wm = None


def setUpModule():
    global _wm
    if not BIN:
        raise unittest.SkipTest("run through tests/e2e/run.sh")
    if not WindowManager.available():
        raise unittest.SkipTest("openbox is not installed (scripts/deps.txt): no window manager to act on window states")
    _wm = WindowManager().start()


def tearDownModule():
    if _wm:
        _wm.stop()


def panel_page(ch):
    """The default panel page, on a channel of its own."""
    return f"{DEFAULT_PANEL_URL}&kvch={ch}"


OK = {"ok": True, "value": None}


class WindowCase(ShellTestCase):
    """Helpers on top of the shell of the class."""

    def window_of(self, title, count=1):
        """The shell's window with this X title."""
        def find():
            found = [w for w in self.shell.windows(count=count) if x_title(w) == title]
            return found[0] if found else None
        return wait_until(find, what=f"a window titled {title!r}")

    def retire(self, page):
        """Takes the page of a further window off the panel server: each driver page holds a long poll, and
        the engine opens only a few connections to one host at a time."""
        self.panel.push(page.ch, "setTimeout(() => { location.href = 'about:blank'; }, 20); return null;")

    def open_retired_later(self, url, **options):
        answer, page = self.open_window(url, **options)
        if page:
            self.addCleanup(self.retire, page)
        return answer, page

    def wait_inner(self, window, width, height):
        def sized():
            geometry = x_geometry(window)
            return geometry if (geometry.width, geometry.height) == (width, height) else None
        try:
            return wait_until(sized, what=f"an inner size of {width}x{height}")
        except AssertionError as e:
            raise AssertionError(f"{e}; the window is {x_geometry(window)}") from None

    def assert_centred(self, window, geometry):
        # The shell centres the frame's corner for the inner size; the window manager draws the frame.
        left, _, top, _ = x_frame_extents(window)
        area_x, area_y, area_width, area_height = x_workarea()
        self.assertEqual((geometry.x - left, geometry.y - top),
                         (area_x + (area_width - geometry.width) // 2, area_y + (area_height - geometry.height) // 2))


class WindowControl(WindowCase):
    """kavlo_window_ctl from the main window's panel page and from a window labelled kavlo-battle-*."""

    _battle = None

    def setUp(self):
        self.page = self.goto(DEFAULT_PANEL_URL)
        self.window = self.window_of(MAIN_TITLE)

    def ctl(self, page, op, **size):
        return page.call("kavlo_window_ctl", {"op": op, **size})

    def battle(self):
        """A further window that may call the shell's commands (opened on first use, kept for the class)."""
        if type(self)._battle is None:
            answer, page = self.open_window(panel_page("battle"), label="kavlo-battle-ctl", title="battle")
            self.assertEqual(answer, OK)
            type(self)._battle = (page, self.window_of("battle", count=2))
        return type(self)._battle

    def test_size_applies_defaults_and_bounds_and_centres(self):
        # The battle window has no minimum size, so the lower bounds show as they are.
        page, window = self.battle()
        cases = [
            ({}, (1280, 800)),
            ({"width": 100, "height": 5000}, (320, 4320)),
            ({"width": 9000, "height": 10}, (7680, 240)),
            ({"width": 700, "height": None}, (700, 800)),
            ({"width": 640, "height": 480}, (640, 480)),
        ]
        for size, (width, height) in cases:
            with self.subTest(size=size):
                self.assertEqual(self.ctl(page, "size", **size), OK)
                geometry = self.wait_inner(window, width, height)
                _, _, area_width, area_height = x_workarea()
                # The window manager keeps a window larger than the screen on it, wherever it was asked to go.
                if width <= area_width and height <= area_height:
                    self.assert_centred(window, geometry)

    def test_size_on_the_main_window_keeps_its_minimum(self):
        self.assertEqual(self.ctl(self.page, "size", width=100, height=300), OK)
        self.assert_centred(self.window, self.wait_inner(self.window, 480, 360))
        self.assertEqual(self.ctl(self.page, "size"), OK)
        self.assert_centred(self.window, self.wait_inner(self.window, 1280, 800))

    def test_maximize_and_size_back(self):
        self.assertEqual(self.ctl(self.page, "size", width=900, height=600), OK)
        self.wait_inner(self.window, 900, 600)
        self.assertEqual(self.ctl(self.page, "maximize"), OK)
        wait_until(lambda: {"MAXIMIZED_VERT", "MAXIMIZED_HORZ"} <= x_state(self.window), what="the maximized state")
        self.assertEqual(x_geometry(self.window).width, x_workarea()[2])
        self.assertEqual(self.ctl(self.page, "size"), OK)
        geometry = self.wait_inner(self.window, 1280, 800)
        self.assertFalse({"MAXIMIZED_VERT", "MAXIMIZED_HORZ"} & x_state(self.window))
        self.assert_centred(self.window, geometry)

    def test_fullscreen_and_size_back(self):
        self.assertEqual(self.ctl(self.page, "fullscreen"), OK)
        wait_until(lambda: "FULLSCREEN" in x_state(self.window), what="the full-screen state")
        geometry = self.wait_inner(self.window, 1920, 1080)
        self.assertEqual((geometry.x, geometry.y), (0, 0))
        self.assertEqual(self.ctl(self.page, "size", width=900, height=600), OK)
        geometry = self.wait_inner(self.window, 900, 600)
        self.assertNotIn("FULLSCREEN", x_state(self.window))
        self.assert_centred(self.window, geometry)

    def test_frameless_and_framed(self):
        self.assertEqual(self.ctl(self.page, "frameless"), OK)
        wait_until(lambda: x_motif_decorations(self.window) == 0, what="decorations off")
        wait_until(lambda: x_frame_extents(self.window) == (0, 0, 0, 0), what="a window without a frame")
        self.assertEqual(self.ctl(self.page, "framed"), OK)
        wait_until(lambda: x_motif_decorations(self.window) == 1, what="decorations on")
        wait_until(lambda: (extents := x_frame_extents(self.window)) and extents[2] > 0, what="a title bar")

    def test_front_shows_and_focuses(self):
        page, battle = self.battle()
        # The battle window takes the focus from the main window, and back.
        self.assertEqual(self.ctl(page, "front"), OK)
        wait_until(lambda: x_active_window() == battle, what="the battle window in front")
        self.assertEqual(self.ctl(self.page, "front"), OK)
        wait_until(lambda: x_active_window() == self.window, what="the main window in front")
        # A minimized main window is shown again.
        x_minimize(self.window)
        wait_until(lambda: x_geometry(self.window).map_state == "IsUnMapped", what="the main window minimized")
        self.assertEqual(self.ctl(self.page, "front"), OK)
        wait_until(lambda: x_geometry(self.window).map_state == "IsViewable", what="the main window shown")
        wait_until(lambda: x_active_window() == self.window, what="the main window focused")
        self.assertNotIn("HIDDEN", x_state(self.window))

    def test_unknown_ops_and_mistyped_sizes_change_nothing(self):
        self.assertEqual(self.ctl(self.page, "size", width=1000, height=700), OK)
        before = self.wait_inner(self.window, 1000, 700)
        state = x_state(self.window)
        for op in ("Size", "full-screen", "FULLSCREEN", "fullscreen ", "minimize", ""):
            with self.subTest(op=op):
                self.assertEqual(self.ctl(self.page, op), refused(UNKNOWN_OP))
        answer = self.ctl(self.page, "size", width="800", height=600)
        self.assertFalse(answer["ok"], answer)
        self.assertIn("width", answer["error"])
        # Anything requested would have been carried out before this later request's answer.
        self.assertEqual(self.ctl(self.page, "framed"), OK)
        self.assertEqual((x_geometry(self.window), x_state(self.window)), (before, state))


class OpenWindows(WindowCase):
    """kavlo_open_window and kavlo_open_app_window from the main window's panel page."""

    def setUp(self):
        self.page = self.goto(DEFAULT_PANEL_URL)

    def labels(self):
        return self.page.value("return await window.__SHELL__.invoke('plugin:window|all_windows', {});")

    def test_label_is_cleaned_and_an_open_label_comes_to_the_front(self):
        answer, page = self.open_retired_later(panel_page("w-abc"), label="a b!c", title="first abc")
        self.assertEqual(answer, OK)
        self.assertIn("abc", self.labels())
        window = self.window_of("first abc", count=2)
        wait_until(lambda: x_active_window() == window, what="the new window focused")
        count = len(self.shell.windows())
        # The main window takes the focus; asking for "abc" again brings that window back, on its page.
        self.assertEqual(self.page.call("kavlo_window_ctl", {"op": "front"}), OK)
        wait_until(lambda: x_active_window() == self.window_of(MAIN_TITLE), what="the main window in front")
        since = self.panel.mark()
        self.assertEqual(self.page.call("kavlo_open_window", {"url": panel_page("w-abc-2"), "label": "abc",
                                                              "title": "second"}), OK)
        wait_until(lambda: x_active_window() == window, what="the existing window in front")
        self.assertEqual(len(self.shell.windows()), count)
        self.assertEqual(x_title(window), "first abc")
        self.assertEqual(page.value("return location.href;"), panel_page("w-abc"))
        self.assertFalse([r for r in self.panel.reports(since) if r.get("ch") == "w-abc-2"])

    def test_default_label_title_and_no_commands(self):
        answer, page = self.open_retired_later(panel_page("w-game"))
        self.assertEqual(answer, OK)
        self.assertIn("kavlo-game", self.labels())
        window = self.window_of(DEFAULT_TITLE, count=2)
        count = len(self.shell.windows())
        # Labels that clean to nothing name the same window: no second one opens.
        for label in ("!!! ", "", "\u0622\u0645\u0648\u0632\u0634"):
            with self.subTest(label=label):
                self.assertEqual(self.page.call("kavlo_open_window", {"url": panel_page("w-game-2"), "label": label}), OK)
        self.assertEqual(len(self.shell.windows()), count)
        self.assertEqual([w for w in self.labels() if w.startswith("kavlo-game")], ["kavlo-game"])
        self.assertEqual(x_title(window), DEFAULT_TITLE)
        # The label is in no grant of the command table: its page may call nothing of the shell.
        self.assertTrue(page.load["hasShell"])
        for name in ("kavlo_window_ctl", "kavlo_open_window", "kavlo_open_app_window", "kavlo_app_ready",
                     "tts_available", "kavlo_signin_state", "kavlo_rd_info", "plugin:window|title"):
            with self.subTest(name=name):
                self.assertEqual(page.call(name, {"op": "front", "url": DEFAULT_PANEL_URL}),
                                 refused(NOT_ALLOWED.format(name)))

    def test_new_window_shows_the_normalised_address_with_the_panel_globals(self):
        answer, page = self.open_retired_later("HTTPS://PANEL.Kavlo.IR/app/training/lesson?kvch=w-addr#top",
                                        label="w-addr", title="addr", ch="w-addr")
        self.assertEqual(answer, OK)
        self.assertEqual(page.load["href"], "https://panel.kavlo.ir/app/training/lesson?kvch=w-addr#top")
        self.assertTrue(page.load["top"])
        self.assertEqual(page.load["panelUrl"], DEFAULT_PANEL_URL)
        self.assertFalse(page.load["hasBootLang"])
        self.assertTrue(page.value("return window.__KAVLO_DESKTOP__ === true;"))
        window = self.window_of("addr", count=2)
        geometry = x_geometry(window)
        self.assertEqual((geometry.width, geometry.height, geometry.map_state), (1280, 800, "IsViewable"))

    def test_sizes_of_a_new_window_are_bounded(self):
        # The window manager fits a new window that is larger than the screen into it, so the upper bounds
        # cannot be seen here; kavlo_window_ctl shows them on an existing window.
        cases = [
            ({"width": 0, "height": 0}, (480, 360)),
            ({"width": -50, "height": 500}, (480, 500)),
            ({"width": 1000, "height": None}, (1000, 800)),
        ]
        for i, (size, expected) in enumerate(cases):
            with self.subTest(size=size):
                answer, _ = self.open_retired_later(panel_page(f"w-size{i}"), label=f"w-size{i}", title=f"size {i}", **size)
                self.assertEqual(answer, OK)
                self.wait_inner(self.window_of(f"size {i}", count=2), *expected)

    def test_battle_label_may_call(self):
        answer, page = self.open_retired_later(panel_page("w-battle"), label="kavlo-battle-!7", title="battle 7")
        self.assertEqual(answer, OK)
        self.assertIn("kavlo-battle-7", self.labels())
        self.assertEqual(page.call("tts_available")["ok"], True)
        self.assertEqual(page.call("kavlo_window_ctl", {"op": "Front"}), refused(UNKNOWN_OP))
        # Admitted, but not the application's own page.
        self.assertEqual(page.call("kavlo_gate_open"), refused("gate: not the application's own page"))

    def test_title_with_a_nul_is_refused_and_opens_nothing(self):
        count = len(self.shell.windows())
        for title in ("ab\u0000cd", "\u0000"):
            with self.subTest(title=title):
                self.assertEqual(self.page.call("kavlo_open_window", {"url": panel_page("w-nul"), "label": "w-nul",
                                                                      "title": title}),
                                 refused("invalid argument `title` of command kavlo_open_window: "
                                         "a NUL character cannot be part of a title"))
        self.assertNotIn("w-nul", self.labels())
        self.assertEqual(len(self.shell.windows()), count)

    def test_refused_addresses(self):
        cases = [
            ("http://panel.kavlo.ir/app/training", "foreign host refused"),
            ("https://sub.panel.kavlo.ir/app/training", "foreign host refused"),
            ("https://app.kavlo.ir/app/training", "foreign host refused"),
            ("https://other.example/", "foreign host refused"),
            ("file:///etc/passwd", "foreign host refused"),
            ("/app/training", "bad address"),
            ("panel.kavlo.ir/app/training", "bad address"),
            ("", "bad address"),
        ]
        count = len(self.shell.windows())
        instances = len(children(self.shell.pid))
        for url, text in cases:
            with self.subTest(url=url):
                self.assertEqual(self.page.call("kavlo_open_window", {"url": url, "label": "w-refused-addr"}),
                                 refused("kavlo_open_window: " + text))
                self.assertEqual(self.page.call("kavlo_open_app_window", {"url": url}), refused(text))
        self.assertNotIn("w-refused-addr", self.labels())
        self.assertEqual(len(self.shell.windows()), count)
        self.assertEqual(len(children(self.shell.pid)), instances)

    def test_app_window_is_a_further_instance_that_leaves_no_zombie(self):
        before = set(children(self.shell.pid))
        shell_windows = sorted(x_search_pid(self.shell.pid))
        since = self.panel.mark()
        self.assertEqual(self.page.call("kavlo_open_app_window",
                                        {"url": "HTTPS://Panel.Kavlo.IR:443/app/training?kvch=w-app"}), OK)
        load = self.panel.wait_load("w-app", since=since)
        self.assertEqual(load["href"], "https://panel.kavlo.ir/app/training?kvch=w-app")
        # Its own panel page in its own main window: its globals are those of an instance started on it.
        self.assertEqual(load["panelUrl"], "https://panel.kavlo.ir/app/training?kvch=w-app")
        self.assertTrue(load["hasBootLang"])

        def instance():
            for pid in set(children(self.shell.pid)) - before:
                argv = proc_argv(pid)
                if argv and argv[1:] == ["https://panel.kavlo.ir/app/training?kvch=w-app"]:
                    return pid
            return None
        pid = wait_until(instance, what="a further kavlo-training process")
        self.assertEqual(os.path.realpath(f"/proc/{pid}/exe"), os.path.realpath(BIN))
        wait_until(lambda: x_search_pid(pid), what="the further instance's window")
        # The window is the new process's own: the shell gained none.
        self.assertEqual(sorted(x_search_pid(self.shell.pid)), shell_windows)

        # Its page closes its only window: that instance ends, and the shell does not keep it as a zombie.
        page = Page(self.panel, "w-app", load)
        self.panel.push("w-app", "setTimeout(() => window.__SHELL__.invoke('kavlo_window_ctl', {op: 'close'}), 20);"
                                 "return null;")
        wait_until(lambda: proc_stat(pid) is None, timeout=15, what="the further instance gone (not a zombie)")
        self.assertTrue(self.shell.running())


class ReplacedProgramFile(unittest.TestCase):
    """A further instance asked for after the running program's file was replaced, as an update does."""

    def test_further_instance_runs_the_running_program(self):
        fake = panel()
        folder = tempfile.mkdtemp(prefix="replaced.", dir=WORK)
        program = os.path.join(folder, "kavlo-training")
        shutil.copy2(BIN, program)
        # The web-process module travels with the program, as in an installed copy.
        modules = os.path.join(os.path.dirname(BIN), "web-extensions")
        shutil.copytree(modules, os.path.join(folder, "web-extensions"))
        since = fake.mark()
        shell = Shell([panel_page("replaced-main")], name="replaced", program=program)
        self.addCleanup(shell.stop)
        shell.start()
        page = Page(fake, "replaced-main", fake.wait_load("replaced-main", since=since))
        shell_pid = shell.pid

        # Moved over the program's path, as installers do: the running image stays, its path is another file.
        started_new_file = os.path.join(folder, "new file started")
        replacement = program + ".new"
        with open(replacement, "w") as f:
            f.write(f"#!/bin/sh\ntouch '{started_new_file}'\n")
        os.chmod(replacement, 0o755)
        os.replace(replacement, program)
        self.assertEqual(os.readlink(f"/proc/{shell_pid}/exe"), program + " (deleted)")

        url = "https://panel.kavlo.ir/app/training?kvch=w-replaced"
        since = fake.mark()
        self.assertEqual(page.call("kavlo_open_app_window", {"url": url}), OK)
        self.assertEqual(fake.wait_load("w-replaced", since=since)["panelUrl"], url)

        def instance():
            for pid in children(shell_pid):
                argv = proc_argv(pid)
                if argv and argv[1:] == [url]:
                    return pid, argv[0]
            return None
        pid, name = wait_until(instance, what="a further instance")
        # The same image as the shell, named by the program's path.
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), program + " (deleted)")
        self.assertEqual(name, program)
        self.assertFalse(os.path.exists(started_new_file))


class CloseMainWindow(WindowCase):
    """op "close" on the main window while a further window is open."""

    def test_closing_main_keeps_the_process_while_another_window_is_open(self):
        main = self.window_of(MAIN_TITLE)
        answer, page = self.open_retired_later(panel_page("w-left"))
        self.assertEqual(answer, OK)
        other = self.window_of(DEFAULT_TITLE, count=2)
        # The page goes with its window, so the answer is not waited for.
        self.panel.push(self.main.ch, "setTimeout(() => window.__SHELL__.invoke('kavlo_window_ctl', {op: 'close'}), 20);"
                                      "return null;")
        wait_until(lambda: self.shell.windows() == [other], what="the main window closed")
        self.assertNotIn(main, self.shell.windows())
        self.assertTrue(self.shell.running())
        self.assertEqual(page.value("return location.host;"), PANEL_HOST)


if __name__ == "__main__":
    unittest.main()
