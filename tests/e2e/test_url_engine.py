"""The shell's URL parser against the web engine's `new URL()`, on inputs where parsers tend to differ."""
import json
import os
import subprocess
import unittest

from harness import BIN, ShellTestCase

INPUTS = [
    "https://panel.kavlo.ir/app/training?standalone=1&sv=1.0.0.10",
    "https://PANEL.Kavlo.IR/App/X",
    "HTTPS://panel.kavlo.ir",
    "https://panel.kavlo.ir:443/",
    "https://panel.kavlo.ir:8443/x",
    "https://panel.kavlo.ir:65536/",
    "  https://panel.kavlo.ir/x  ",
    "\t\nhttps://panel.kavlo.ir/a\tb\n",
    "https:panel.kavlo.ir/x",
    "https:/panel.kavlo.ir/x",
    "https:\\\\panel.kavlo.ir\\x\\y",
    "https://user:pa ss@panel.kavlo.ir/",
    "https://panel.kavlo.ir/a/./b/../c/%2e%2E/d",
    "https://panel.kavlo.ir/a b?c d#e f",
    "https://panel.kavlo.ir/?q=100%",
    "https://panel.kavlo.ir/é?é#é",
    "https://xn--mgbh0fb.example/",
    "https://مثال.example/",
    "https://0x7f.1/",
    "https://127.1/",
    "https://[::1]:8080/",
    "https://[0:0:0:0:0:0:0:1]/",
    "https://exa mple.com/",
    "https://exa%41mple.com/",
    "https://a..b/",
    "https://panel.kavlo.ir./",
    "http://panel.kavlo.ir/",
    "/app/training",
    "panel.kavlo.ir/app",
    "https://",
    "https://panel.kavlo.ir#frag",
    "ftp://panel.kavlo.ir:21/",
    # Hosts by UTS 46: checked whole, NUL included; labels the engine refuses or keeps.
    "https://pan\u00adel.kavlo.ir%00.evil.com/",
    "https://pan\u00adel.kavlo.ir\u0000.evil.com/",
    "https://pan\u00adel.kavlo.ir/",
    "https://xn--bcher-kvps/",
    "https://\u0301a.com/",
    "https://" + "a" * 70 + "\u00e9.com/",
    "ws:2-\u03f2",
    "https:\u00e9..",
    "https://a\u200cb.com/",
    "https://a\u200db.com/",
    "https://a-.b--c.-d/",
    "https://%C2%AD/",
    "https://%@panel.kavlo.ir/",
    "https://[::1:8080]/",
]

ENGINE_JS = """
const out = [];
for (const text of %s) {
  try { const u = new URL(text); out.push({ok: true, href: u.href, protocol: u.protocol, host: u.host}); }
  catch (e) { out.push({ok: false}); }
}
return out;
"""


CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus", "url")


def corpus_inputs():
    """The stored fuzz inputs of the URL parser that a page can write as a string (UTF-8 text)."""
    texts = []
    for name in sorted(os.listdir(CORPUS)):
        with open(os.path.join(CORPUS, name), "rb") as f:
            data = f.read()
        try:
            texts.append(data.decode("utf-8"))
        except UnicodeDecodeError:
            continue
    return texts


class UrlAgainstEngine(ShellTestCase):
    def compare(self, inputs):
        engine = self.main.value(ENGINE_JS % json.dumps(inputs))
        probe = os.path.join(os.path.dirname(os.path.realpath(BIN)), "tests", "url_probe")
        if not os.path.exists(probe):
            self.skipTest("url_probe not built next to the shell")
        ours = json.loads(subprocess.run([probe], input=json.dumps(inputs).encode(), capture_output=True,
                                         check=True).stdout)
        self.assertEqual((len(ours), len(engine)), (len(inputs), len(inputs)))
        for text, mine, theirs in zip(inputs, ours, engine, strict=True):
            with self.subTest(text=text):
                self.assertEqual(mine["ok"], theirs["ok"])
                if theirs["ok"]:
                    self.assertEqual(mine, theirs)

    def test_parser_agrees_with_the_engine(self):
        self.compare(INPUTS)

    def test_parser_agrees_with_the_engine_on_the_fuzz_corpus(self):
        self.compare(corpus_inputs())


if __name__ == "__main__":
    unittest.main()
