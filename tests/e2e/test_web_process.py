"""A window whose web process ends: the line on standard error, the page loaded again, and the bound on
how often that happens."""

import os
import signal
import time
import unittest

from harness import DEFAULT_PANEL_URL, PANEL_HOST, Page, ShellTestCase, proc_stat
from windowtools import children, wait_until

OK = {"ok": True, "value": None}
BOUND = 3


def reload_line(label, n):
    return (f'window "{label}": its web process crashed; loading the page again '
            f"({n} of at most {BOUND} times within 60 s)")


STOP_LINE = (f'window "main": its web process crashed again after {BOUND} reloads within 60 s; '
             "the page is not loaded again")


class WebProcessCase(ShellTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.killed = set()

    def web_processes(self):
        """The shell's own WebKitWebProcess children that run and have loaded the page channel module:
        the engine takes a web process that dies while it is still starting for a fatal error of its own."""
        found = []
        for pid in children(self.shell.pid):
            try:
                name = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
                with open(f"/proc/{pid}/maps") as f:
                    started = "/web-extensions/" in f.read()
            except OSError:
                continue
            stat = proc_stat(pid)
            if name == "WebKitWebProcess" and started and stat and stat[0] != "Z":
                found.append(pid)
        return found

    def kill_web_processes(self):
        """Ends every web process of the shell with SIGKILL (waiting for one that was not killed before)."""
        killed = self.killed
        pids = wait_until(lambda: [p for p in self.web_processes() if p not in killed],
                          what="a new web process of the shell")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        killed.update(pids)

    def wait_stderr_count(self, line, count):
        wait_until(lambda: self.shell.stderr().splitlines().count(line) >= count,
                   what=f"{count} x {line!r} on standard error\n{self.shell.stderr_tail()}")

    def kill_and_wait_reload(self, n, ch=PANEL_HOST):
        since = self.panel.mark()
        self.kill_web_processes()
        self.wait_stderr_count(reload_line("main", n), 1)
        load = self.panel.wait_load(ch, 30, since)
        return load


class KilledOnce(WebProcessCase):
    """The main window's process, then those of the main and a further window, killed once each."""

    def test_main_window_reloads_the_panel_and_answers_again(self):
        page = self.goto(DEFAULT_PANEL_URL)
        self.assertEqual(page.call("kavlo_app_ready"), OK)
        load = self.kill_and_wait_reload(1)
        self.assertEqual(load["href"], DEFAULT_PANEL_URL)
        self.assertTrue(load["hasShell"])
        self.assertEqual(load["panelUrl"], DEFAULT_PANEL_URL)
        type(self).main = Page(self.panel, PANEL_HOST, load)
        self.assertEqual(self.main.call("kavlo_app_ready"), OK)
        self.assertEqual(self.main.call("kavlo_gate_show"), OK)
        self.assertTrue(self.shell.running())

        # A further window: it comes back as well, on a line of its own.
        answer, other = self.open_window(f"{DEFAULT_PANEL_URL}&kvch=further", label="private-further")
        self.assertEqual(answer, OK)
        since = self.panel.mark()
        self.kill_web_processes()
        self.wait_stderr_count(reload_line("main", 2), 1)
        self.wait_stderr_count(reload_line("private-further", 1), 1)
        self.panel.wait_load(PANEL_HOST, 30, since)
        self.panel.wait_load("further", 30, since)
        self.assertEqual(len(self.shell.windows(count=2)), 2)


class KilledOverAndOver(WebProcessCase):
    """The main window's process killed four times in a row: three reloads, then the window stays."""

    def test_the_reloads_stop_at_the_bound(self):
        for n in range(1, BOUND + 1):
            load = self.kill_and_wait_reload(n)
            self.assertEqual(load["href"], DEFAULT_PANEL_URL, n)
        page = Page(self.panel, PANEL_HOST, load)
        self.assertEqual(page.call("kavlo_app_ready"), OK)

        since = self.panel.mark()
        self.kill_web_processes()
        self.wait_stderr_count(STOP_LINE, 1)
        # The window shows the error page in a process of its own; ending that one loads nothing either.
        self.kill_web_processes()
        self.wait_stderr_count('window "main": its web process crashed', 1)
        time.sleep(2)
        self.assertEqual([r for r in self.panel.reports(since) if r.get("kind") == "load"], [])
        lines = self.shell.stderr().splitlines()
        self.assertEqual(sum(1 for line in lines if "loading the page again" in line), BOUND)
        self.assertEqual(lines.count(STOP_LINE), 1)
        self.assertTrue(self.shell.running())
        self.assertEqual(len(self.shell.windows()), 1)


if __name__ == "__main__":
    unittest.main()
