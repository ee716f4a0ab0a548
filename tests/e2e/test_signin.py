"""Shared sign-in: the maintenance flags, the start-up hand-off, the sign-in commands on the page and
the sign-out watcher, with the keyring of each shell's own home and the fake panel as the server."""

import json
import os
import shlex
import shutil
import subprocess
import time
import unittest

from harness import (BIN, DEFAULT_PANEL_URL, KEYRING_WRAPPER, PANEL_BASE, PANEL_HOST, Page, Shell, ShellTestCase, panel,
                     refused)

SERVICE = "ir.kavlo.desktop.signin"
ACCOUNT = "shared"
OLD_TOKEN = "e2e-old-refresh-token-0001"
NEW_TOKEN = "e2e-new-refresh-token-0002"
TICKET = "e2e-ticket-0123456789"
HANDOFF = (PANEL_BASE + "/api/sso/session?ticket=" + TICKET
           + "&next=%2Fapp%2Ftraining%3Fstandalone%3D1%26sv%3D1.0.0.10")
WATCHER_LINE = "[kavlo-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall"
JSON = {"Content-Type": "application/json"}
# The keyring as a desktop may leave it: the login collection locked, and no unlock prompt that could be
# shown (the bus starts the prompter without a display).
LOCKED_KEYRING_WRAPPER = KEYRING_WRAPPER.replace('exec "$@"', "") + (
    'gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus '
    '--method org.freedesktop.DBus.UpdateActivationEnvironment "{\'DISPLAY\': \'\'}" >/dev/null; '
    'gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets '
    '--method org.freedesktop.Secret.Service.Lock "[\'/org/freedesktop/secrets/collection/login\']" >/dev/null; '
    'exec "$@"')


def record(user="e2e-user", token=OLD_TOKEN):
    return json.dumps({"v": 1, "user_id": user, "refresh_token": token, "updated_at": 1}, separators=(",", ":"))


def seed_record(shell, secret):
    done = shell.session_run(["secret-tool", "store", "--label=shared sign-in", "service", SERVICE,
                              "username", ACCOUNT], input=secret.encode())
    if done.returncode != 0:
        raise AssertionError(f"secret-tool store failed: {done.stderr!r}")


def stored_secret(shell):
    found = shell.session_run(["secret-tool", "lookup", "service", SERVICE, "username", ACCOUNT])
    return found.stdout.decode() if found.returncode == 0 else None


def write_stamp(shell, value):
    """What another application's sign-out leaves behind: a whole new signed-out-at."""
    path = os.path.join(shell.signin_dir, "signed-out-at")
    with open(path + ".tmp", "w") as f:
        f.write(f"{value}\n")
    os.replace(path + ".tmp", path)


def stamp_now():
    return int(time.time() * 1000)


def serve_signin_routes(fake):
    fake.route(PANEL_HOST, "/api/auth/refresh", body=json.dumps({"token": "e2e-access", "refreshToken": NEW_TOKEN}),
               headers=JSON)
    fake.route(PANEL_HOST, "/api/sso/ticket", body=json.dumps({"ticket": TICKET}), headers=JSON)
    fake.route(PANEL_HOST, "/api/sso/client-session",
               body=json.dumps({"user": {"id": "minted-user"}, "token": "t", "refreshToken": NEW_TOKEN}), headers=JSON)
    fake.route(PANEL_HOST, "/api/auth/logout", body="{}", headers=JSON)


def need_secret_tool(case):
    if not shutil.which("secret-tool"):
        raise unittest.SkipTest("secret-tool (libsecret-tools) is not installed")


# The fake Secret Service needs PyGObject, which the system's python3 has (python3-gi), whatever python3
# comes first on PATH.
SYSTEM_PYTHON = "/usr/bin/python3"
FAKE_SECRETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_secrets.py")
# How long a keyring wait may hold anything up: the 5 s bound of the keyring calls with room to spare.
KEYRING_BOUND = 15.0


def need_fake_keyring(case):
    if subprocess.run([SYSTEM_PYTHON, "-c", "from gi.repository import Gio"], capture_output=True).returncode != 0:
        raise unittest.SkipTest(f"{SYSTEM_PYTHON} has no PyGObject (python3-gi) for the fake Secret Service")


class FakeKeyring:
    """tests/e2e/fake_secrets.py on the shell's own session bus, in place of the keyring daemon; set()
    changes how it behaves while it runs."""

    def __init__(self, folder):
        self.control = os.path.join(folder, "secrets.json")
        self.log = os.path.join(folder, "secrets.log")
        self.set("normal")

    def set(self, mode, secret=None, delay=0.0):
        with open(self.control + ".tmp", "w") as f:
            json.dump({"mode": mode, "secret": secret, "delay": delay,
                       "attributes": {"service": SERVICE, "username": ACCOUNT}}, f)
        os.replace(self.control + ".tmp", self.control)

    def wrapper(self):
        start = " ".join(shlex.quote(a) for a in (SYSTEM_PYTHON, FAKE_SECRETS, self.control, self.log))
        return start + ' & gdbus wait --session --timeout 10 org.freedesktop.secrets; exec "$@"'

    def calls(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except OSError:
            return []


def call_beside_state(page):
    """Starts kavlo_signin_state and, while it waits on the keyring, another command of the window:
    answers that command's settled answer and how long it took; the state's answer is kept in the page."""
    return page.value("""
        const t0 = performance.now();
        const state = kv.call('kavlo_signin_state');
        window.__kvState = state.then(s => ({ answer: s, ms: performance.now() - t0 }));
        const other = await kv.call('tts_available');
        return { other, ms: performance.now() - t0 };
    """)


def state_answer(page):
    return page.value("return await window.__kvState;", timeout=60)


class MaintenanceFlags(unittest.TestCase):
    """--kavlo-signin-state and --kavlo-signout: no window, a line on stdout or stderr, the status."""

    @classmethod
    def setUpClass(cls):
        need_secret_tool(cls)
        cls.panel = panel()
        serve_signin_routes(cls.panel)

    @classmethod
    def tearDownClass(cls):
        cls.panel.clear_routes()

    def flag(self, shell, *args):
        return shell.session_run([BIN, *args], timeout=30)

    def test_state_and_sign_out_with_and_without_a_record(self):
        shell = Shell(name="flags")
        state = self.flag(shell, "--kavlo-signin-state")
        self.assertEqual((state.returncode, state.stdout), (0, b"shared sign-in: signed out\n"))

        seed_record(shell, record())
        state = self.flag(shell, "--kavlo-signin-state")
        self.assertEqual((state.returncode, state.stdout), (0, b"shared sign-in: signed in\n"))

        since = len(self.panel.requests(PANEL_HOST, "/api/auth/logout"))
        out = self.flag(shell, "https://panel.kavlo.ir/app/x", "--kavlo-signout")
        self.assertEqual((out.returncode, out.stdout), (0, b"shared sign-in: signed out (record removed)\n"))
        logouts = self.panel.requests(PANEL_HOST, "/api/auth/logout")[since:]
        self.assertEqual([json.loads(r.body) for r in logouts], [{"everywhere": True, "refreshToken": OLD_TOKEN}])
        self.assertIsNone(stored_secret(shell))
        with open(os.path.join(shell.signin_dir, "signed-out-at")) as f:
            self.assertGreater(int(f.read()), 0)

        out = self.flag(shell, "--kavlo-signout")
        self.assertEqual((out.returncode, out.stdout), (0, b"shared sign-in: signed out (no record)\n"))
        state = self.flag(shell, "--kavlo-signin-state")
        self.assertEqual(state.stdout, b"shared sign-in: signed out\n")

    def test_state_wins_over_sign_out_in_either_order(self):
        shell = Shell(name="flags-both")
        seed_record(shell, record())
        for args in (("--kavlo-signout", "--kavlo-signin-state"), ("--kavlo-signin-state", "--kavlo-signout")):
            with self.subTest(args=args):
                state = self.flag(shell, *args)
                self.assertEqual((state.returncode, state.stdout), (0, b"shared sign-in: signed in\n"))
        self.assertEqual(stored_secret(shell), record())

    def test_flags_act_with_shared_sign_in_switched_off(self):
        shell = Shell(name="flags-off", env={"KAVLO_SHARED_SIGNIN": " 0 "})
        seed_record(shell, record())
        state = self.flag(shell, "--kavlo-signin-state")
        self.assertEqual((state.returncode, state.stdout), (0, b"shared sign-in: signed in\n"))
        out = self.flag(shell, "--kavlo-signout")
        self.assertEqual((out.returncode, out.stdout), (0, b"shared sign-in: signed out (record removed)\n"))

    def test_sign_out_fails_busy_while_another_application_holds_the_lock(self):
        shell = Shell(name="flags-busy")
        seed_record(shell, record())
        with open(os.path.join(shell.signin_dir, "device.lock"), "w") as f:
            f.write("1\n")
        out = self.flag(shell, "--kavlo-signout")
        self.assertEqual(out.returncode, 2)
        self.assertEqual(out.stdout, b"")
        self.assertIn(b"shared sign-in: sign-out failed (busy)\n", out.stderr)
        self.assertEqual(stored_secret(shell), record())

    def test_sign_out_fails_busy_on_a_stale_lock_that_cannot_be_removed(self):
        shell = Shell(name="flags-stuck")
        seed_record(shell, record())
        stuck = os.path.join(shell.signin_dir, "device.lock")
        os.makedirs(os.path.join(stuck, "inside"))
        old = time.time() - 60
        os.utime(stuck, (old, old))
        start = time.monotonic()
        out = self.flag(shell, "--kavlo-signout")
        elapsed = time.monotonic() - start
        self.assertEqual(out.returncode, 2)
        self.assertIn(b"shared sign-in: sign-out failed (busy)\n", out.stderr)
        # The lock's 3 seconds, plus the keyring daemon's start and the program's own.
        self.assertGreaterEqual(elapsed, 3.0)
        self.assertLess(elapsed, 6.0)
        self.assertEqual(stored_secret(shell), record())

    def test_sign_out_with_a_locked_keyring_fails_and_keeps_the_record(self):
        shell = Shell(name="flags-locked")
        seed_record(shell, record())
        since = len(self.panel.requests(PANEL_HOST, "/api/auth/logout"))
        shell.keyring_wrapper = LOCKED_KEYRING_WRAPPER
        out = self.flag(shell, "--kavlo-signout")
        state = self.flag(shell, "--kavlo-signin-state")
        shell.keyring_wrapper = KEYRING_WRAPPER
        self.assertEqual((out.returncode, out.stdout), (2, b""))
        self.assertIn(b"shared sign-in: sign-out failed (no-vault)\n", out.stderr)
        self.assertEqual((state.returncode, state.stdout), (0, b"shared sign-in: signed out\n"))
        self.assertEqual(self.panel.requests(PANEL_HOST, "/api/auth/logout")[since:], [])
        self.assertFalse(os.path.exists(os.path.join(shell.signin_dir, "signed-out-at")))
        self.assertEqual(stored_secret(shell), record())


    def flag_into(self, shell, flag, stdout):
        return subprocess.run(["dbus-run-session", "--", "sh", "-c", shell.keyring_wrapper, "sh", BIN, flag],
                              env=shell.env, cwd=shell.home, stdin=subprocess.DEVNULL, stdout=stdout,
                              stderr=subprocess.PIPE, timeout=30)

    def test_a_line_that_cannot_be_written_ends_with_a_failure_status(self):
        shell = Shell(name="flags-unwritten")
        seed_record(shell, record())
        for flag in ("--kavlo-signin-state", "--kavlo-signout"):
            with self.subTest(flag=flag, into="/dev/full"):
                with open("/dev/full", "wb") as full:
                    done = self.flag_into(shell, flag, full)
                self.assertNotEqual(done.returncode, 0, done.stderr)
            with self.subTest(flag=flag, into="a closed pipe"):
                reader, writer = os.pipe()
                os.close(reader)
                try:
                    done = self.flag_into(shell, flag, writer)
                finally:
                    os.close(writer)
                self.assertNotEqual(done.returncode, 0, done.stderr)
        # The sign-out itself happened: only its line was lost.
        self.assertIsNone(stored_secret(shell))


class FlagsWithAnUnansweringKeyring(unittest.TestCase):
    """A Secret Service that takes its bus name and never answers: both flags end within the bound."""

    def test_both_flags_end_within_the_bound(self):
        need_fake_keyring(self)
        shell = Shell(name="flags-silent")
        keyring = FakeKeyring(shell.dir)
        keyring.set("silent")
        shell.keyring_wrapper = keyring.wrapper()
        cases = (("--kavlo-signin-state", 0, b"shared sign-in: signed out\n", b""),
                 ("--kavlo-signout", 2, b"", b"shared sign-in: sign-out failed (no-vault)\n"))
        for flag, status, out, err in cases:
            with self.subTest(flag=flag):
                start = time.monotonic()
                done = shell.session_run([BIN, flag], timeout=120)
                elapsed = time.monotonic() - start
                self.assertEqual((done.returncode, done.stdout), (status, out))
                self.assertIn(err, done.stderr)
                self.assertLess(elapsed, KEYRING_BOUND)
        # The calls reached the fake, which kept them unanswered.
        self.assertIn("org.freedesktop.DBus.Properties.GetAll", keyring.calls())
        self.assertFalse(os.path.exists(os.path.join(shell.signin_dir, "device.lock")))


class _FakeKeyringShell(ShellTestCase):
    """One shell per class on a fake Secret Service that starts in `keyring_mode`."""

    keyring_mode = "normal"

    @classmethod
    def setUpClass(cls):
        need_fake_keyring(cls)
        started = time.monotonic()
        super().setUpClass()
        cls.start_seconds = time.monotonic() - started

    @classmethod
    def prepare_shell(cls, shell):
        cls.keyring = FakeKeyring(shell.dir)
        cls.keyring.set(cls.keyring_mode)
        shell.keyring_wrapper = cls.keyring.wrapper()

    def signin_lines(self):
        return [line for line in self.shell.stderr().splitlines() if line.startswith("[kavlo-signin] ")]


class UnansweringKeyring(_FakeKeyringShell):
    """The Secret Service takes its bus name and never answers a call."""

    keyring_mode = "silent"

    def test_1_start_reaches_the_panel_within_the_bound(self):
        self.assertEqual(self.first["href"], DEFAULT_PANEL_URL)
        self.assertIn("[kavlo-signin] start: own sign-in (no-vault)", self.signin_lines())
        self.assertLess(self.start_seconds, KEYRING_BOUND)
        self.assertFalse(os.path.exists(os.path.join(self.shell.signin_dir, "device.lock")))

    def test_2_the_window_answers_while_the_state_waits(self):
        page = self.goto(DEFAULT_PANEL_URL)
        beside = call_beside_state(page)
        self.assertTrue(beside["other"]["ok"], beside)
        self.assertLess(beside["ms"], 1000)
        state = state_answer(page)
        self.assertEqual(state["answer"], {"ok": True, "value": {"signed_in": False}})
        self.assertLess(state["ms"], KEYRING_BOUND * 1000)


class UnlockPromptLeftOpen(_FakeKeyringShell):
    """An unlock prompt that is shown and never completes: the state waits on it, the window does not."""

    def test_1_start_with_an_empty_keyring(self):
        self.assertEqual(self.first["href"], DEFAULT_PANEL_URL)
        self.assertIn("[kavlo-signin] start: own sign-in (no-record)", self.signin_lines())

    def test_2_the_window_answers_while_the_prompt_is_open(self):
        page = self.goto(DEFAULT_PANEL_URL)
        self.keyring.set("prompt")
        beside = call_beside_state(page)
        deadline = time.monotonic() + 10
        while "org.freedesktop.Secret.Prompt.Prompt" not in self.keyring.calls() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("org.freedesktop.Secret.Prompt.Prompt", self.keyring.calls())
        self.assertTrue(beside["other"]["ok"], beside)
        self.assertLess(beside["ms"], 1000)
        # Still waiting for the user, and the window still answers.
        self.assertEqual(page.call("kavlo_signin_mint", {"access": " "}), refused("bad-token"))


class SlowKeyring(_FakeKeyringShell):
    """A Secret Service that answers every call, slowly: the record is read all the same."""

    def test_the_state_reads_the_record_while_the_window_answers(self):
        page = self.goto(DEFAULT_PANEL_URL)
        self.keyring.set("slow", secret=record(), delay=0.3)
        beside = call_beside_state(page)
        self.assertTrue(beside["other"]["ok"], beside)
        self.assertLess(beside["ms"], 1000)
        state = state_answer(page)
        self.assertEqual(state["answer"], {"ok": True, "value": {"signed_in": True}})


class _SeededShell(ShellTestCase):
    """One shell per class, started with a record in its keyring and the sign-in routes served."""

    @classmethod
    def setUpClass(cls):
        need_secret_tool(cls)
        serve_signin_routes(panel())
        super().setUpClass()

    @classmethod
    def prepare_shell(cls, shell):
        seed_record(shell, record())
        cls.requests_before = len(cls.panel.requests(PANEL_HOST))

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.panel.clear_routes()

    def server_calls(self, path):
        return [r for r in self.panel.requests(PANEL_HOST)[self.requests_before:] if r.path == path]

    def signin_lines(self):
        return [line for line in self.shell.stderr().splitlines() if line.startswith("[kavlo-signin] ")]

    def wait_line(self, line, count=1, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.signin_lines().count(line) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"no {line!r} (x{count}) within {timeout} s\n" + self.shell.stderr_tail())
            time.sleep(0.05)

    def goto_panel(self):
        return self.goto(DEFAULT_PANEL_URL)

    def call_and_wait_reload(self, page, name):
        """Calls a command that reloads the calling page: its answer may never reach the old page."""
        since = self.panel.mark()
        self.panel.push(page.ch, f"kv.call({json.dumps(name)}); return null;")
        type(self).main = Page(self.panel, PANEL_HOST, self.panel.wait_load(PANEL_HOST, 10, since))
        return self.main

    def set_site_data(self, page):
        page.value("document.cookie = 'kvsession=1; max-age=3600; path=/; Secure'; "
                   "localStorage.setItem('kvkeep', '1'); return null;")
        self.assertEqual(self.site_data(page), {"cookie": True, "storage": True})

    def site_data(self, page):
        return page.value("return { cookie: document.cookie.includes('kvsession=1'), "
                          "storage: localStorage.getItem('kvkeep') === '1' };")


class SignedInStart(_SeededShell):
    """A valid record at start: hand-off, then the page's commands and the watcher."""

    def test_1_start_hands_off_with_a_ticket(self):
        self.assertEqual(self.first["href"], HANDOFF)
        self.assertIn("[kavlo-signin] start: shared session \u2192 ticket hand-off", self.signin_lines())
        refresh = self.server_calls("/api/auth/refresh")
        self.assertEqual([json.loads(r.body) for r in refresh], [{"refreshToken": OLD_TOKEN}])
        tickets = self.server_calls("/api/sso/ticket")
        self.assertEqual([r.headers.get("Authorization") for r in tickets], ["Bearer e2e-access"])
        # Both calls of the start-up sign-in went over one connection.
        self.assertEqual(refresh[0].connection, tickets[0].connection)
        log = self.shell.stderr()
        for secret in (OLD_TOKEN, NEW_TOKEN, TICKET, "e2e-access"):
            self.assertNotIn(secret, log)

    def test_2_only_forget_runs_outside_the_own_page(self):
        page = self.goto_panel()
        self.assertEqual(page.call("kavlo_signin_state"), {"ok": True, "value": {"signed_in": True}})
        # The second host is admitted by the permission table but is not the application's own page.
        other = self.goto("https://app.kavlo.ir/app/training")
        for name, args in (("kavlo_signin_state", {}), ("kavlo_signin_mint", {"access": "x"}),
                           ("kavlo_signin_share", {"ticket": TICKET}), ("kavlo_signin_forget_here", {})):
            with self.subTest(name=name):
                self.assertEqual(other.call(name, args), refused("no"))
        self.assertEqual(self.server_calls("/api/sso/client-session"), [])
        self.assertNotIn("[kavlo-signin] forget: record removed", self.signin_lines())

    def test_3_mint_checks_its_argument_and_stores_the_session(self):
        page = self.goto_panel()
        missing = page.call("kavlo_signin_mint")
        self.assertFalse(missing["ok"])
        self.assertIn("access", missing["error"])
        self.assertEqual(page.call("kavlo_signin_mint", {"access": "   "}), refused("bad-token"))
        self.assertEqual(page.call("kavlo_signin_mint", {"access": "page-access"}), {"ok": True, "value": True})
        self.assertEqual(page.call("kavlo_signin_share", {"ticket": ""})["error"], "bad-ticket")
        self.assertEqual(page.call("kavlo_signin_share", {"ticket": TICKET}), {"ok": True, "value": True})
        self.assertIn("[kavlo-signin] mint: shared record written", self.signin_lines())
        self.assertIn("[kavlo-signin] adopt: shared record written", self.signin_lines())

    def test_4_sign_out_elsewhere_clears_and_reloads_the_main_window(self):
        page = self.goto_panel()
        self.set_site_data(page)
        since = self.panel.mark()
        write_stamp(self.shell, stamp_now() + 60_000)
        reloaded = Page(self.panel, PANEL_HOST, self.panel.wait_load(PANEL_HOST, 10, since))
        type(self).main = reloaded
        self.assertEqual(reloaded.load["href"], DEFAULT_PANEL_URL)
        self.wait_line(WATCHER_LINE)
        self.assertEqual(self.site_data(reloaded), {"cookie": False, "storage": False})

        # A second, larger stamp is acted on again.
        since = self.panel.mark()
        write_stamp(self.shell, stamp_now() + 120_000)
        type(self).main = Page(self.panel, PANEL_HOST, self.panel.wait_load(PANEL_HOST, 10, since))
        self.wait_line(WATCHER_LINE, count=2)

    def test_5_forget_here_signs_out_and_reloads_once(self):
        page = self.goto_panel()
        self.set_site_data(page)
        watcher_lines = self.signin_lines().count(WATCHER_LINE)
        logouts = len(self.server_calls("/api/auth/logout"))
        reloaded = self.call_and_wait_reload(page, "kavlo_signin_forget_here")
        self.assertEqual(reloaded.load["href"], DEFAULT_PANEL_URL)
        self.assertEqual(self.site_data(reloaded), {"cookie": False, "storage": False})
        lines = self.signin_lines()
        self.assertIn("[kavlo-signin] forget: record removed", lines)
        self.assertIn("[kavlo-signin] forget: this app clears its cookies now", lines)
        self.assertEqual(len(self.server_calls("/api/auth/logout")), logouts + 1)
        self.assertEqual(reloaded.call("kavlo_signin_state"), {"ok": True, "value": {"signed_in": False}})
        # Its own stamp is not taken for a sign-out elsewhere: two watcher periods pass without a line.
        time.sleep(3.5)
        self.assertEqual(self.signin_lines().count(WATCHER_LINE), watcher_lines)

    def test_6_forget_from_another_page_runs_and_the_watcher_follows(self):
        other = self.goto("https://app.kavlo.ir/app/training")
        since = self.panel.mark()
        self.assertEqual(other.call("kavlo_signin_forget"), {"ok": True, "value": False})
        self.assertIn("[kavlo-signin] forget: no record", self.signin_lines())
        # Its stamp is newer than the last seen, so the watcher signs the main window out as well.
        type(self).main = Page(self.panel, PANEL_HOST, self.panel.wait_load(PANEL_HOST, 10, since))
        self.assertEqual(self.main.load["href"], DEFAULT_PANEL_URL)
        self.wait_line(WATCHER_LINE, count=3)


class SwitchedOff(_SeededShell):
    """KAVLO_SHARED_SIGNIN=" 0 ": no start-up sign-in, no watcher, the commands answer false."""

    shell_env = {"KAVLO_SHARED_SIGNIN": " 0 "}

    def test_1_start_opens_the_panel_page_without_a_server_call(self):
        self.assertEqual(self.first["href"], DEFAULT_PANEL_URL)
        self.assertIn("[kavlo-signin] start: off", self.signin_lines())
        self.assertEqual(self.server_calls("/api/auth/refresh"), [])

    def test_2_commands_answer_false(self):
        page = self.goto_panel()
        self.assertEqual(page.call("kavlo_signin_state"), {"ok": True, "value": {"signed_in": False}})
        self.assertEqual(page.call("kavlo_signin_mint", {"access": "page-access"}), {"ok": True, "value": False})
        self.assertEqual(page.call("kavlo_signin_share", {"ticket": TICKET}), {"ok": True, "value": False})
        self.assertEqual(page.call("kavlo_signin_forget"), {"ok": True, "value": False})
        self.assertEqual(self.server_calls("/api/sso/ticket"), [])

    def test_3_no_watcher(self):
        page = self.goto_panel()
        since = self.panel.mark()
        write_stamp(self.shell, stamp_now() + 60_000)
        time.sleep(3.5)
        self.assertFalse([r for r in self.panel.reports(since) if r.get("kind") == "load"])
        self.assertNotIn(WATCHER_LINE, self.signin_lines())
        self.assertEqual(page.call("kavlo_signin_state"), {"ok": True, "value": {"signed_in": False}})

    def test_4_forget_here_still_clears_and_reloads(self):
        page = self.goto_panel()
        self.set_site_data(page)
        reloaded = self.call_and_wait_reload(page, "kavlo_signin_forget_here")
        self.assertEqual(reloaded.load["href"], DEFAULT_PANEL_URL)
        self.assertEqual(self.site_data(reloaded), {"cookie": False, "storage": False})
        lines = self.signin_lines()
        self.assertIn("[kavlo-signin] forget: this app clears its cookies now", lines)
        self.assertFalse([line for line in lines if line.startswith("[kavlo-signin] forget: no")])
        self.assertFalse([line for line in lines if line.startswith("[kavlo-signin] forget: record")])


class LockedKeyring(_SeededShell):
    """A record in a keyring whose collection is locked for good: the credential store fails, nothing
    counts as signed out, and the record stays."""

    @classmethod
    def prepare_shell(cls, shell):
        super().prepare_shell(shell)
        shell.keyring_wrapper = LOCKED_KEYRING_WRAPPER

    def test_1_start_reports_no_vault_without_a_server_call(self):
        self.assertEqual(self.first["href"], DEFAULT_PANEL_URL)
        self.assertIn("[kavlo-signin] start: own sign-in (no-vault)", self.signin_lines())
        self.assertEqual(self.server_calls("/api/auth/refresh"), [])

    def test_2_forget_commands_answer_no_vault(self):
        page = self.goto_panel()
        self.assertEqual(page.call("kavlo_signin_forget"), refused("no-vault"))
        self.assertEqual(page.call("kavlo_signin_forget_here"), refused("no-vault"))
        self.assertEqual(self.signin_lines().count("[kavlo-signin] forget: no-vault"), 2)
        self.assertNotIn("[kavlo-signin] forget: this app clears its cookies now", self.signin_lines())
        self.assertEqual(page.call("kavlo_signin_state"), {"ok": True, "value": {"signed_in": False}})
        self.assertEqual(self.server_calls("/api/auth/logout"), [])
        self.assertFalse(os.path.exists(os.path.join(self.shell.signin_dir, "signed-out-at")))

    def test_3_the_record_stays(self):
        self.shell.stop()
        self.shell.keyring_wrapper = KEYRING_WRAPPER
        self.assertEqual(stored_secret(self.shell), record())


OVERRIDE_URL = PANEL_BASE + "/app/training?kvch=override"


def shell_threads(pid, name="kavlo-training"):
    """How many threads of the process carry name, which threads started without a name of their own
    inherit from the main thread."""
    count = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                count += f.read().strip() == name
        except OSError:
            pass
    return count


def x_focus(window):
    subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], capture_output=True, timeout=10, check=True)


class Watching(_SeededShell):
    """No record, a panel URL override on the command line: the sign-out watcher's two triggers and its end."""

    shell_args = (OVERRIDE_URL,)
    first_channel = "override"

    @classmethod
    def prepare_shell(cls, shell):
        cls.requests_before = len(cls.panel.requests(PANEL_HOST))

    def wait_watcher_line(self, count, timeout=10.0):
        self.wait_line(WATCHER_LINE, count=count, timeout=timeout)
        return time.monotonic()

    def test_1_watcher_loads_the_override_and_forget_here_the_default(self):
        since = self.panel.mark()
        write_stamp(self.shell, stamp_now() + 60_000)
        reloaded = self.panel.wait_load("override", 10, since)
        type(self).main = Page(self.panel, "override", reloaded)
        self.assertEqual(reloaded["href"], OVERRIDE_URL)
        self.wait_watcher_line(1)

        here = self.call_and_wait_reload(self.main, "kavlo_signin_forget_here")
        self.assertEqual(here.load["href"], DEFAULT_PANEL_URL)
        self.assertIn("[kavlo-signin] forget: this app clears its cookies now", self.signin_lines())

    def test_2_focus_gain_checks_at_once(self):
        answer, other = self.open_window(DEFAULT_PANEL_URL + "&kvch=focus-other", label="kavlo-battle-focus")
        self.assertEqual(answer, {"ok": True, "value": None})
        main_window = self.shell.main_window()
        others = [w for w in self.shell.windows(count=2) if w != main_window]
        self.assertTrue(others)
        x_focus(others[0])
        seen = self.signin_lines().count(WATCHER_LINE)
        # A timer check acts on this stamp: its line fixes the phase of the 1.5-second period.
        write_stamp(self.shell, stamp_now() + 180_000)
        tick = self.wait_watcher_line(seen + 1)
        time.sleep(0.2)
        since = self.panel.mark()
        write_stamp(self.shell, stamp_now() + 240_000)
        x_focus(main_window)
        acted = self.wait_watcher_line(seen + 2)
        # Well before the next timer check, which comes 1.5 s after the last one.
        self.assertLess(acted - tick, 1.2)
        type(self).main = Page(self.panel, "override", self.panel.wait_load("override", 10, since))
        self.panel.push(other.ch, "setTimeout(() => kv.call('kavlo_window_ctl', {op: 'close'}), 20); return null;")

    def test_3_watcher_ends_once_the_main_window_closes_while_another_stays(self):
        answer, other = self.open_window(DEFAULT_PANEL_URL + "&kvch=stays", label="kavlo-battle-stays")
        self.assertEqual(answer, {"ok": True, "value": None})
        before = shell_threads(self.shell.pid)
        self.panel.push(self.main.ch, "setTimeout(() => kv.call('kavlo_window_ctl', {op: 'close'}), 20); return null;")
        deadline = time.monotonic() + 6
        while shell_threads(self.shell.pid) >= before and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(shell_threads(self.shell.pid), before - 1)
        # No check runs any more: a new stamp goes unnoticed.
        seen = self.signin_lines().count(WATCHER_LINE)
        write_stamp(self.shell, stamp_now() + 300_000)
        time.sleep(3.5)
        self.assertEqual(self.signin_lines().count(WATCHER_LINE), seen)
        self.assertTrue(self.shell.running())
        self.assertEqual(other.value("return location.host;"), PANEL_HOST)
