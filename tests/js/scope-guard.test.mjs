import test from "node:test";
import assert from "node:assert/strict";
import { runInWindow, fakeClock } from "./page-sandbox.mjs";

const HOST = "https://panel.kavlo.ir";
const START = HOST + "/app/training?standalone=1&sv=1.0.0.10";
const BOUNCE_KEY = "kavlo.scope.bounce";

function memoryStorage(initial = {}) {
    const items = new Map(Object.entries(initial));
    return {
        items,
        getItem: (key) => (items.has(key) ? items.get(key) : null),
        setItem: (key, value) => void items.set(key, String(value)),
    };
}

// One document load of a window's top frame (or of a sub-frame when `subFrame` is set).
function loadDocument({ href, referrer = "", document = { referrer }, panelUrl = START, storage = memoryStorage(), clock = fakeClock(), subFrame = false, replace }) {
    const replaced = [];
    const win = {
        URL,
        Date: clock.Date,
        __KV_PANEL_URL: panelUrl,
        location: { href, replace: replace ?? ((url) => replaced.push(url)) },
        document,
    };
    if (typeof storage === "function")
        Object.defineProperty(win, "sessionStorage", { get: storage });
    else
        win.sessionStorage = storage;
    win.top = subFrame ? {} : win;
    runInWindow("scope-guard.js", win);
    return { win, replaced };
}

// The decision function, taken from a document where the guard has nothing to do.
const scopeTarget = loadDocument({ href: START }).win.__kvScopeTarget;

test("scopeTarget sends launcher pages back to the start and leaves the rest alone", () => {
    const cases = [
        { current: HOST + "/", target: START },
        { current: HOST, target: START },
        { current: HOST + "/index.html", target: START },
        { current: HOST + "/index.htm", target: START },
        { current: HOST + "/home", target: START },
        { current: HOST + "/#top", target: START },
        { current: HOST + "/?other=1", target: START },
        { current: HOST + "/?nextx=1", target: START },
        { current: HOST + "/Home", target: "" },
        { current: HOST + "/home/", target: "" },
        { current: HOST + "/index.php", target: "" },
        { current: HOST + "/app/training", target: "" },
        { current: HOST + "/app/training/", target: "" },
        { current: HOST + "/app/training/lesson/3?x=1", target: "" },
        { current: HOST + "/app/trainingx", target: "" },
        { current: HOST + "/app/trainingx", referrer: HOST + "/", target: START },
        { current: HOST + "/app/quiz", target: "" },
        { current: HOST + "/app/quiz", referrer: HOST + "/", target: START },
        { current: HOST + "/app/quiz", referrer: HOST + "/home?x=1", target: START },
        { current: HOST + "/app/quiz", referrer: HOST + "/app/training/list", target: "" },
        { current: HOST + "/app/quiz", referrer: "https://app.kavlo.ir/", target: "" },
        { current: HOST + "/app/quiz", referrer: "not a url", target: "" },
        { current: HOST + "/?next=/app/quiz", target: "" },
        { current: HOST + "/?ticket=abc", target: "" },
        { current: HOST + "/?a=1&kavlo_sso", target: "" },
        { current: HOST + "/", referrer: HOST + "/?next=1", target: START },
        { current: "https://app.kavlo.ir/", target: "" },
        { current: HOST + ":8443/", target: "" },
        { current: "http://panel.kavlo.ir/", target: "" },
        { current: "not a url", target: "" },
        // A blob: document has the origin of the page that made it.
        { current: "blob:" + HOST + "/6f1c2e4a-93b0-4d2e-9a51-0c8d7e3b1f20", referrer: HOST + "/", target: START },
        { current: "blob:" + HOST + "/6f1c2e4a-93b0-4d2e-9a51-0c8d7e3b1f20", referrer: HOST + "/app/training", target: "" },
        { current: "blob:https://app.kavlo.ir/6f1c2e4a", referrer: HOST + "/", target: "" },
        { current: "blob:" + HOST + ":8443/6f1c2e4a", referrer: HOST + "/", target: "" },
        { current: HOST + "/app/quiz", referrer: "blob:" + HOST + "/6f1c2e4a", target: "" },
        { current: "data:text/html,hi", referrer: HOST + "/", target: "" },
        { start: "not a url", current: HOST + "/", target: "" },
        { start: HOST + "/app/browser?tab=1", current: HOST + "/", target: "" },
        { start: HOST + "/app/browser/x", current: HOST + "/", target: "" },
        { start: HOST + "/", current: HOST + "/", target: "" },
        { start: HOST + "/app/", current: HOST + "/", target: "" },
        { start: HOST + "/app//training", current: HOST + "/", target: "" },
        { start: HOST + "/training", current: HOST + "/", target: "" },
        { start: HOST + "/app/quiz/start", current: HOST + "/app/quiz", target: "" },
        { start: HOST + "/app/quiz/start", current: HOST + "/", target: HOST + "/app/quiz/start" },
        { start: "https://PANEL.kavlo.ir:443/app/training", current: HOST + "/", target: HOST + "/app/training" },
    ];
    for (const c of cases) {
        const start = c.start ?? START;
        assert.equal(scopeTarget(start, c.current, c.referrer ?? ""), c.target, `${start} | ${c.current} | ${c.referrer}`);
    }
});

test("every sign-in and hand-off query key keeps the launcher page", () => {
    const keys = ["auth", "next", "redirect", "share", "kavlo_sso", "signin", "login", "ticket"];
    for (const key of keys) {
        assert.equal(scopeTarget(START, `${HOST}/?${key}=`, ""), "", key);
        assert.equal(scopeTarget(START, `${HOST}/app/quiz?x=1&${key}=v`, HOST + "/"), "", key);
    }
});

test("the stored bounce record decides whether to bounce", () => {
    const now = 1_700_000_000_000;
    const cases = [
        { what: "no record", stored: undefined, bounced: true, n: 1 },
        { what: "empty text", stored: "", bounced: true, n: 1 },
        { what: "JSON null", stored: "null", bounced: true, n: 1 },
        { what: "second bounce", stored: { n: 1, t: now - 1000 }, bounced: true, n: 2 },
        { what: "third bounce", stored: { n: 2, t: now - 14999 }, bounced: true, n: 3 },
        { what: "fourth bounce", stored: { n: 3, t: now - 14999 }, bounced: false },
        { what: "many bounces", stored: { n: 7, t: now }, bounced: false },
        { what: "last bounce long ago", stored: { n: 3, t: now - 15000 }, bounced: true, n: 1 },
        { what: "fraction dropped", stored: { n: 2.9, t: now }, bounced: true, n: 3 },
        { what: "wraps as a 32-bit integer", stored: { n: 2 ** 32 + 2, t: now }, bounced: true, n: 3 },
        { what: "negative count", stored: { n: -5, t: now }, bounced: true, n: -4 },
        { what: "count not a number", stored: { n: "3", t: now }, bounced: true, n: 1 },
        { what: "time not a number", stored: { n: 3, t: String(now) }, bounced: true, n: 1 },
    ];
    for (const c of cases) {
        const clock = fakeClock(now);
        const stored = c.stored === undefined ? {} : { [BOUNCE_KEY]: typeof c.stored === "string" ? c.stored : JSON.stringify(c.stored) };
        const storage = memoryStorage(stored);
        const { replaced } = loadDocument({ href: HOST + "/", storage, clock });
        assert.deepEqual(replaced, c.bounced ? [START] : [], c.what);
        const expected = c.bounced ? `{"n":${c.n},"t":${now}}` : stored[BOUNCE_KEY];
        assert.equal(storage.items.get(BOUNCE_KEY), expected, c.what);
    }
});

test("bouncing stops after three quick bounces and resumes 15 seconds after the last", () => {
    const clock = fakeClock();
    const storage = memoryStorage();
    const land = () => loadDocument({ href: HOST + "/", storage, clock }).replaced.length;
    const bounces = [];
    for (let i = 0; i < 4; ++i) {
        bounces.push(land());
        clock.now += 5000;
    }
    assert.deepEqual(bounces, [1, 1, 1, 0]);
    clock.now += 4999; // 14999 ms after the third bounce
    assert.equal(land(), 0);
    clock.now += 1;
    assert.equal(land(), 1);
    assert.equal(JSON.parse(storage.items.get(BOUNCE_KEY)).n, 1);
});

test("without usable session storage the bounce is counted in the address", () => {
    const throwing = () => { throw new Error("SecurityError"); };
    const cases = [
        { what: "storage refused", storage: throwing, href: HOST + "/", target: START + "&kvb=1" },
        { what: "reading refused", storage: { getItem: throwing, setItem() {} }, href: HOST + "/", target: START + "&kvb=1" },
        { what: "writing refused", storage: { getItem: () => null, setItem: throwing }, href: HOST + "/", target: START + "&kvb=1" },
        { what: "record not JSON", storage: memoryStorage({ [BOUNCE_KEY]: "{n:1" }), href: HOST + "/", target: START + "&kvb=1" },
        { what: "second bounce", storage: throwing, href: HOST + "/?kvb=1", target: START + "&kvb=2" },
        { what: "marker after another key", storage: throwing, href: HOST + "/?a=1&kvb=1", target: START + "&kvb=2" },
        { what: "marker without digits", storage: throwing, href: HOST + "/?kvb=x", target: START + "&kvb=1" },
        { what: "key only ends with kvb", storage: throwing, href: HOST + "/?xkvb=5", target: START + "&kvb=1" },
        { what: "limit reached", storage: throwing, href: HOST + "/?kvb=2", target: null },
        { what: "limit passed", storage: throwing, href: HOST + "/?x=1&kvb=9", target: null },
        { what: "count wraps", storage: throwing, href: HOST + `/?kvb=${2 ** 32 + 1}`, target: START + "&kvb=2" },
    ];
    for (const c of cases) {
        const { replaced } = loadDocument({ href: c.href, storage: c.storage });
        assert.deepEqual(replaced, c.target ? [c.target] : [], c.what);
    }
});

test("the marker replaces one already on the start address", () => {
    const throwing = () => { throw new Error("SecurityError"); };
    const { replaced } = loadDocument({ href: HOST + "/?kvb=1", panelUrl: HOST + "/app/training?kvb=7&x=1", storage: throwing });
    assert.deepEqual(replaced, [HOST + "/app/training?kvb=2&x=1"]);
});

test("the guard leaves the page alone when it has nothing to guard", () => {
    const cases = [
        { what: "sub-frame", subFrame: true },
        { what: "no start address", panelUrl: null },
        { what: "empty start address", panelUrl: "" },
        { what: "start not a text", panelUrl: 42 },
        { what: "start not an address", panelUrl: "/app/training" },
    ];
    for (const c of cases) {
        const storage = memoryStorage();
        const { win, replaced } = loadDocument({ href: HOST + "/", storage, ...c });
        assert.deepEqual(replaced, [], c.what);
        assert.equal(storage.items.size, 0, c.what);
        assert.equal(typeof win.__kvScopeTarget, "function", c.what);
    }
});

test("an unreadable referrer counts as none", () => {
    const document = { get referrer() { throw new Error("denied"); } };
    assert.deepEqual(loadDocument({ href: HOST + "/app/quiz", document }).replaced, []);
    assert.deepEqual(loadDocument({ href: HOST + "/", document }).replaced, [START]);
});

test("a failing navigation does not break the page", () => {
    const tried = [];
    const replace = (to) => {
        tried.push(to);
        throw new Error("navigation blocked");
    };
    assert.doesNotThrow(() => loadDocument({ href: HOST + "/", replace }));
    // The bounce was really attempted (and tried again through the fallback marker).
    assert.ok(tried.length >= 1);
    assert.ok(tried.every((to) => to.startsWith(START)), tried.join(" "));
});

test("the guard runs once per document", () => {
    const { win, replaced } = loadDocument({ href: HOST + "/" });
    runInWindow("scope-guard.js", win);
    assert.equal(replaced.length, 1);
    assert.equal(win.__KV_SCOPE_GUARD__, true);

    const bounced = [];
    const guarded = { URL, __KV_SCOPE_GUARD__: true, __KV_PANEL_URL: START, location: { href: HOST + "/", replace: (to) => bounced.push(to) } };
    guarded.top = guarded;
    runInWindow("scope-guard.js", guarded);
    assert.equal(guarded.__kvScopeTarget, undefined);
    assert.deepEqual(bounced, []);
});
