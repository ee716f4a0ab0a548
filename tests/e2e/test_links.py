"""The main window keeps the panel when the page follows an address the web view cannot show (a mailto:
link, another program's scheme): the navigation is left with one line on standard error, the panel page
stays and answers calls, and ordinary navigations go on as before."""

import json

from harness import DEFAULT_PANEL_URL, PANEL_BASE, PANEL_HOST, ShellTestCase
from windowtools import wait_until

FOREIGN = "https://other.example/links"

# How the page leaves: an address assigned, or a link clicked.
ASSIGN = "setTimeout(() => { location.href = %s; }, 20); return null;"
CLICK = """setTimeout(() => {
  const a = document.createElement("a");
  a.href = %s;
  a.textContent = "link";
  document.body.appendChild(a);
  a.click();
}, 20);
return null;"""


class Links(ShellTestCase):
    """The default shell with the panel in its main window."""

    def left_lines(self, scheme):
        return [line for line in self.shell.stderr().splitlines()
                if line.startswith("window main:") and f" {scheme}: address was not loaded" in line]

    def load_id_once_it_answers(self, page):
        """The page's load id. A navigation that is left only at its redirect has already stopped the page's
        own requests once, and with them possibly the first job handed to it."""
        for _ in range(3):
            try:
                return page.value("return kv.load;", timeout=5)
            except TimeoutError:
                continue
        return page.value("return kv.load;", timeout=10)

    def test_the_panel_stays_after_addresses_it_cannot_show(self):
        self.addCleanup(self.panel.clear_routes)
        self.panel.route(PANEL_HOST, "/kv-contact", status=302, headers={"Location": "mailto:a@b.c"})
        cases = [("mailto", "mailto:a@b.c", CLICK), ("mailto", "mailto:a@b.c?subject=hi", ASSIGN),
                 ("kavlo-no-such-app", "kavlo-no-such-app://open?x=1", CLICK),
                 ("kavlo-no-such-app", "KAVLO-NO-SUCH-APP:open", ASSIGN),
                 # An https link that the server redirects to such an address.
                 ("mailto", PANEL_BASE + "/kv-contact", CLICK)]
        for scheme, href, how in cases:
            with self.subTest(href=href, how="click" if how is CLICK else "assign"):
                page = self.goto(DEFAULT_PANEL_URL)
                before = len(self.left_lines(scheme))
                page.value(how % json.dumps(href))
                try:
                    wait_until(lambda: len(self.left_lines(scheme)) > before, what=f"the line for {href}")
                except AssertionError:
                    pass  # what became of the page says more
                # The same document: its report channel still listens, its calls are answered.
                self.assertEqual(self.load_id_once_it_answers(page), page.load["load"])
                self.assertEqual(page.call("kavlo_app_ready", timeout=10), {"ok": True, "value": None})
                self.assertEqual(len(self.left_lines(scheme)), before + 1, self.shell.stderr_tail())
        # The address itself stays out of the log.
        self.assertEqual([line for line in self.shell.stderr().splitlines() if "a@b.c" in line], [])
        # https navigations are as before: away and back.
        foreign = self.goto(FOREIGN)
        self.assertEqual(foreign.value("return location.href;"), FOREIGN)
        self.assertEqual(self.goto(DEFAULT_PANEL_URL).call("kavlo_app_ready"), {"ok": True, "value": None})
