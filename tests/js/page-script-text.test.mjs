import test from "node:test";
import assert from "node:assert/strict";
import vm from "node:vm";
import { pageScript, fakeClock, messageTarget } from "./page-sandbox.mjs";

// The shell runs the three scripts as one text, in this order, after its two global lines.
const joined = 'window.__KV_PANEL_URL="https://panel.kavlo.ir/app/training?standalone=1&sv=1.0.0.10";\n'
    + 'window.__KV_BOOT_LANG="fa";\n'
    + pageScript("desktop-bridge.js") + "\n"
    + pageScript("scope-guard.js")
    + pageScript("installer-bridge.js");

test("the joined page script runs as one and adds only its documented globals", () => {
    const url = new URL("https://panel.kavlo.ir/app/tolvex-desktop");
    const replies = [];
    const bounced = [];
    const win = {
        URL,
        btoa,
        Date: fakeClock().Date,
        location: { href: url.href, origin: url.origin, pathname: url.pathname, replace: (to) => bounced.push(to) },
        document: { referrer: "" },
        sessionStorage: { getItem: () => null, setItem() {} },
        postMessage: (message) => replies.push(JSON.stringify(message)),
        __SHELL__: { invoke: () => Promise.resolve(null) },
        __SHELL_IPC__: { invoke: () => Promise.resolve(null) },
    };
    const messages = messageTarget(win);
    win.window = win;
    win.top = win;
    const before = new Set(Object.keys(win));
    vm.createContext(win);
    vm.runInContext(joined, win, { filename: "init-script.js" });

    const added = Object.keys(win).filter((name) => !before.has(name)).sort();
    assert.deepEqual(added, [
        "__KAVLO_DESKTOP_BRIDGE_INSTALLED__",
        "__KAVLO_DESKTOP__",
        "__KV_BOOT_LANG",
        "__KV_PANEL_URL",
        "__KV_SCOPE_GUARD__",
        "__kvScopeTarget",
    ]);
    assert.equal(messages.listeners.length, 2);
    assert.deepEqual(replies, ['{"kavloTolvexReply":1,"op":"hello","ok":true}']);
    assert.deepEqual(bounced, []);
});
