"""The main window's page scripts at work: speech messages answered by the desktop bridge through the
speech commands (with a recording spd-say first on PATH and the real `which`), and the launcher scope
guard sending the window back to its panel."""

import json
import os
import shutil
import tempfile
import time
import unittest

from harness import BIN, DEFAULT_PANEL_URL, PANEL_BASE, PANEL_HOST, WORK, Page, ShellTestCase, refused
from recorder import ArgvRecorder
from windowtools import wait_until

PERSIAN = "\u0622\u0645\u0648\u0632\u0634"  # five letters, two bytes each in UTF-8
EMOJI = "\U0001F600"  # one character, two UTF-16 code units, four bytes

# Resolves with the pong's origin, or null when none came within ms.
WAIT_PONG = """
    const pong = (ms) => new Promise((resolve) => {
      const on = (e) => {
        if (e.data && e.data.type === "kavlo.tts.pong") { removeEventListener("message", on); resolve(e.origin); }
      };
      addEventListener("message", on);
      setTimeout(() => { removeEventListener("message", on); resolve(null); }, ms);
    });
"""


def post_to_top(message, target="*"):
    return f"window.top.postMessage({json.dumps(message)}, {json.dumps(target)});"


class SpeechCase(ShellTestCase):
    def ping(self, page, ms=5000):
        """Posts a ping from page to the top window; the origin of the pong page receives, or None."""
        return page.value(WAIT_PONG + f"const got = pong({ms}); {post_to_top({'type': 'kavlo.tts.ping'})}"
                          "return await got;", timeout=ms / 1000 + 10)

    def frame(self, page, url, ch):
        """Adds an iframe on url to page and returns the driver page loaded in it."""
        since = self.panel.mark()
        page.value(f"const f = document.createElement('iframe'); f.src = {json.dumps(url)};"
                   "document.body.appendChild(f); return null;")
        load = self.panel.wait_load(ch, since=since)
        self.assertFalse(load["top"])
        return Page(self.panel, ch, load)


class Speech(SpeechCase):
    """spd-say is a recording fixture."""

    @classmethod
    def setUpClass(cls):
        if not BIN:
            raise unittest.SkipTest("run through tests/e2e/run.sh")
        cls.recorder = ArgvRecorder("spd-say")
        cls.shell_fixtures = cls.recorder.bin
        cls.shell_env = cls.recorder.env
        super().setUpClass()

    def setUp(self):
        # A fresh document: the bridge probes once per document, and a speak sent while that probe is
        # pending is dropped, so every test lets a ping settle it first.
        self.page = self.goto(DEFAULT_PANEL_URL)

    def spoken(self, since, count):
        """The argument lists of the first count spd-say runs after since, once they have all happened."""
        def done():
            calls = self.recorder.calls(since)
            return calls[:count] if len(calls) >= count else None
        calls = wait_until(done, what=f"{count} spd-say runs")
        self.assertEqual({name for name, _ in calls}, {"spd-say"})
        return [args for _, args in calls]

    def test_ping_is_answered_with_a_pong(self):
        self.assertEqual(self.ping(self.page), PANEL_BASE)
        self.assertTrue(self.page.value("return window.__KAVLO_DESKTOP__ === true;"))

    def test_speak_messages_cancel_then_speak(self):
        self.assertEqual(self.ping(self.page), PANEL_BASE)
        long_persian = PERSIAN * 200
        cases = [
            ({"text": "\u0633\u0644\u0627\u0645 \u062f\u0646\u06cc\u0627"},
             ["-r", "0", "-l", "fa", "--", "\u0633\u0644\u0627\u0645 \u062f\u0646\u06cc\u0627"]),
            ({"text": "hello", "lang": "", "rate": 1.5}, ["-r", "50", "-l", "", "--", "hello"]),
            ({"text": "ol\u00e1", "lang": "pt_BR", "rate": 0.5}, ["-r", "-50", "-l", "pt", "--", "ol\u00e1"]),
            ({"text": "-r 100 --help", "lang": "en", "rate": 2}, ["-r", "100", "-l", "en", "--", "-r 100 --help"]),
            ({"text": "  \n padded \t", "rate": 2.5}, ["-r", "0", "-l", "fa", "--", "padded"]),
            # Cut by the bridge to 400 UTF-16 code units: 400 letters, or 200 characters of two units each.
            ({"text": long_persian}, ["-r", "0", "-l", "fa", "--", long_persian[:400]]),
            ({"text": EMOJI * 300}, ["-r", "0", "-l", "fa", "--", EMOJI * 200]),
        ]
        for message, expected in cases:
            with self.subTest(message={k: v if len(str(v)) < 20 else f"{len(v)} characters" for k, v in message.items()}):
                since = self.recorder.mark()
                self.page.value(post_to_top({"type": "kavlo.tts.speak", **message}) + "return null;")
                self.assertEqual(self.spoken(since, 2), [["-C"], expected])

    def test_speak_command_cuts_at_400_characters(self):
        cases = [
            (PERSIAN * 200, PERSIAN * 80),
            (EMOJI * 450, EMOJI * 400),
            ("a" * 399 + EMOJI + "b", "a" * 399 + EMOJI),
            # Texts past 64 Ki UTF-16 units travel as the scheme call's plain-text tail.
            (PERSIAN * 20000, PERSIAN * 80),
            (EMOJI * 40000 + "\n", EMOJI * 400),
        ]
        for text, expected in cases:
            with self.subTest(length=len(text)):
                since = self.recorder.mark()
                self.assertEqual(self.page.call("tts_speak", {"text": text, "lang": "fa-IR"}), {"ok": True, "value": None})
                self.assertEqual(self.spoken(since, 2), [["-C"], ["-r", "0", "-l", "fa", "--", expected]])

    def test_blank_first_400_characters_run_nothing(self):
        since = self.recorder.mark()
        for text in (" \n\t ", " " * 400 + "words after the cut"):
            self.assertEqual(self.page.call("tts_speak", {"text": text}), {"ok": True, "value": None})
        # The cancel would have been waited for inside the call.
        self.assertEqual(self.recorder.calls(since), [])

    def test_nul_in_the_text_fails_after_the_cancel(self):
        since = self.recorder.mark()
        self.assertEqual(self.page.call("tts_speak", {"text": "a\u0000b"}), refused("Invalid argument (os error 22)"))
        # Anchored by a later speech: nothing of the refused one was started in between.
        self.assertEqual(self.page.call("tts_speak", {"text": "next"})["ok"], True)
        self.assertEqual(self.spoken(since, 3), [["-C"], ["-C"], ["-r", "0", "--", "next"]])

    def test_refused_language_starts_nothing(self):
        """A language that would reach the speech service's protocol with line breaks, or that is too long
        to start with, is refused before the cancel: from the command and from the bridge's message."""
        self.assertEqual(self.ping(self.page), PANEL_BASE)
        invalid, too_long = "Invalid argument (os error 22)", "Argument list too long (os error 7)"
        cases = [
            ("en\r\nSET all RATE 100", invalid),
            ("fa-IR\nQUIT", invalid),
            ("f\u0000a", invalid),
            ("a" * 200_000, too_long),
        ]
        for lang, error in cases:
            with self.subTest(lang=lang[:20]):
                since = self.recorder.mark()
                self.assertEqual(self.page.call("tts_speak", {"text": "refused", "lang": lang}), refused(error))
                self.page.value(post_to_top({"type": "kavlo.tts.speak", "text": "refused", "lang": lang})
                                + "return null;")
                # Messages and calls are handled in order: the anchor comes after anything the two started.
                self.page.value(post_to_top({"type": "kavlo.tts.speak", "text": "anchor"}) + "return null;")
                self.assertEqual(self.spoken(since, 2), [["-C"], ["-r", "0", "-l", "fa", "--", "anchor"]])

    def test_stop_message_and_command_cancel(self):
        self.assertEqual(self.ping(self.page), PANEL_BASE)
        since = self.recorder.mark()
        self.page.value(post_to_top({"type": "kavlo.tts.stop"}) + "return null;")
        self.assertEqual(self.spoken(since, 1), [["-C"]])
        self.assertEqual(self.page.call("tts_stop"), {"ok": True, "value": None})
        self.assertEqual(self.recorder.calls(since + 1), [("spd-say", ["-C"])])

    def test_sub_frame_of_a_maker_host_is_answered(self):
        frame = self.frame(self.page, "https://x.kavlo.ir/frame?kvch=frame-x", "frame-x")
        self.assertEqual(self.ping(frame), PANEL_BASE)
        since = self.recorder.mark()
        frame.value(post_to_top({"type": "kavlo.tts.speak", "text": "from x"}) + "return null;")
        self.assertEqual(self.spoken(since, 2), [["-C"], ["-r", "0", "-l", "fa", "--", "from x"]])

    def test_sub_frame_of_another_origin_is_ignored(self):
        self.assertEqual(self.ping(self.page), PANEL_BASE)
        frame = self.frame(self.page, "https://other.example/frame?kvch=frame-other", "frame-other")
        self.assertIsNone(self.ping(frame, ms=1500))
        since = self.recorder.mark()
        frame.value(post_to_top({"type": "kavlo.tts.speak", "text": "from other"}) + "return null;")
        # Messages to the top window are handled in order: once the page's own speak is through, the
        # frame's would have been too.
        self.page.value(post_to_top({"type": "kavlo.tts.speak", "text": "anchor"}) + "return null;")
        self.assertEqual(self.spoken(since, 2), [["-C"], ["-r", "0", "-l", "fa", "--", "anchor"]])


SPEECH_SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "speech-service")


class SpeechService:
    """fixtures/speech-service as spd-say in a folder of its own: what the speech service would receive,
    and the files that make it slow."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="speech.", dir=WORK)
        self.bin = os.path.join(self.dir, "bin")
        self.log = os.path.join(self.dir, "service.log")
        os.makedirs(self.bin)
        os.symlink(SPEECH_SERVICE, os.path.join(self.bin, "spd-say"))

    @property
    def env(self):
        return {"KAVLO_E2E_SPEECH_LOG": self.log}

    def received(self, since=0):
        try:
            with open(self.log, encoding="utf-8") as f:
                return f.read().splitlines()[since:]
        except FileNotFoundError:
            return []

    def mark(self):
        return len(self.received())

    def after_last_cancel(self, since):
        lines = self.received(since)
        return lines[len(lines) - lines[::-1].index("cancel"):] if "cancel" in lines else lines

    def setting(self, name, value):
        """Writes the file that changes the service, or removes it for None."""
        path = os.path.join(self.dir, name)
        if value is None:
            if os.path.exists(path):
                os.remove(path)
        else:
            with open(path, "w") as f:
                f.write(value)


# Longer than a text on its way could take to arrive, were it still on its way.
LATE_TEXT_WAIT = 0.4


def program_of(pid):
    """The file the process runs, or None once it has ended."""
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def number_in(path):
    try:
        with open(path) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


class SlowSpeechService(SpeechCase):
    """spd-say is a stand-in whose texts reach the service late and whose cancel can hang."""

    @classmethod
    def setUpClass(cls):
        if not BIN:
            raise unittest.SkipTest("run through tests/e2e/run.sh")
        cls.service = SpeechService()
        cls.shell_fixtures = cls.service.bin
        cls.shell_env = cls.service.env
        super().setUpClass()

    def setUp(self):
        self.page = self.goto(DEFAULT_PANEL_URL)
        for name in ("cancel-hold", "linger"):
            self.addCleanup(self.service.setting, name, None)

    def test_stop_and_a_second_speech_leave_nothing_spoken_after_them(self):
        # A few rounds: without the stop ending the run on its way, its text comes after the cancel.
        for round in range(3):
            with self.subTest(round=round, then="stop"):
                since = self.service.mark()
                self.page.value("await kv.call('tts_speak', {text: 'first'}); await kv.call('tts_stop', {});"
                                "return null;")
                time.sleep(LATE_TEXT_WAIT)
                self.assertEqual(self.service.after_last_cancel(since), [])
            with self.subTest(round=round, then="speak"):
                since = self.service.mark()
                self.page.value("await kv.call('tts_speak', {text: 'first'}); await kv.call('tts_speak', {text: 'second'});"
                                "return null;")
                wait_until(lambda: "say second" in self.service.received(since), what="the second text")
                time.sleep(LATE_TEXT_WAIT)
                self.assertEqual(self.service.after_last_cancel(since), ["say second"])

    def test_a_hanging_cancel_holds_neither_the_shell_nor_the_speech(self):
        # A cancel that never returns (in place of the program, so that ending it leaves nothing behind).
        self.service.setting("cancel-hold", "3600")
        since = self.service.mark()
        timings = self.page.value("""
            const began = performance.now();
            const speech = kv.call('tts_speak', {text: 'held'}).then((answer) => [answer, performance.now() - began]);
            await kv.sleep(50);
            const asked = performance.now();
            const other = await kv.call('kavlo_app_ready', {});
            const other_ms = performance.now() - asked;
            const [spoken, spoken_ms] = await speech;
            return {other, other_ms, spoken, spoken_ms};
        """, timeout=60)
        ok = {"ok": True, "value": None}
        self.assertEqual((timings["other"], timings["spoken"]), (ok, ok))
        # Bounds for correctness on a loaded machine, not figures: the unrelated call answers while the
        # speech waits for its cancel, and a cancel that never ends is given up within seconds.
        self.assertLess(timings["other_ms"], 500, timings)
        self.assertLess(timings["spoken_ms"], 15000, timings)
        wait_until(lambda: "say held" in self.service.received(since), what="the held text")
        stop = self.page.value("""
            const began = performance.now();
            const stopped = await kv.call('tts_stop', {});
            return {stopped, ms: performance.now() - began};
        """, timeout=60)
        self.assertEqual(stop["stopped"], ok)
        self.assertLess(stop["ms"], 15000, stop)
        self.assertEqual(self.service.received(since), ["cancel", "say held", "cancel"])

    def test_a_speaking_run_has_only_the_standard_streams(self):
        self.service.setting("linger", "60")
        pid_file = os.path.join(self.service.dir, "speaking.pid")
        if os.path.exists(pid_file):
            os.remove(pid_file)
        self.assertEqual(self.page.call("tts_speak", {"text": "descriptors"}), {"ok": True, "value": None})
        pid = wait_until(lambda: number_in(pid_file), what="the speaking run")
        # Once it runs the program it was replaced by, its descriptors are all it was given.
        wait_until(lambda: (program_of(pid) or "").endswith("/sleep"), what="the lingering run")
        fd_dir = f"/proc/{pid}/fd"
        descriptors = {int(fd): os.readlink(os.path.join(fd_dir, fd)) for fd in os.listdir(fd_dir)}
        self.assertEqual(sorted(descriptors), [0, 1, 2], descriptors)
        self.assertEqual((descriptors[1], descriptors[2]), ("/dev/null", "/dev/null"))
        # A stop ends the run that still speaks.
        self.assertEqual(self.page.call("tts_stop"), {"ok": True, "value": None})
        self.assertIsNone(program_of(pid))


@unittest.skipIf(shutil.which("spd-say"), "spd-say is installed on this machine")
class NoSpeechBackend(SpeechCase):
    """No spd-say on PATH."""

    def test_no_backend_gives_no_pong(self):
        page = self.goto(DEFAULT_PANEL_URL)
        self.assertEqual(page.call("tts_available"), {"ok": True, "value": False})
        self.assertIsNone(self.ping(page, ms=1500))
        self.assertEqual(page.call("tts_speak", {"text": "hello"}), refused("no tts backend"))
        self.assertEqual(page.call("tts_stop"), {"ok": True, "value": None})


class ScopeGuard(ShellTestCase):
    """The main window sent to the launcher at the root of the panel host."""

    BOUNCE_KEY = "kavlo.scope.bounce"

    def setUp(self):
        page = self.goto(DEFAULT_PANEL_URL)
        page.value(f"sessionStorage.removeItem({json.dumps(self.BOUNCE_KEY)}); return null;")
        self.addCleanup(self.panel.clear_routes)

    def land(self, url, predicate, what):
        """Sends the main window to url and returns the first load report after that which predicate accepts."""
        since = self.panel.mark()
        self.panel.push(self.main.ch, f"setTimeout(() => {{ location.href = {json.dumps(url)}; }}, 20); return null;")
        report = self.panel.wait_report(lambda r: r.get("kind") == "load" and r.get("ch") == PANEL_HOST
                                        and predicate(r), since=since, what=what)
        type(self).main = Page(self.panel, PANEL_HOST, report)
        return report

    def settled(self):
        """Where the main window's page is once it has stayed a moment, and its bounce record."""
        code = f"await kv.sleep(500); return [location.href, sessionStorage.getItem({json.dumps(self.BOUNCE_KEY)})];"
        # A job pushed while a bounce is still under way dies with the page that leaves: ask again.
        for _ in range(3):
            try:
                return self.main.value(code, timeout=5)
            except TimeoutError:
                pass
        return self.main.value(code)

    def test_launcher_entry_pages_are_sent_back_to_the_panel(self):
        for path in ("/", "/index.html", "/home"):
            with self.subTest(path=path):
                self.main.value(f"sessionStorage.removeItem({json.dumps(self.BOUNCE_KEY)}); return null;")
                self.land(PANEL_BASE + path, lambda r: r["href"] == DEFAULT_PANEL_URL, "the panel page again")
                href, record = self.settled()
                self.assertEqual(href, DEFAULT_PANEL_URL)
                self.assertEqual(json.loads(record)["n"], 1)

    def test_other_pages_are_left_alone(self):
        # In this order, no page is reached from a launcher entry page (that would be bounced).
        for path in ("/?next=/app/other", "/app/training/lesson/2", "/app/other"):
            with self.subTest(path=path):
                url = PANEL_BASE + path
                self.land(url, lambda r: r["href"] == url, f"a load of {url}")
                self.assertEqual(self.settled(), [url, None])

    def test_bouncing_stops_after_three(self):
        # The panel page itself sends the window to the launcher: without a limit this would never end.
        self.panel.route(PANEL_HOST, "/app/training", status=302, headers={"Location": "/"})
        before = len(self.panel.requests(PANEL_HOST, "/app/training"))
        self.land(PANEL_BASE + "/", lambda r: r["path"] == "/", "the launcher")
        wait_until(lambda: len(self.panel.requests(PANEL_HOST, "/app/training")) - before >= 3, what="three bounces")
        href, record = self.settled()
        self.assertEqual(href, PANEL_BASE + "/")
        self.assertEqual(json.loads(record)["n"], 3)
        self.assertEqual(len(self.panel.requests(PANEL_HOST, "/app/training")) - before, 3)
        self.panel.clear_routes()


if __name__ == "__main__":
    unittest.main()
