"""Window-manager and process helpers for the window suites.

Xvfb alone has no window manager, so nothing acts on a maximize or full-screen request of a window that is
already mapped. WindowManager runs openbox on the suite's display for as long as a suite needs one; the X
helpers here read what it reflects (frame extents, the active window, the work area).
"""

import os
import shutil
import subprocess
import tempfile
import time

from harness import WORK, proc_stat


def wait_until(predicate, timeout=10.0, what="the condition"):
    """Polls predicate until it gives a truthy value, which is returned; fails after timeout seconds with the
    last value seen."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what} did not happen within {timeout:g} s (last: {value!r})")
        time.sleep(0.05)


def _xprop_root(name):
    return subprocess.run(["xprop", "-root", name], capture_output=True, text=True, timeout=10).stdout


class WindowManager:
    """openbox on $DISPLAY, with a home folder of its own (default configuration)."""

    program = "openbox"

    @classmethod
    def available(cls):
        return shutil.which(cls.program) is not None

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wm.", dir=WORK)
        self.process = None

    def start(self):
        env = {"DISPLAY": os.environ["DISPLAY"], "HOME": self.dir, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        with open(os.path.join(self.dir, "wm.log"), "wb") as log:
            self.process = subprocess.Popen([self.program, "--sm-disable"], env=env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log, start_new_session=True)
        # Managing starts once the manager has announced itself on the root window.
        wait_until(lambda: "window id" in _xprop_root("_NET_SUPPORTING_WM_CHECK") or self.process.poll() is not None,
                   what="the window manager's start")
        if self.process.poll() is not None:
            raise AssertionError("the window manager ended at once:\n" + self.log())
        return self

    def stop(self):
        if self.process is None:
            return
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(5)
        self.process = None

    def log(self):
        try:
            with open(os.path.join(self.dir, "wm.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def _cardinals(text):
    return tuple(int(v, 0) for v in text.replace(",", " ").split()) if text else None


def x_cardinal_property(window, name):
    """A property of 32-bit values (CARDINAL or the Motif hints) as a tuple of ints, or None when unset."""
    out = subprocess.run(["xprop", "-id", str(window), name], capture_output=True, text=True, timeout=10).stdout
    if "=" not in out:
        return None
    return _cardinals(out.split("=", 1)[1])


def x_frame_extents(window):
    """(left, right, top, bottom) of the frame the window manager draws around the window, or None."""
    return x_cardinal_property(window, "_NET_FRAME_EXTENTS")


def x_motif_decorations(window):
    """The decorations field of _MOTIF_WM_HINTS when the program set it (0 = none, 1 = all), else None."""
    hints = x_cardinal_property(window, "_MOTIF_WM_HINTS")
    if not hints or len(hints) < 3 or not hints[0] & 0x2:
        return None
    return hints[2]


def x_active_window():
    """The window the window manager reports as active, or None."""
    out = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True, timeout=10).stdout.strip()
    return int(out) if out.isdigit() else None


def x_workarea():
    """(x, y, width, height) of the first desktop's work area."""
    values = _cardinals(_xprop_root("_NET_WORKAREA").split("=", 1)[-1])
    return values[:4]


def x_minimize(window):
    subprocess.run(["xdotool", "windowminimize", str(window)], check=True, capture_output=True, timeout=10)


# --- processes ---------------------------------------------------------------------------------------


def proc_argv(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode("utf-8", "replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return None


def children(pid):
    """Pids whose parent is pid (zombies included)."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = proc_stat(int(name))
            if stat and stat[1] == pid:
                found.append(int(name))
    return found
