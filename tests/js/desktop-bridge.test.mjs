import test from "node:test";
import assert from "node:assert/strict";
import { BUILD_SETTINGS, runInWindow, plain, settle, deferred, messageTarget } from "./page-sandbox.mjs";

const PANEL_ORIGIN = "https://panel.kavlo.ir";

// A top window whose shell answers tts_available with `available` (a value, a promise, or a function
// returning either), records every call, and records what is posted to it.
function bridgeWindow({ origin = PANEL_ORIGIN, available = true, speakAnswer = () => Promise.resolve(null), settings } = {}) {
    const calls = [];
    const posted = [];
    const win = {
        URL,
        location: { origin },
        postMessage(message, targetOrigin) {
            posted.push({ message: plain(message), targetOrigin });
        },
        __SHELL__: {
            invoke(name, args) {
                calls.push({ name, args: plain(args) });
                if (name === "tts_available")
                    return typeof available === "function" ? available() : Promise.resolve(available);
                return speakAnswer();
            },
        },
    };
    const messages = messageTarget(win);
    runInWindow("desktop-bridge.js", win, settings);
    const send = (data, from = origin, source = null) => messages.deliver({ data, origin: from, source });
    return { win, calls, posted, send, messages };
}

const names = (calls) => calls.map((c) => c.name);

test("messages are served only from trusted origins", async () => {
    const pageOrigin = "https://shop.example";
    const cases = [
        { origin: "https://kavlo.ir", trusted: true },
        { origin: "https://panel.kavlo.ir", trusted: true },
        { origin: "https://a.b.c.kavlo.ir", trusted: true },
        { origin: "https://KAVLO.IR", trusted: true },
        { origin: "http://kavlo.ir:8080", trusted: true },
        { origin: "https://evilkavlo.ir", trusted: false },
        { origin: "https://kavlo.ir.evil.com", trusted: false },
        { origin: "https://kavlo.ir.", trusted: false },
        { origin: "http://localhost", trusted: true },
        { origin: "http://localhost:3000", trusted: true },
        { origin: "https://127.0.0.1:8443", trusted: true },
        // The URL parser reads this as 127.0.0.1, as the engine would before serialising an origin.
        { origin: "http://0x7f.1", trusted: true },
        { origin: "http://127.0.0.2", trusted: false },
        { origin: "http://[::1]:8080", trusted: false },
        { origin: "http://localhost.evil.com", trusted: false },
        { origin: "https://evil.com", trusted: false },
        { origin: "null", trusted: false },
        { origin: "", trusted: false },
        { origin: "not a url", trusted: false },
        { origin: null, trusted: false },
        { origin: pageOrigin, trusted: true },
    ];
    for (const c of cases) {
        const page = bridgeWindow({ origin: pageOrigin });
        page.send({ type: "kavlo.tts.ping" }, c.origin);
        await settle();
        assert.deepEqual(names(page.calls), c.trusted ? ["tts_available"] : [], String(c.origin));
    }
});

test("the maker's domain is the build's setting", async () => {
    const settings = { ...BUILD_SETTINGS, MAKER_DOMAIN: "maker.example" };
    const cases = [
        { origin: "https://maker.example", trusted: true },
        { origin: "https://quiz.maker.example", trusted: true },
        { origin: "https://kavlo.ir", trusted: false },
        { origin: "https://panel.kavlo.ir", trusted: false },
    ];
    for (const c of cases) {
        const page = bridgeWindow({ origin: "https://shop.example", settings });
        page.send({ type: "kavlo.tts.ping" }, c.origin);
        await settle();
        assert.deepEqual(names(page.calls), c.trusted ? ["tts_available"] : [], c.origin);
    }
});

test("only objects with a kavlo.tts. type are looked at", async () => {
    const cases = [
        { data: "kavlo.tts.ping" },
        { data: null },
        { data: 0 },
        { data: {} },
        { data: { type: 7 } },
        { data: { type: "other.tts.ping" } },
        { data: { type: "KAVLO.TTS.PING" } },
        { data: { type: "kavlo.tts.pong" } },
        { data: { type: "kavlo.tts.volume" } },
    ];
    for (const c of cases) {
        const page = bridgeWindow();
        page.send(c.data);
        await settle();
        assert.deepEqual(page.calls, [], JSON.stringify(c.data));
        assert.deepEqual(page.posted, [], JSON.stringify(c.data));
    }
});

test("a ping is answered with a pong only when speech is available", async () => {
    const cases = [
        { what: "available", available: true, pongs: 1 },
        { what: "truthy answer", available: 1, pongs: 1 },
        { what: "no backend", available: false, pongs: 0 },
        { what: "null answer", available: null, pongs: 0 },
        { what: "rejected probe", available: () => Promise.reject("no tts backend"), pongs: 0 },
        { what: "throwing invoke", available: () => { throw new Error("gone"); }, pongs: 0 },
        { what: "no promise", available: () => true, pongs: 0 },
    ];
    for (const c of cases) {
        const page = bridgeWindow({ available: c.available });
        page.send({ type: "kavlo.tts.ping" });
        await settle();
        const pong = { message: { type: "kavlo.tts.pong" }, targetOrigin: PANEL_ORIGIN };
        assert.deepEqual(page.posted, Array(c.pongs).fill(pong), c.what);
    }
});

test("the pong goes to the sending frame, with * for an opaque origin", async () => {
    const cases = [
        { pageOrigin: PANEL_ORIGIN, from: "https://quiz.kavlo.ir", targetOrigin: "https://quiz.kavlo.ir" },
        { pageOrigin: "null", from: "null", targetOrigin: "*" },
    ];
    for (const c of cases) {
        const page = bridgeWindow({ origin: c.pageOrigin });
        const frame = { posted: [], postMessage(m, t) { this.posted.push({ message: plain(m), targetOrigin: t }); } };
        page.send({ type: "kavlo.tts.ping" }, c.from, frame);
        await settle();
        assert.deepEqual(frame.posted, [{ message: { type: "kavlo.tts.pong" }, targetOrigin: c.targetOrigin }]);
        assert.deepEqual(page.posted, []);
    }
});

test("a failing postMessage is absorbed", async () => {
    const page = bridgeWindow();
    let attempts = 0;
    const frame = { postMessage() { attempts += 1; throw new Error("detached"); } };
    page.send({ type: "kavlo.tts.ping" }, PANEL_ORIGIN, frame);
    await settle();
    assert.equal(attempts, 1);
    // The bridge still answers the next ping.
    page.send({ type: "kavlo.tts.ping" }, PANEL_ORIGIN, frame);
    await settle();
    assert.equal(attempts, 2);
    assert.deepEqual(names(page.calls), ["tts_available"]);
});

test("speak passes text, lang and rate by their rules", async () => {
    const spoken = (text, lang = "fa-IR", rate = 1) => ({ text, lang, rate });
    const cases = [
        { what: "plain", data: { text: "salam" }, sent: spoken("salam") },
        { what: "500 characters", data: { text: "a".repeat(500) }, sent: spoken("a".repeat(400)) },
        {
            what: "cut before trim",
            data: { text: "  " + "x".repeat(396) + "  yyyy" },
            sent: spoken("x".repeat(396)),
        },
        { what: "pair cut in half", data: { text: "a".repeat(399) + "\u{1F600}" }, sent: spoken("a".repeat(399)) },
        { what: "pair kept whole", data: { text: "a".repeat(398) + "\u{1F600}b" }, sent: spoken("a".repeat(398) + "\u{1F600}") },
        { what: "white space only", data: { text: " \n\t\u00a0 " }, sent: null },
        { what: "white space in the first 400", data: { text: " ".repeat(400) + "words" }, sent: null },
        { what: "empty", data: { text: "" }, sent: null },
        { what: "text not a string", data: { text: 42 }, sent: null },
        { what: "no text", data: {}, sent: null },
        { what: "lang given", data: { text: "hi", lang: "en-US" }, sent: spoken("hi", "en-US") },
        { what: "lang empty", data: { text: "hi", lang: "" }, sent: spoken("hi", "") },
        { what: "lang not a string", data: { text: "hi", lang: 5 }, sent: spoken("hi") },
        { what: "rate 2", data: { text: "hi", rate: 2 }, sent: spoken("hi", "fa-IR", 2) },
        { what: "rate 0.5", data: { text: "hi", rate: 0.5 }, sent: spoken("hi", "fa-IR", 0.5) },
        { what: "rate 0", data: { text: "hi", rate: 0 }, sent: spoken("hi") },
        { what: "rate -1", data: { text: "hi", rate: -1 }, sent: spoken("hi") },
        { what: "rate 2.5", data: { text: "hi", rate: 2.5 }, sent: spoken("hi") },
        { what: "rate text", data: { text: "hi", rate: "1.5" }, sent: spoken("hi") },
        { what: "rate NaN", data: { text: "hi", rate: NaN }, sent: spoken("hi") },
        { what: "rate Infinity", data: { text: "hi", rate: Infinity }, sent: spoken("hi") },
    ];
    for (const c of cases) {
        const page = bridgeWindow();
        page.send({ type: "kavlo.tts.speak", ...c.data });
        await settle();
        const expected = c.sent ? [{ name: "tts_available", args: {} }, { name: "tts_speak", args: c.sent }] : [];
        assert.deepEqual(page.calls, expected, c.what);
        assert.deepEqual(page.posted, [], c.what);
    }
});

test("speak without a speech backend sends nothing after the probe", async () => {
    const page = bridgeWindow({ available: false });
    page.send({ type: "kavlo.tts.speak", text: "salam" });
    await settle();
    assert.deepEqual(names(page.calls), ["tts_available"]);
});

test("a rejected speak or stop call does not reach the page", async () => {
    const page = bridgeWindow({ speakAnswer: () => Promise.reject("no tts backend") });
    page.send({ type: "kavlo.tts.speak", text: "salam" });
    await settle();
    page.send({ type: "kavlo.tts.stop" });
    await settle();
    assert.deepEqual(names(page.calls), ["tts_available", "tts_speak", "tts_stop"]);
});

test("stop is sent only once speech is known to be available", async () => {
    const cases = [
        { what: "before any probe", probe: null, calls: [] },
        { what: "after a true probe", probe: true, calls: ["tts_available", "tts_stop"] },
        { what: "after a false probe", probe: false, calls: ["tts_available"] },
    ];
    for (const c of cases) {
        const page = bridgeWindow({ available: c.probe });
        if (c.probe !== null) {
            page.send({ type: "kavlo.tts.ping" });
            await settle();
        }
        page.send({ type: "kavlo.tts.stop" });
        await settle();
        assert.deepEqual(page.calls.map((x) => x.name), c.calls, c.what);
        if (c.calls.includes("tts_stop"))
            assert.deepEqual(page.calls.at(-1).args, {});
    }
});

test("the probe runs once per document, and requests during it get false", async () => {
    const probe = deferred();
    const page = bridgeWindow({ available: () => probe.promise });
    page.send({ type: "kavlo.tts.ping" });
    page.send({ type: "kavlo.tts.speak", text: "first" });
    page.send({ type: "kavlo.tts.ping" });
    page.send({ type: "kavlo.tts.stop" });
    probe.resolve(true);
    await settle();
    assert.deepEqual(names(page.calls), ["tts_available"]);
    assert.equal(page.posted.length, 1);

    page.send({ type: "kavlo.tts.speak", text: "second" });
    page.send({ type: "kavlo.tts.ping" });
    await settle();
    assert.deepEqual(page.calls.slice(1), [{ name: "tts_speak", args: { text: "second", lang: "fa-IR", rate: 1 } }]);
    assert.equal(page.posted.length, 2);
});

test("a false probe is not repeated in the same document", async () => {
    const page = bridgeWindow({ available: false });
    for (let i = 0; i < 3; ++i) {
        page.send({ type: "kavlo.tts.ping" });
        await settle();
    }
    assert.deepEqual(names(page.calls), ["tts_available"]);
    assert.deepEqual(page.posted, []);
});

test("without the shell's page object nothing is called or answered", async () => {
    const page = bridgeWindow();
    delete page.win.__SHELL__;
    const internal = [];
    page.win.__SHELL_IPC__ = { invoke: (name) => (internal.push(name), Promise.resolve(true)) };
    page.send({ type: "kavlo.tts.ping" });
    page.send({ type: "kavlo.tts.speak", text: "salam" });
    await settle();
    assert.deepEqual(page.posted, []);
    assert.deepEqual(internal, []);
});

test("the bridge installs once per document and marks the page", () => {
    const page = bridgeWindow();
    runInWindow("desktop-bridge.js", page.win);
    assert.equal(page.messages.listeners.length, 1);
    assert.equal(page.win.__KAVLO_DESKTOP__, true);
    assert.equal(page.win.__KAVLO_DESKTOP_BRIDGE_INSTALLED__, true);
});
