"""Helpers for the end-to-end tests: the shared fake panel, shell processes and X window queries.

Works only inside run.sh, which sets KAVLO_E2E_BIN, KAVLO_E2E_WORK, KAVLO_E2E_TLS and DISPLAY; anywhere
else every test skips.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
from dataclasses import dataclass
from urllib.parse import parse_qs, urlsplit

from fakepanel import FakePanel

PANEL_HOST = "panel.kavlo.ir"
PANEL_BASE = "https://" + PANEL_HOST
DEFAULT_PANEL_URL = PANEL_BASE + "/app/training?standalone=1&sv=1.0.0.10"

BIN = os.environ.get("KAVLO_E2E_BIN")
WORK = os.environ.get("KAVLO_E2E_WORK")
TLS = os.environ.get("KAVLO_E2E_TLS")

# The daemon claims its bus name only after it has forked: a keyring call before that would have the bus
# start a second daemon of its own, with the keyring locked.
KEYRING_WRAPPER = ('printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; '
                   'gdbus wait --session --timeout 10 org.freedesktop.secrets; exec "$@"')
# A sound server with one silent capture source, so that the engine sees a microphone and asks for
# permission instead of failing at once for want of a device.
AUDIO_START = ("pulseaudio --start -n --exit-idle-time=-1 --log-target=stderr "
               "--load=module-native-protocol-unix --load=module-null-source --load=module-null-sink")

_panel = None


def panel():
    """The one fake panel of the test process (started on first use, ends with the process)."""
    global _panel
    if _panel is None:
        if not BIN:
            raise unittest.SkipTest("run through tests/e2e/run.sh")
        _panel = FakePanel(os.path.join(TLS, "leaf.crt"), os.path.join(TLS, "leaf.key"))
    return _panel


def base_env(lang="en_US.UTF-8"):
    """A clean environment: nothing of the caller's locale, session or display settings leaks in."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
        "DISPLAY": os.environ["DISPLAY"],
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
    }
    if lang is not None:
        env["LANG"] = lang
    return env


def _marked_pids(marker):
    """Processes whose environment carries marker: the shell and everything it (or the keyring) started."""
    needle = b"KAVLO_E2E_RUN=" + marker.encode() + b"\0"
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if needle in f.read() + b"\0":
                    pids.append(int(name))
        except OSError:
            pass
    return pids


def proc_stat(pid):
    """(state letter, parent pid) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return fields[0], int(fields[1])


def status_kib(pid, field="VmRSS"):
    """A /proc/PID/status figure in KiB, or 0 once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def _alive(pid):
    stat = proc_stat(pid)
    return stat is not None and stat[0] != "Z"


def stop_marked(marker, process):
    """Ends `process` and every process carrying marker, by pid: TERM, then KILL what is left after
    3 seconds; `process` is reaped."""
    pids = set(_marked_pids(marker)) | {process.pid}
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        process.poll()
        if process.returncode is not None and not any(_alive(p) for p in pids if p != process.pid):
            break
        time.sleep(0.05)
    for pid in set(_marked_pids(marker)) | pids:
        if _alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        pass


class Shell:
    """One shell process with a home of its own, started under its own session bus and keyring.

    args: command-line arguments after the program name. env: added to (or, with None values, removed
    from) the clean environment. lang: LANG (None leaves it unset). fixtures: a folder put first on PATH.
    program: the executable to run (the built shell unless told).
    """

    def __init__(self, args=(), env=None, lang="en_US.UTF-8", keyring=True, fixtures=None, name="shell",
                 audio=False, program=None):
        self.program = program or BIN
        self.marker = uuid.uuid4().hex
        self.dir = tempfile.mkdtemp(prefix=name + ".", dir=WORK)
        self.home = os.path.join(self.dir, "home")
        self.tmp = os.path.join(self.dir, "tmp")
        self.runtime = os.path.join(self.dir, "runtime")
        self.signin_dir = os.path.join(self.dir, "signin")
        for d in (self.home, self.tmp, self.runtime, self.signin_dir):
            os.makedirs(d)
        os.chmod(self.runtime, 0o700)
        self.env = base_env(lang)
        self.env.update({
            "HOME": self.home,
            "TMPDIR": self.tmp,
            "XDG_RUNTIME_DIR": self.runtime,
            "KAVLO_SIGNIN_DIR": self.signin_dir,
            "KAVLO_E2E_RUN": self.marker,
        })
        if fixtures:
            self.env["PATH"] = fixtures + os.pathsep + self.env["PATH"]
        for key, value in (env or {}).items():
            if value is None:
                self.env.pop(key, None)
            else:
                self.env[key] = value
        self.args = list(args)
        self.keyring = keyring
        # The script that starts the keyring daemon before exec'ing the program (argv follows it).
        self.keyring_wrapper = KEYRING_WRAPPER
        self.audio = audio
        self.stderr_path = os.path.join(self.dir, "stderr.log")
        self.process = None
        self._pid = None

    def start(self):
        argv = [self.program, *self.args]
        if self.audio:
            argv = ["sh", "-c", AUDIO_START + ' >/dev/null 2>&1; exec "$@"', "sh", *argv]
        if self.keyring:
            argv = ["dbus-run-session", "--", "sh", "-c", self.keyring_wrapper, "sh", *argv]
        with open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(argv, env=self.env, cwd=self.home, stdin=subprocess.DEVNULL,
                                            stdout=err, stderr=err, start_new_session=True)
        return self

    def session_run(self, argv, input=b"", timeout=30):
        """Runs argv with this shell's environment under a session bus and keyring of its own, as the
        shell gets them: e.g. secret-tool to seed or read the keyring. The keyring lives in the home
        folder, so it is the shell's; use it while the shell is not running (one daemon per keyring)."""
        return subprocess.run(["dbus-run-session", "--", "sh", "-c", self.keyring_wrapper, "sh", *argv],
                              env=self.env, cwd=self.home, input=input, capture_output=True, timeout=timeout)

    @property
    def pid(self):
        """Pid of the shell's own executable (under the keyring wrapper it is not the child we started)."""
        if self._pid is None:
            deadline = time.monotonic() + 10
            target = os.path.realpath(self.program)
            while self._pid is None and time.monotonic() < deadline:
                for pid in _marked_pids(self.marker):
                    try:
                        if os.path.realpath(f"/proc/{pid}/exe") == target:
                            self._pid = pid
                            break
                    except OSError:
                        pass
                else:
                    time.sleep(0.05)
            if self._pid is None:
                raise AssertionError("the shell's process did not appear\n" + self.stderr_tail())
        return self._pid

    def running(self):
        return self.process is not None and self.process.poll() is None

    def wait_exit(self, timeout=10):
        return self.process.wait(timeout)

    def stop(self):
        """Ends the shell and every process it started, by pid: TERM, then KILL after 3 seconds."""
        if self.process is not None:
            stop_marked(self.marker, self.process)

    def stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stderr_tail(self, lines=30):
        return "--- shell stderr (last lines) ---\n" + "\n".join(self.stderr().splitlines()[-lines:])

    def environ_of(self, program, timeout=10):
        """The environment (a dict) that a process of this shell running program (a base name, such as
        WebKitWebProcess) started with: what the shell had set when it started that process."""
        deadline = time.monotonic() + timeout
        while True:
            for pid in _marked_pids(self.marker):
                try:
                    if os.path.basename(os.readlink(f"/proc/{pid}/exe")) != program:
                        continue
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        entries = f.read().split(b"\0")
                except OSError:
                    continue
                pairs = (e.decode("utf-8", "replace").partition("=") for e in entries if e)
                return {key: value for key, _, value in pairs}
            if time.monotonic() >= deadline:
                raise AssertionError(f"no {program} process of the shell\n" + self.stderr_tail())
            time.sleep(0.1)

    # --- X windows -----------------------------------------------------------------------------------

    def windows(self, timeout=10, count=1):
        """Ids of the shell's mapped top-level windows, once at least count of them exist."""
        deadline = time.monotonic() + timeout
        while True:
            found = x_search_pid(self.pid)
            if len(found) >= count or time.monotonic() >= deadline:
                return found
            time.sleep(0.1)

    def main_window(self, timeout=10):
        found = self.windows(timeout)
        if not found:
            raise AssertionError("the shell shows no window\n" + self.stderr_tail())
        return found[0]


def _x(*argv, check=True):
    result = subprocess.run(argv, capture_output=True, timeout=10)
    if check and result.returncode != 0:
        raise AssertionError(f"{argv[0]} failed: {result.stderr.decode(errors='replace')}")
    return result


def x_search_pid(pid):
    result = _x("xdotool", "search", "--onlyvisible", "--pid", str(pid), check=False)
    return [int(w) for w in result.stdout.split()]


def x_title(window):
    """The window's title (_NET_WM_NAME, else WM_NAME) as text."""
    return _x("xdotool", "getwindowname", str(window)).stdout.decode("utf-8").rstrip("\n")


def x_property(window, name):
    """Raw `xprop` value text of one property, or None when the window does not have it."""
    out = _x("xprop", "-id", str(window), name).stdout.decode("utf-8", "replace").strip()
    if "not found" in out or "no such atom" in out or "=" not in out and ":" not in out:
        return None
    return out.split("=", 1)[1].strip() if "=" in out else out.split(":", 1)[1].strip()


def x_state(window):
    """The _NET_WM_STATE atoms, without their prefix: e.g. {"MAXIMIZED_VERT", "FULLSCREEN"}."""
    value = x_property(window, "_NET_WM_STATE") or ""
    return {a.strip().removeprefix("_NET_WM_STATE_") for a in value.split(",") if a.strip()}


def x_min_size(window):
    """The program's minimum size from WM_NORMAL_HINTS, as (width, height), or None."""
    out = _x("xprop", "-id", str(window), "WM_NORMAL_HINTS").stdout.decode()
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("program specified minimum size:"):
            width, _, height = line.split(":", 1)[1].strip().partition(" by ")
            return int(width), int(height)
    return None


@dataclass
class Geometry:
    x: int
    y: int
    width: int
    height: int
    map_state: str


def x_geometry(window):
    out = _x("xwininfo", "-id", str(window)).stdout.decode()
    values = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    return Geometry(int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                    int(values["Width"]), int(values["Height"]), values.get("Map State", ""))


def refused(text):
    """What Page.call settles to when the shell answers the command with the error text."""
    return {"ok": False, "error": text, "kind": "string", "name": None}


class Page:
    """A driver page on one channel (its host, or its kvch query parameter)."""

    def __init__(self, fake, ch, load):
        self.panel = fake
        self.ch = ch
        self.load = load  # the page's load report

    def run(self, code, timeout=20.0):
        """Runs code as the body of an async function with `kv` in scope; returns the settled result."""
        return self.panel.run(self.ch, code, timeout)

    def value(self, code, timeout=20.0):
        """Like run, for code that must not throw; returns its value."""
        result = self.run(code, timeout)
        if not result["ok"]:
            raise AssertionError(f"page script failed on {self.ch}: {result}")
        return result["value"]

    def call(self, name, args=None, timeout=20.0):
        """window.__SHELL__.invoke(name, args), settled: {"ok": True, "value": v} or {"ok": False, "error": text}."""
        return self.value(f"return await kv.call({json.dumps(name)}, {json.dumps(args or {})});", timeout)

    def navigate(self, url, ch=None, timeout=30.0):
        """Sends this page's window to url and returns the driver page that loads there."""
        target = ch or _channel_of(url)
        since = self.panel.mark()
        # Deferred so that the job's own answer leaves before the page does; the answer is not awaited.
        self.panel.push(self.ch, f"setTimeout(() => {{ location.href = {json.dumps(url)}; }}, 20); return null;")
        return Page(self.panel, target, self.panel.wait_load(target, timeout, since))


    def reload(self, timeout=30.0):
        """Reloads this page and returns the driver page that loads again."""
        since = self.panel.mark()
        self.panel.push(self.ch, "setTimeout(() => { location.reload(); }, 20); return null;")
        return Page(self.panel, self.ch, self.panel.wait_load(self.ch, timeout, since))


def _channel_of(url):
    parts = urlsplit(url)
    return parse_qs(parts.query).get("kvch", [parts.netloc.lower()])[0]


class ShellTestCase(unittest.TestCase):
    """Base for suites that share one shell per class: set shell_args / shell_env / shell_lang /
    shell_audio / shell_fixtures, then use
    cls.shell and cls.main (the driver page that the main window loaded first)."""

    shell_args = ()
    shell_env = None
    shell_lang = "en_US.UTF-8"
    shell_audio = False
    shell_fixtures = None
    first_channel = PANEL_HOST

    @classmethod
    def setUpClass(cls):
        cls.panel = panel()
        since = cls.panel.mark()
        cls.shell = Shell(cls.shell_args, cls.shell_env, cls.shell_lang, name=cls.__name__,
                          audio=cls.shell_audio, fixtures=cls.shell_fixtures)
        cls.prepare_shell(cls.shell)
        cls.shell.start()
        try:
            load = cls.panel.wait_load(cls.first_channel, 30, since)
        except TimeoutError as e:
            tail = cls.shell.stderr_tail()
            cls.shell.stop()
            raise AssertionError(f"{e}\n{tail}") from None
        cls.first = load
        cls.main = Page(cls.panel, cls.first_channel, load)
        cls._failed = False

    @classmethod
    def prepare_shell(cls, shell):
        """Runs after the shell's home exists and before it starts (e.g. to fill its keyring)."""

    @classmethod
    def tearDownClass(cls):
        cls.shell.stop()
        if cls._failed:
            print(f"\n{cls.__name__}: {cls.shell.stderr_tail(60)}", file=sys.stderr)

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            type(self)._failed = True
        return outcome

    def goto(self, url, ch=None):
        """Moves the main window to url (from wherever it is) and returns the page there."""
        type(self).main = self.main.navigate(url, ch)
        return self.main

    def open_window(self, url, label=None, ch=None, timeout=30.0, **options):
        """Opens a window with kavlo_open_window from the main window's page (options: width, height,
        title) and returns (the call's settled answer, the driver page that loads in it, or None).
        Give url a kvch query parameter to tell its page apart from the main window's."""
        args = {"url": url, **options}
        if label is not None:
            args["label"] = label
        since = self.panel.mark()
        answer = self.main.call("kavlo_open_window", args)
        if not answer["ok"]:
            return answer, None
        target = ch or _channel_of(url)
        return answer, Page(self.panel, target, self.panel.wait_load(target, timeout, since))
