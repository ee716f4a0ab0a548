"""Fake external programs that record how the shell started them.

ArgvRecorder makes a folder of links to fixtures/record-argv, one per program name, to put first on the
shell's PATH (ShellTestCase.shell_fixtures), and reads back every call from the one log they all append to.
"""

import os
import tempfile

from harness import WORK

RECORD_ARGV = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "record-argv")


class ArgvRecorder:
    def __init__(self, *programs):
        self.dir = tempfile.mkdtemp(prefix="argv.", dir=WORK)
        self.bin = os.path.join(self.dir, "bin")
        self.log = os.path.join(self.dir, "argv.log")
        os.makedirs(self.bin)
        for name in programs:
            os.symlink(RECORD_ARGV, os.path.join(self.bin, name))

    @property
    def env(self):
        """What the shell's environment needs for the programs to find their log."""
        return {"KAVLO_E2E_ARGV_LOG": self.log}

    def calls(self, since=0):
        """Every recorded call from the since-th on, as (program, [arguments])."""
        try:
            with open(self.log, "rb") as f:
                fields = f.read().split(b"\0")
        except FileNotFoundError:
            return []
        calls = []
        i = 0
        # The last field is what follows the final NUL: empty, or a record still being written.
        while i + 1 < len(fields) - 1:
            name, count = fields[i].decode(), int(fields[i + 1])
            args = fields[i + 2:i + 2 + count]
            if i + 2 + count > len(fields) - 1:
                break
            calls.append((name, [a.decode("utf-8", "replace") for a in args]))
            i += 2 + count
        return calls[since:]

    def mark(self):
        """A position in the log for calls(since=...)."""
        return len(self.calls())
