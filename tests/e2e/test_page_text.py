"""Text as the page hands it over reaches the shell whole, or the call is refused: a command name that holds
a NUL or a lone surrogate names no command, and an argument that holds a lone surrogate is refused by name,
whether it travels as a small member or as a large one (64 KiB and more) after the JSON."""

from harness import DEFAULT_PANEL_URL, ShellTestCase

REPLACED = "\ufffd"
NOT_TEXT = "invalid argument `{}` of command {}: not valid Unicode text (a lone surrogate)"

# Each call of the page, settled into [ok, value or error text]. Base64 "QUJD" is three bytes.
CALLS = r"""
const out = {};
const call = async (name, cmd, args) => {
  out[name] = await window.__SHELL__.invoke(cmd, args).then((v) => [true, v], (e) => [false, String(e)]);
};
await call("name with a lone surrogate", "plugin:app|app_name\uD800", {});
await call("name with a NUL", "kavlo_app_ready\u0000", {});
await call("name", "plugin:app|app_name", {});
await call("begin", "kavlo_update_begin", { filename: "kv-text.AppImage" });
await call("large chunk with a lone surrogate", "kavlo_update_chunk", { data: "QUJD".repeat(17500) + "\uD800QUJD" });
await call("small chunk with a lone surrogate", "kavlo_update_chunk", { data: "QUJD\uDC00QUJD" });
await call("large chunk", "kavlo_update_chunk", { data: "QUJD".repeat(17500) });
await call("a later argument", "kavlo_update_begin", { filename: "kv-text.AppImage", total: "\uD800" });
await call("an event payload", "plugin:event|emit", { event: "kv-text", payload: ["\uDBFF"] });
return out;
"""


class PageText(ShellTestCase):
    """The default shell with the panel in its main window."""

    def test_text_arrives_whole_or_is_refused_by_name(self):
        page = self.goto(DEFAULT_PANEL_URL)
        answers = page.value(CALLS, timeout=60)
        name = answers.pop("name")
        self.assertTrue(name[0], name)
        expected = {
            "name with a lone surrogate": [False, f"command plugin:app|app_name{REPLACED * 3} not found"],
            "name with a NUL": [False, f"command kavlo_app_ready{REPLACED} not found"],
            "large chunk with a lone surrogate": [False, NOT_TEXT.format("data", "kavlo_update_chunk")],
            "small chunk with a lone surrogate": [False, NOT_TEXT.format("data", "kavlo_update_chunk")],
            # The refused chunks wrote nothing: the whole of this one is all there is.
            "large chunk": [True, 52500],
            "a later argument": [False, NOT_TEXT.format("total", "kavlo_update_begin")],
            "an event payload": [False, NOT_TEXT.format("payload", "plugin:event|emit")],
        }
        for what, answer in expected.items():
            with self.subTest(what):
                self.assertEqual(answers[what], answer)
        self.assertTrue(answers["begin"][0], answers["begin"])
        self.assertTrue(self.shell.running(), self.shell.stderr_tail())
