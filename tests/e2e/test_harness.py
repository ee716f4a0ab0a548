"""The harness itself: what the other suites take for granted."""

import shutil
import ssl
import unittest
import urllib.request

from harness import PANEL_HOST, Shell, panel


class Harness(unittest.TestCase):
    def test_keyring_keeps_a_secret_across_sessions_of_one_home(self):
        if not shutil.which("secret-tool"):
            self.skipTest("secret-tool (libsecret-tools) is not installed")
        panel()
        shell = Shell(name="keyring")
        stored = shell.session_run(["secret-tool", "store", "--label=e2e", "e2e-test", "one"], input=b"s3cret")
        self.assertEqual(stored.returncode, 0, stored.stderr)
        found = shell.session_run(["secret-tool", "lookup", "e2e-test", "one"])
        self.assertEqual((found.returncode, found.stdout), (0, b"s3cret"), found.stderr)

    def test_routes_answer_on_their_host_only_with_the_test_certificate(self):
        fake = panel()
        fake.route(PANEL_HOST, "/api/ping", status=201, body='{"pong":1}',
                   headers={"Content-Type": "application/json"})
        self.addCleanup(fake.clear_routes)
        context = ssl.create_default_context(cafile="/etc/ssl/certs/ca-certificates.crt")
        with urllib.request.urlopen(f"https://{PANEL_HOST}/api/ping", context=context, timeout=10) as reply:
            self.assertEqual((reply.status, reply.read()), (201, b'{"pong":1}'))
        with urllib.request.urlopen("https://other.example/api/ping", context=context, timeout=10) as reply:
            self.assertEqual(reply.headers.get_content_type(), "text/html")
        self.assertEqual(len(fake.requests(PANEL_HOST, "/api/ping")), 1)
