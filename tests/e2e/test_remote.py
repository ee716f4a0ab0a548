"""The remote-desktop commands in this build: the training panel is not the remote-desktop app, so each
command refuses and starts nothing (pkexec and systemctl are recording fixtures first on PATH, and the
engine is one in a place where the shell looks for it)."""

import os
import subprocess
import unittest

from harness import BIN, DEFAULT_PANEL_URL, ShellTestCase, refused
from recorder import RECORD_ARGV, ArgvRecorder
from windowtools import children

# The engine is looked for in fixed folders, never on PATH. The suite runs in its own mount
# namespace, so a tmpfs over /opt shows this engine to the shell and to nobody else.
ENGINE_ROOT = "/opt"
ENGINE = os.path.join(ENGINE_ROOT, "kavlo-remote-desktop", "kavloremotedesktop")

NOT_REMOTE = "not the remote-desktop app"


class RemoteDesktopGate(ShellTestCase):
    @classmethod
    def setUpClass(cls):
        if not BIN:
            raise unittest.SkipTest("run through tests/e2e/run.sh")
        if not os.path.isdir(ENGINE_ROOT):
            raise unittest.SkipTest(f"no {ENGINE_ROOT} to mount the recording engine over")
        cls.recorder = ArgvRecorder("pkexec", "systemctl")
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", ENGINE_ROOT], check=True)
        cls.addClassCleanup(subprocess.run, ["umount", ENGINE_ROOT], check=True)
        os.makedirs(os.path.dirname(ENGINE))
        os.symlink(RECORD_ARGV, ENGINE)
        cls.shell_fixtures = cls.recorder.bin
        cls.shell_env = cls.recorder.env
        super().setUpClass()

    def setUp(self):
        self.page = self.goto(DEFAULT_PANEL_URL)

    def test_every_command_refuses_and_starts_nothing(self):
        before = set(children(self.shell.pid))
        cases = [
            ("kavlo_rd_info", {}),
            ("kavlo_rd_new_password", {}),
            ("kavlo_rd_set_password", {"password": "abcdefgh"}),
            ("kavlo_rd_set_password", {"password": "short"}),
            ("kavlo_rd_start", {}),
        ]
        for name, args in cases:
            with self.subTest(name=name, args=args):
                self.assertEqual(self.page.call(name, args), refused(NOT_REMOTE))
        # Each command answers only after any process it ran has ended: by now all would be recorded.
        self.assertEqual(self.recorder.calls(), [])
        self.assertEqual(set(children(self.shell.pid)) - before, set())

    def test_set_password_reads_its_argument_first(self):
        for args in ({}, {"password": None}, {"password": 12345678}):
            with self.subTest(args=args):
                answer = self.page.call("kavlo_rd_set_password", args)
                self.assertFalse(answer["ok"], answer)
                self.assertIn("password", answer["error"])
                self.assertNotEqual(answer["error"], NOT_REMOTE)
        self.assertEqual(self.recorder.calls(), [])


if __name__ == "__main__":
    unittest.main()
