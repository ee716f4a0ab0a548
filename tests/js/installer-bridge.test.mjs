import test from "node:test";
import assert from "node:assert/strict";
import { BUILD_SETTINGS, runInWindow, scriptGlobal, plain, settle, deferred, fakeClock, messageTarget } from "./page-sandbox.mjs";

const STORE = "https://panel.kavlo.ir/app/tolvex-desktop";
const MiB = 1 << 20;
const HELLO = '{"kavloTolvexReply":1,"op":"hello","ok":true}';

// A page whose shell answers each command by `handlers[name](args)` (null when there is none),
// recording the calls and every reply posted to the page.
function storeWindow({ href = STORE, shell = "public", handlers = {}, fetch, clock = fakeClock(), abortController = true, document, settings = BUILD_SETTINGS } = {}) {
    const calls = [];
    const via = []; // which page object each call went through
    const replies = [];
    const url = new URL(href);
    const through = (object) => (name, args) => {
        calls.push({ name, args: plain(args) });
        via.push(object);
        return handlers[name] ? handlers[name](args) : Promise.resolve(null);
    };
    const win = {
        URL,
        btoa,
        fetch,
        Date: clock.Date,
        setTimeout: clock.setTimeout,
        clearTimeout: clock.clearTimeout,
        location: { href: url.href, origin: url.origin, pathname: url.pathname },
        postMessage(message, targetOrigin) {
            replies.push({ text: JSON.stringify(message), targetOrigin });
        },
    };
    if (abortController)
        win.AbortController = AbortController;
    if (document)
        win.document = document;
    if (shell === "public" || shell === "both")
        win.__SHELL__ = { invoke: through("public") };
    if (shell === "internal" || shell === "both")
        win.__SHELL_IPC__ = { invoke: through("internal") };
    if (shell === "no invoke") {
        win.__SHELL__ = {};
        win.__SHELL_IPC__ = {};
    }
    const messages = messageTarget(win);
    runInWindow("installer-bridge.js", win, settings);
    const texts = () => replies.map((r) => r.text);
    // Replies after the unasked hello, as plain objects.
    const answers = () => replies.slice(1).map((r) => JSON.parse(r.text));
    const self = scriptGlobal(win);
    const send = (data, source = self) => messages.deliver({ data, source, origin: url.origin });
    const request = (fields) => send({ kavloTolvex: 1, ...fields });
    return { win, self, calls, via, replies, texts, answers, send, request, messages, clock };
}

// A download body whose blocks the test hands out one read at a time.
function manualBody() {
    const waiting = [];
    let pulls = 0;
    let controller;
    const stream = new ReadableStream({
        start(c) { controller = c; },
        pull() {
            pulls += 1;
            return new Promise((resolve) => waiting.push(resolve));
        },
    }, { highWaterMark: 0 });
    const answer = (fn) => waiting.shift()(fn());
    return {
        stream,
        get pulls() { return pulls; },
        push: (bytes) => answer(() => controller.enqueue(bytes)),
        end: () => answer(() => controller.close()),
        error: (e) => controller.error(e),
    };
}

// A download body that yields `blocks` in order, moving the clock on by `stepMs` at each read.
function blockBody(blocks, clock, stepMs = 0) {
    let next = 0;
    const body = new ReadableStream({
        pull(c) {
            clock.now += stepMs;
            if (next < blocks.length)
                c.enqueue(blocks[next++]);
            else
                c.close();
        },
    }, { highWaterMark: 0 });
    body.reads = () => next;
    return body;
}

// fetch that answers every request with `respond(url, options)` and records the requests.
function fakeFetch(respond) {
    const requests = [];
    const fn = (url, options) => {
        requests.push({ url, options });
        return Promise.resolve(respond(url, options));
    };
    fn.requests = requests;
    return fn;
}

const okResponse = (body, headers = {}) => new Response(body, { status: 200, headers });
// A response as fetch gives it after following redirects to `url`.
const redirectedTo = (url, response) => Object.defineProperties(response, { url: { value: url }, redirected: { value: true } });

function pattern(length, seed) {
    const bytes = new Uint8Array(length);
    for (let i = 0; i < length; ++i)
        bytes[i] = (i * 31 + seed) & 0xff;
    return bytes;
}

const chunksOf = (calls) => calls.filter((c) => c.name === "kavlo_tolvex_chunk").map((c) => Buffer.from(c.args.data, "base64"));
const states = (page) => page.answers().filter((a) => a.op === "state").map((a) => a.state);
const lastState = (page) => page.answers().filter((a) => a.op === "state").at(-1);

test("the bridge serves only the store panel's pages", () => {
    const cases = [
        { href: STORE, served: true },
        { href: STORE + "/", served: true },
        { href: STORE + "/item/3?tab=x", served: true },
        { href: "https://elsewhere.example/app/tolvex-desktop", served: true },
        { href: STORE + "-beta", served: false },
        { href: STORE + "-beta/item", served: false },
        { href: "https://panel.kavlo.ir/app/Tolvex-desktop", served: false },
        { href: "https://panel.kavlo.ir/app/training", served: false },
        { href: "https://panel.kavlo.ir/", served: false },
    ];
    for (const c of cases) {
        const page = storeWindow({ href: c.href });
        page.request({ op: "hello" });
        assert.deepEqual(page.texts(), c.served ? [HELLO, HELLO] : [], c.href);
        assert.equal(page.messages.listeners.length, c.served ? 1 : 0, c.href);
    }
});

test("the hello goes to the page's own origin, and only when a shell object exists", async () => {
    const cases = [
        { shell: "public", hello: true },
        { shell: "internal", hello: true },
        { shell: "no invoke", hello: true },
        { shell: "none", hello: false },
    ];
    for (const c of cases) {
        const page = storeWindow({ shell: c.shell });
        assert.deepEqual(page.replies, c.hello ? [{ text: HELLO, targetOrigin: "https://panel.kavlo.ir" }] : [], c.shell);
    }
});

test("the unasked hello waits for the page's own scripts while the document is still being parsed", () => {
    for (const readyState of ["loading", "interactive", "complete"]) {
        const waiting = [];
        const document = {
            readyState,
            addEventListener(type, fn, options) {
                waiting.push({ type, fn, once: options && options.once });
            },
        };
        const page = storeWindow({ document });
        if (readyState !== "loading") {
            assert.deepEqual(page.texts(), [HELLO], readyState);
            assert.deepEqual(waiting, [], readyState);
            continue;
        }
        assert.deepEqual(page.texts(), []);
        assert.deepEqual(waiting.map(({ type, once }) => ({ type, once })), [{ type: "DOMContentLoaded", once: true }]);
        waiting[0].fn();
        assert.deepEqual(page.texts(), [HELLO]);
    }
});

test("commands go through the public invoke, else the internal one, else fail with no shell", async () => {
    const apps = [{ key: "Tool.AppImage", location: "/home/u/Applications/Tool.AppImage", name: "Tool", version: "" }];
    for (const shell of ["public", "internal", "both"]) {
        const page = storeWindow({ shell, handlers: { kavlo_tolvex_installed: () => Promise.resolve(apps) } });
        page.request({ op: "installed", id: 1 });
        await settle();
        assert.deepEqual(page.answers(), [{ kavloTolvexReply: 1, op: "installed", id: 1, apps }], shell);
        assert.equal(page.calls.length, 1, shell);
        assert.deepEqual(page.via, [shell === "internal" ? "internal" : "public"], shell);
    }
    const page = storeWindow({ shell: "no invoke" });
    page.request({ op: "launch", id: 2, path: "/home/u/Applications/kavlo.AppImage" });
    await settle();
    assert.deepEqual(page.answers(), [{ kavloTolvexReply: 1, op: "launched", id: 2, error: "no shell" }]);
});

test("only requests from the page's own window are taken", async () => {
    const page = storeWindow();
    const frame = {};
    const cases = [
        { data: { kavloTolvex: 1, op: "hello" }, source: frame },
        { data: { kavloTolvex: 1, op: "hello" }, source: null },
        { data: { op: "hello" } },
        { data: { kavloTolvex: "1", op: "hello" } },
        { data: { kavloTolvex: 2, op: "hello" } },
        { data: { kavloTolvex: 1, op: "uninstall", key: "k" } },
        { data: { kavloTolvexReply: 1, op: "hello", ok: true } },
        { data: "hello" },
        { data: null },
    ];
    for (const c of cases)
        page.send(c.data, "source" in c ? c.source : page.self);
    await settle();
    assert.deepEqual(page.texts(), [HELLO]);
    assert.deepEqual(page.calls, []);
});

test("installed answers the shell's list, or an empty one", async () => {
    const apps = [{ key: "Kavlo-2.4.1-x86_64.AppImage", location: "/h/Applications/Kavlo-2.4.1-x86_64.AppImage", name: "Kavlo-2.4.1-x86_64", version: "2.4.1" }];
    const cases = [
        { what: "list", answer: () => Promise.resolve(apps), apps },
        { what: "empty list", answer: () => Promise.resolve([]), apps: [] },
        { what: "nothing", answer: () => Promise.resolve(null), apps: [] },
        { what: "rejected", answer: () => Promise.reject("worker"), apps: [] },
        { what: "throwing", answer: () => { throw new Error("gone"); }, apps: [] },
    ];
    for (const c of cases) {
        const page = storeWindow({ handlers: { kavlo_tolvex_installed: c.answer } });
        page.request({ op: "installed", id: "list-1" });
        await settle();
        assert.deepEqual(page.calls, [{ name: "kavlo_tolvex_installed", args: {} }], c.what);
        assert.deepEqual(page.texts().slice(1), [JSON.stringify({ kavloTolvexReply: 1, op: "installed", id: "list-1", apps: c.apps })], c.what);
    }
});

test("launch passes the path as text and reports the shell's refusal", async () => {
    const cases = [
        { path: "/home/u/Applications/Kavlo.AppImage", sent: "/home/u/Applications/Kavlo.AppImage", answer: () => Promise.resolve(null), reply: '{"kavloTolvexReply":1,"op":"launched","id":9}' },
        { path: undefined, sent: "", answer: () => Promise.reject("not a Kavlo program"), reply: '{"kavloTolvexReply":1,"op":"launched","id":9,"error":"not a Kavlo program"}' },
        { path: null, sent: "", answer: () => Promise.reject("not installed"), reply: '{"kavloTolvexReply":1,"op":"launched","id":9,"error":"not installed"}' },
        { path: 42, sent: "42", answer: () => Promise.reject(new Error("spawn failed")), reply: '{"kavloTolvexReply":1,"op":"launched","id":9,"error":"spawn failed"}' },
    ];
    for (const c of cases) {
        const page = storeWindow({ handlers: { kavlo_tolvex_launch: c.answer } });
        page.request({ op: "launch", id: 9, path: c.path });
        await settle();
        assert.deepEqual(page.calls, [{ name: "kavlo_tolvex_launch", args: { path: c.sent } }], String(c.path));
        assert.deepEqual(page.texts().slice(1), [c.reply], String(c.path));
    }
});

test("only https addresses on the maker's domain are downloaded", async () => {
    const cases = [
        { url: "https://dl.kavlo.ir/a/Tool.AppImage", fetched: "https://dl.kavlo.ir/a/Tool.AppImage" },
        { url: "https://kavlo.ir/Tool.AppImage", fetched: "https://kavlo.ir/Tool.AppImage" },
        { url: "HTTPS://DL.KAVLO.IR/Tool.AppImage", fetched: "https://dl.kavlo.ir/Tool.AppImage" },
        { url: "https://a.b-2.c.kavlo.ir/x.deb", fetched: "https://a.b-2.c.kavlo.ir/x.deb" },
        { url: "https://kavlo.ir:443/x.deb", fetched: "https://kavlo.ir/x.deb" },
        { url: "/files/Tool.AppImage", fetched: "https://panel.kavlo.ir/files/Tool.AppImage" },
        { url: "files/x.deb", fetched: "https://panel.kavlo.ir/app/files/x.deb" },
        { url: "http://dl.kavlo.ir/x.deb" },
        { url: "https://evilkavlo.ir/x.deb" },
        { url: "https://kavlo.ir.evil.com/x.deb" },
        { url: "https://dl.kavlo.ir:8443/x.deb" },
        { url: "https://user@dl.kavlo.ir/x.deb" },
        { url: "https://user:pw@dl.kavlo.ir/x.deb" },
        { url: "https://kavlo.ir@evil.com/x.deb" },
        { url: "https://a_b.kavlo.ir/x.deb" },
        { url: "//evil.com/kavlo.ir/x.deb" },
        { url: "https://kavlo.ir:99999/x.deb" },
        { url: "ftp://kavlo.ir/x.deb" },
        { url: "/x.deb", href: "https://elsewhere.example/app/tolvex-desktop" },
    ];
    for (const c of cases) {
        const fetch = fakeFetch(() => new Response("x", { status: 404 }));
        const page = storeWindow({ href: c.href, fetch });
        page.request({ op: "install", key: "k", url: c.url });
        await settle();
        if (c.fetched) {
            assert.deepEqual(fetch.requests.map((r) => r.url), [c.fetched], c.url);
        } else {
            assert.deepEqual(fetch.requests, [], c.url);
            assert.deepEqual(page.calls, [], c.url);
            assert.deepEqual(page.texts().slice(1), ['{"kavloTolvexReply":1,"op":"state","key":"k","state":"failed","reason":"not a Kavlo address"}'], c.url);
        }
    }
});

test("the maker's domain is the build's setting", async () => {
    const settings = { ...BUILD_SETTINGS, MAKER_DOMAIN: "maker.example" };
    const cases = [
        { url: "https://dl.maker.example/Tool.AppImage", fetched: true },
        { url: "https://maker.example/x.deb", fetched: true },
        { url: "https://dl.kavlo.ir/Tool.AppImage", fetched: false },
        { url: "https://kavlo.ir/x.deb", fetched: false },
    ];
    for (const c of cases) {
        const fetch = fakeFetch(() => new Response("x", { status: 404 }));
        const page = storeWindow({ href: "https://panel.maker.example/app/tolvex-desktop", fetch, settings });
        page.request({ op: "install", key: "k", url: c.url });
        await settle();
        assert.deepEqual(fetch.requests.map((r) => r.url), c.fetched ? [c.url] : [], c.url);
    }
});

test("the file name comes from the address's last segment", async () => {
    const cases = [
        { url: "https://dl.kavlo.ir/a/Tool.AppImage", name: "Tool.AppImage" },
        { url: "https://dl.kavlo.ir/a/Tool%20Kit-1.2.AppImage?v=2#top", name: "Tool Kit-1.2.AppImage" },
        { url: "https://dl.kavlo.ir/%E2%9C%93.deb", name: "\u2713.deb" },
        { url: "https://dl.kavlo.ir/x.deb?name=a/b.deb", name: "x.deb" },
        { url: "https://dl.kavlo.ir/a%2Fb.deb", name: "a/b.deb" },
        { url: "https://dl.kavlo.ir/bad%zz.deb", name: "bad%zz.deb" },
        { url: "https://dl.kavlo.ir/apps/", name: "tool-7.exe" },
        { url: "https://dl.kavlo.ir/?file=x.deb", name: "tool-7.exe" },
        { url: "https://kavlo.ir", name: "tool-7.exe" },
    ];
    for (const c of cases) {
        const fetch = fakeFetch(() => okResponse(new Uint8Array(3)));
        const page = storeWindow({ fetch });
        page.request({ op: "install", key: "tool-7", url: c.url });
        await settle();
        const begin = page.calls.find((call) => call.name === "kavlo_tolvex_begin");
        assert.deepEqual(begin?.args, { filename: c.name, total: null }, c.url);
    }
});

test("an install streams the download in chunks of 2 MiB, however large the reads, and installs it", async () => {
    const clock = fakeClock();
    // One read of over 9 MiB, as the engine hands out on a fast link.
    const blocks = [pattern(MiB, 1), pattern(MiB - 1, 2), pattern(1, 3), pattern(9 * MiB + 3, 4), pattern(MiB + 5, 5)];
    const size = blocks.reduce((sum, b) => sum + b.length, 0);
    const fetch = fakeFetch(() => okResponse(blockBody(blocks, clock), { "Content-Length": String(size) }));
    const installed = { exit: 0, path: "/home/u/Applications/Tool.AppImage" };
    const page = storeWindow({
        fetch,
        clock,
        handlers: {
            kavlo_tolvex_begin: () => Promise.resolve("/tmp/kavlo/Tool.AppImage"),
            kavlo_tolvex_install: () => Promise.resolve(installed),
        },
    });
    page.request({ op: "install", key: "tool", url: "https://dl.kavlo.ir/Tool.AppImage", size, kind: "appimage" });
    await settle();

    assert.equal(fetch.requests[0].options.credentials, "include");
    assert.equal(typeof fetch.requests[0].options.signal?.aborted, "boolean");
    assert.deepEqual(page.calls.map((c) => c.name), [
        "kavlo_tolvex_begin", ...Array(7).fill("kavlo_tolvex_chunk"), "kavlo_tolvex_install",
    ]);
    assert.deepEqual(page.calls[0].args, { filename: "Tool.AppImage", total: size });
    // Every later call names the download its begin made.
    assert.deepEqual(page.calls.at(-1).args, { kind: "appimage", path: "/tmp/kavlo/Tool.AppImage" });
    assert.ok(page.calls.slice(1, -1).every((c) => c.args.path === "/tmp/kavlo/Tool.AppImage"));

    const chunks = chunksOf(page.calls);
    assert.deepEqual(chunks.map((c) => c.length), [...Array(6).fill(2 * MiB), 8]);
    assert.ok(Buffer.concat(chunks).equals(Buffer.concat(blocks)));

    assert.deepEqual(page.texts().slice(1), [
        '{"kavloTolvexReply":1,"op":"state","key":"tool","state":"downloading"}',
        `{"kavloTolvexReply":1,"op":"progress","key":"tool","received":${size},"total":${size},"rate":0}`,
        '{"kavloTolvexReply":1,"op":"state","key":"tool","state":"verifying"}',
        '{"kavloTolvexReply":1,"op":"state","key":"tool","state":"installing"}',
        '{"kavloTolvexReply":1,"op":"state","key":"tool","state":"installed","path":"/home/u/Applications/Tool.AppImage"}',
    ]);
});

test("the next block is read only when the chunk has been answered", async () => {
    const body = manualBody();
    const chunk = deferred();
    const fetch = fakeFetch(() => okResponse(body.stream));
    const page = storeWindow({ fetch, handlers: { kavlo_tolvex_chunk: () => chunk.promise } });
    page.request({ op: "install", key: "k", url: "https://dl.kavlo.ir/x.deb" });
    await settle();
    body.push(pattern(2 * MiB, 0));
    await settle();
    assert.equal(chunksOf(page.calls).length, 1);
    assert.equal(body.pulls, 1);
    chunk.resolve(2 * MiB);
    await settle();
    assert.equal(body.pulls, 2);
});

test("progress is reported at most every 500 ms with the rate since the last report", async () => {
    const clock = fakeClock();
    const blocks = Array.from({ length: 5 }, (_, i) => pattern(1000, i));
    const fetch = fakeFetch(() => okResponse(blockBody(blocks, clock, 250)));
    const begin = () => {
        clock.now += 100; // the first interval runs from the response, not from the end of the begin call
        return Promise.resolve("/tmp/x.AppImage");
    };
    const page = storeWindow({ fetch, clock, handlers: { kavlo_tolvex_begin: begin } });
    page.request({ op: "install", key: "k", url: "https://dl.kavlo.ir/x.AppImage" });
    await settle();
    const progress = page.answers().filter((a) => a.op === "progress");
    assert.deepEqual(progress, [
        { kavloTolvexReply: 1, op: "progress", key: "k", received: 2000, total: 0, rate: 2000 * 1000 / 600 },
        { kavloTolvexReply: 1, op: "progress", key: "k", received: 4000, total: 0, rate: 2000 * 1000 / 500 },
        { kavloTolvexReply: 1, op: "progress", key: "k", received: 5000, total: 5000, rate: 0 },
    ]);
    assert.deepEqual(page.calls[0].args, { filename: "x.AppImage", total: null });
});

test("the expected total comes from the server, else the catalogue, else 0", async () => {
    const cases = [
        { what: "server and catalogue", headers: { "Content-Length": "3" }, size: 5, total: 3 },
        { what: "catalogue only", headers: {}, size: 5, total: 5 },
        { what: "server says 0", headers: { "Content-Length": "0" }, size: 5, total: 5 },
        { what: "server says junk", headers: { "Content-Length": "x" }, size: 0, total: null },
        { what: "neither", headers: {}, size: undefined, total: null },
    ];
    for (const c of cases) {
        const fetch = fakeFetch(() => okResponse(new Uint8Array(3), c.headers));
        const page = storeWindow({ fetch });
        page.request({ op: "install", key: "k", url: "https://dl.kavlo.ir/x.deb", size: c.size });
        await settle();
        assert.deepEqual(page.calls[0], { name: "kavlo_tolvex_begin", args: { filename: "x.deb", total: c.total } }, c.what);
    }
});

test("a download far from the catalogue's size is refused", async () => {
    const cases = [
        { size: 20000, passes: false },
        { size: 14097, passes: false },
        { size: 14096, passes: true },
        { size: 14000, passes: true },
        { size: 13000, passes: true },
        { size: 5904, passes: true },
        { size: 5903, passes: false },
        { size: 1, passes: false },
        { size: 0, passes: true },
        { size: null, passes: true },
    ];
    for (const c of cases) {
        const fetch = fakeFetch(() => okResponse(new Uint8Array(10000)));
        const page = storeWindow({ fetch, handlers: { kavlo_tolvex_install: () => Promise.resolve({ exit: 0, path: "/p" }) } });
        page.request({ op: "install", key: "k", url: "https://dl.kavlo.ir/x.AppImage", size: c.size });
        await settle();
        const names = page.calls.map((call) => call.name);
        if (c.passes) {
            assert.deepEqual(states(page), ["downloading", "verifying", "installing", "installed"], String(c.size));
            assert.ok(!names.includes("kavlo_tolvex_cancel"), String(c.size));
        } else {
            assert.deepEqual(states(page), ["downloading", "verifying", "failed"], String(c.size));
            assert.equal(lastState(page).reason, "size differs from the catalogue", String(c.size));
            assert.deepEqual(names.slice(-1), ["kavlo_tolvex_cancel"], String(c.size));
        }
    }
});

test("the install answer decides the final state", async () => {
    const cases = [
        { answer: () => Promise.resolve({ exit: 0, path: "/home/u/Applications/T.AppImage" }), final: { state: "installed", path: "/home/u/Applications/T.AppImage" } },
        { answer: () => Promise.resolve({ exit: 0 }), final: { state: "installed", path: "" } },
        { answer: () => Promise.resolve({ exit: 100 }), final: { state: "failed", reason: "installer exit 100" } },
        { answer: () => Promise.resolve({ exit: -1 }), final: { state: "failed", reason: "installer exit -1" } },
        { answer: () => Promise.resolve({ exit: "0" }), final: { state: "failed", reason: "installer exit 0" } },
        { answer: () => Promise.resolve(null), final: { state: "failed", reason: "installer exit ?" } },
        // The install took the download out of the shell: there is nothing left to cancel.
        { answer: () => Promise.reject("incomplete download"), final: { state: "failed", reason: "incomplete download" } },
    ];
    for (const c of cases) {
        const fetch = fakeFetch(() => okResponse(new Uint8Array(10)));
        const page = storeWindow({ fetch, handlers: { kavlo_tolvex_install: c.answer } });
        page.request({ op: "install", key: "k", url: "https://dl.kavlo.ir/x.deb", kind: "deb" });
        await settle();
        const { kavloTolvexReply, op, key, ...final } = lastState(page);
        assert.deepEqual(final, c.final, JSON.stringify(c.final));
        assert.equal(page.calls.at(-1).name, "kavlo_tolvex_install");
    }
});

test("a false kind is sent as null", async () => {
    for (const kind of [undefined, "", 0, null, false]) {
        const fetch = fakeFetch(() => okResponse(new Uint8Array(1)));
        const page = storeWindow({ fetch });
        page.request({ op: "install", key: "k", url: "https://dl.kavlo.ir/x.AppImage", kind });
        await settle();
        assert.deepEqual(page.calls.find((c) => c.name === "kavlo_tolvex_install").args, { kind: null }, String(kind));
    }
});

test("download and command failures end the job as failed, stop its download and drop only its own", async () => {
    const cases = [
        { what: "not found", fetch: () => Promise.resolve(new Response("gone", { status: 404 })), reason: "download 404" },
        { what: "server error", fetch: () => Promise.resolve(new Response("x", { status: 503 })), reason: "download 503" },
        { what: "no body", fetch: () => Promise.resolve(new Response(null, { status: 200 })), reason: "download 200" },
        { what: "network error", fetch: () => Promise.reject(new TypeError("Load failed")), reason: "Load failed" },
        // Only a plain 200 is the whole file.
        { what: "partial content", fetch: () => Promise.resolve(new Response("part", { status: 206 })), reason: "download 206" },
        // The maker's rule holds for the address the body finally came from.
        { what: "redirected elsewhere", fetch: () => Promise.resolve(redirectedTo("https://other.example/x.deb", okResponse("x"))), reason: "not a Kavlo address" },
        { what: "begin refused", body: true, begin: () => Promise.reject("bad installer name"), reason: "bad installer name" },
        { what: "chunk refused", body: true, chunk: () => Promise.reject("no download in progress"), reason: "no download in progress", cancels: true },
        { what: "size check", body: true, size: 9 * MiB, reason: "size differs from the catalogue", cancels: true, verified: true },
    ];
    for (const c of cases) {
        const handlers = { kavlo_tolvex_cancel: () => Promise.reject("ignored") };
        if (c.begin)
            handlers.kavlo_tolvex_begin = c.begin;
        if (c.chunk)
            handlers.kavlo_tolvex_chunk = c.chunk;
        // A body far longer than what the job gets to read before it fails (for the size check, one
        // that ends after 3 MiB).
        let cancelledBody = false;
        let reads = 0;
        const body = () => new ReadableStream({
            pull: (controller) => (c.size && reads++ === 3 ? controller.close() : controller.enqueue(pattern(MiB, 0))),
            cancel: () => { cancelledBody = true; },
        }, { highWaterMark: 0 });
        let signal;
        const fetch = (url, options) => {
            signal = options.signal;
            return c.body ? Promise.resolve(okResponse(body(), { "Content-Length": String(64 * MiB) })) : c.fetch();
        };
        const page = storeWindow({ fetch, handlers });
        page.request({ op: "install", key: "k", url: "https://dl.kavlo.ir/x.deb", size: c.size });
        await settle();
        if (!c.verified) {
            assert.deepEqual(page.texts().slice(1), [
                '{"kavloTolvexReply":1,"op":"state","key":"k","state":"downloading"}',
                `{"kavloTolvexReply":1,"op":"state","key":"k","state":"failed","reason":"${c.reason}"}`,
            ], c.what);
        }
        assert.equal(lastState(page).reason, c.reason, c.what);
        assert.equal(signal?.aborted, true, c.what);
        if (c.body && !c.verified)
            assert.equal(cancelledBody, true, c.what);
        assert.equal(page.calls.some((call) => call.name === "kavlo_tolvex_cancel"), Boolean(c.cancels), c.what);
        if (c.cancels)
            assert.deepEqual(page.calls.at(-1), { name: "kavlo_tolvex_cancel", args: {} }, c.what);
    }
});

test("a job that fails before its own begin leaves another job's download alone", async () => {
    const first = manualBody();
    const responses = [() => okResponse(first.stream), () => new Response("gone", { status: 404 })];
    const fetch = fakeFetch(() => responses.shift()());
    const page = storeWindow({ fetch, handlers: { kavlo_tolvex_install: () => Promise.resolve({ exit: 0, path: "/p" }) } });
    page.request({ op: "install", key: "a", url: "https://dl.kavlo.ir/a.AppImage" });
    await settle();
    page.request({ op: "install", key: "b", url: "https://dl.kavlo.ir/b.AppImage" });
    await settle();
    assert.deepEqual(lastState(page), { kavloTolvexReply: 1, op: "state", key: "b", state: "failed", reason: "download 404" });
    first.push(pattern(3 * MiB, 1));
    await settle();
    first.end();
    await settle();
    assert.deepEqual(page.calls.map((c) => c.name), ["kavlo_tolvex_begin", "kavlo_tolvex_chunk", "kavlo_tolvex_chunk", "kavlo_tolvex_install"]);
    assert.deepEqual(lastState(page), { kavloTolvexReply: 1, op: "state", key: "a", state: "installed", path: "/p" });
});

test("a job whose download another job's begin replaced stops writing and leaves it to that job", async () => {
    const bodies = [manualBody(), manualBody()];
    const streams = bodies.slice();
    const fetch = fakeFetch(() => okResponse(streams.shift().stream));
    const page = storeWindow({ fetch, handlers: { kavlo_tolvex_install: () => Promise.resolve({ exit: 0, path: "/p" }) } });
    page.request({ op: "install", key: "a", url: "https://dl.kavlo.ir/a.AppImage" });
    await settle();
    page.request({ op: "install", key: "b", url: "https://dl.kavlo.ir/b.AppImage" });
    await settle();
    bodies[0].push(pattern(2 * MiB, 1));
    await settle();
    assert.deepEqual(lastState(page), { kavloTolvexReply: 1, op: "state", key: "a", state: "failed", reason: "no download in progress" });
    bodies[1].push(pattern(2 * MiB, 2));
    await settle();
    bodies[1].end();
    await settle();
    assert.deepEqual(page.calls.map((c) => c.name), ["kavlo_tolvex_begin", "kavlo_tolvex_begin", "kavlo_tolvex_chunk", "kavlo_tolvex_install"]);
    assert.ok(chunksOf(page.calls)[0].equals(Buffer.from(pattern(2 * MiB, 2))));
    assert.deepEqual(lastState(page), { kavloTolvexReply: 1, op: "state", key: "b", state: "installed", path: "/p" });
});

test("a redirect within the maker's domain is followed, and the file keeps the requested name", async () => {
    const fetch = fakeFetch(() => redirectedTo("https://cdn.dl.KAVLO.ir/store/blob?sig=1", okResponse(new Uint8Array(3))));
    const page = storeWindow({ fetch, handlers: { kavlo_tolvex_install: () => Promise.resolve({ exit: 0, path: "/p" }) } });
    page.request({ op: "install", key: "k", url: "https://dl.kavlo.ir/T.AppImage" });
    await settle();
    assert.deepEqual(page.calls[0].args, { filename: "T.AppImage", total: null });
    assert.equal(lastState(page).state, "installed");
});

// Job "a" streaming (its begin answered, `firstBytes` read when given), then job "b" started, its
// begin held unanswered in `secondBegin`.
async function twoJobs(firstBytes) {
    const bodies = [manualBody(), manualBody()];
    const streams = bodies.slice();
    const fetch = fakeFetch(() => okResponse(streams.shift().stream));
    const secondBegin = deferred();
    const begins = [() => Promise.resolve("/t/1/a.AppImage"), () => secondBegin.promise];
    const page = storeWindow({
        fetch,
        handlers: {
            kavlo_tolvex_begin: () => begins.shift()(),
            kavlo_tolvex_install: () => Promise.resolve({ exit: 0, path: "/p" }),
        },
    });
    page.request({ op: "install", key: "a", url: "https://dl.kavlo.ir/a.AppImage" });
    await settle();
    if (firstBytes) {
        bodies[0].push(firstBytes);
        await settle();
    }
    page.request({ op: "install", key: "b", url: "https://dl.kavlo.ir/b.AppImage" });
    await settle();
    return { page, bodies, secondBegin };
}

test("a job owns the shell's download from the moment its begin is sent", async () => {
    // The first job is streaming when the second one's begin goes out; before that begin is answered
    // the first job's next chunk falls due, or its download breaks off.
    const cases = [
        { what: "a chunk falls due", next: (body) => body.push(pattern(2 * MiB, 1)), reason: "no download in progress" },
        { what: "the download breaks off", next: (body) => body.error(new TypeError("network lost")), reason: "network lost" },
    ];
    for (const c of cases) {
        const { page, bodies, secondBegin } = await twoJobs(pattern(MiB, 0));
        c.next(bodies[0]);
        await settle();
        assert.deepEqual(lastState(page), { kavloTolvexReply: 1, op: "state", key: "a", state: "failed", reason: c.reason }, c.what);
        // Nothing of the first job follows the second one's begin: no chunk, and no cancel that would
        // drop the second one's download.
        assert.deepEqual(page.calls.map((call) => call.name), ["kavlo_tolvex_begin", "kavlo_tolvex_begin"], c.what);

        secondBegin.resolve("/t/2/b.AppImage");
        await settle();
        bodies[1].push(pattern(2 * MiB, 2));
        await settle();
        bodies[1].end();
        await settle();
        assert.deepEqual(page.calls.slice(2).map((call) => [call.name, call.args.path]), [
            ["kavlo_tolvex_chunk", "/t/2/b.AppImage"], ["kavlo_tolvex_install", "/t/2/b.AppImage"],
        ], c.what);
        assert.ok(chunksOf(page.calls)[0].equals(Buffer.from(pattern(2 * MiB, 2))), c.what);
        assert.deepEqual(lastState(page), { kavloTolvexReply: 1, op: "state", key: "b", state: "installed", path: "/p" }, c.what);
    }
});

test("a refused begin leaves the download it would have replaced to its job", async () => {
    const { page, bodies, secondBegin } = await twoJobs();
    secondBegin.reject("unsupported installer kind");
    await settle();
    assert.deepEqual(lastState(page), { kavloTolvexReply: 1, op: "state", key: "b", state: "failed", reason: "unsupported installer kind" });
    bodies[0].push(pattern(2 * MiB, 1));
    await settle();
    bodies[0].end();
    await settle();
    assert.deepEqual(page.calls.map((c) => [c.name, c.args.path]), [
        ["kavlo_tolvex_begin", undefined], ["kavlo_tolvex_begin", undefined],
        ["kavlo_tolvex_chunk", "/t/1/a.AppImage"], ["kavlo_tolvex_install", "/t/1/a.AppImage"],
    ]);
    assert.deepEqual(lastState(page), { kavloTolvexReply: 1, op: "state", key: "a", state: "installed", path: "/p" });
});

test("a download that brings nothing for 30 s fails, is stopped and dropped", async () => {
    const STALLED = "download stalled: no data for 30 s";
    const cases = [
        { what: "no answer at all", headers: false, begun: false },
        { what: "silence after some bytes", headers: true, begun: true },
    ];
    for (const c of cases) {
        const clock = fakeClock();
        const body = manualBody();
        let signal;
        const fetch = (url, options) => {
            signal = options.signal;
            return c.headers ? Promise.resolve(okResponse(body.stream, { "Content-Length": "1000000" })) : new Promise(() => {});
        };
        const page = storeWindow({ fetch, clock, handlers: { kavlo_tolvex_begin: () => Promise.resolve("/t/1/x.deb") } });
        page.request({ op: "install", key: "k", url: "https://dl.kavlo.ir/x.deb" });
        await settle();
        if (c.headers) {
            body.push(pattern(100000, 0));
            await settle();
        }
        clock.advance(29999);
        await settle();
        assert.deepEqual(states(page), ["downloading"], c.what);
        clock.advance(1);
        await settle();
        assert.deepEqual(states(page), ["downloading", "failed"], c.what);
        assert.equal(lastState(page).reason, STALLED, c.what);
        assert.equal(signal.aborted, true, c.what);
        assert.deepEqual(page.calls.map((call) => [call.name, call.args.path]),
            c.begun ? [["kavlo_tolvex_begin", undefined], ["kavlo_tolvex_cancel", "/t/1/x.deb"]] : [], c.what);
        assert.equal(clock.pendingTimers(), 0, c.what);
    }
});

test("a slow but steady download, or a slow shell, is no stall", async () => {
    const clock = fakeClock();
    const body = manualBody();
    const chunk = deferred();
    const fetch = fakeFetch(() => okResponse(body.stream));
    const page = storeWindow({
        fetch,
        clock,
        handlers: { kavlo_tolvex_chunk: () => chunk.promise, kavlo_tolvex_install: () => Promise.resolve({ exit: 0, path: "/p" }) },
    });
    page.request({ op: "install", key: "k", url: "https://dl.kavlo.ir/x.AppImage" });
    await settle();
    for (let i = 0; i < 2; ++i) {
        clock.advance(29000);
        body.push(pattern(MiB, i));
        await settle();
    }
    // The chunk is with the shell, which takes its time; no read is waiting meanwhile.
    clock.advance(120000);
    await settle();
    chunk.resolve(2 * MiB);
    await settle();
    clock.advance(29000);
    body.push(pattern(10, 3));
    await settle();
    clock.advance(29000);
    body.end();
    await settle();
    assert.deepEqual(states(page), ["downloading", "verifying", "installing", "installed"]);
    assert.equal(clock.pendingTimers(), 0);
});

test("a length under a content coding is not announced to the shell", async () => {
    const as = (type) => (response) => Object.defineProperty(response, "type", { value: type });
    const cases = [
        { what: "gzip", headers: { "Content-Length": "3", "Content-Encoding": "gzip" }, size: undefined, total: null, progress: 5 },
        { what: "gzip with a catalogue size", headers: { "Content-Length": "3", "Content-Encoding": "gzip" }, size: 5, total: 5, progress: 5 },
        { what: "identity", headers: { "Content-Length": "5", "Content-Encoding": "identity" }, size: undefined, total: 5, progress: 5 },
        { what: "cross-origin, coding hidden", headers: { "Content-Length": "5" }, type: "cors", size: undefined, total: null, progress: 5 },
        { what: "cross-origin, identity exposed", headers: { "Content-Length": "5", "Content-Encoding": "identity" }, type: "cors", size: undefined, total: 5, progress: 5 },
    ];
    for (const c of cases) {
        const fetch = fakeFetch(() => (c.type ? as(c.type) : (r) => r)(okResponse(new Uint8Array(5), c.headers)));
        const page = storeWindow({ fetch, handlers: { kavlo_tolvex_install: () => Promise.resolve({ exit: 0, path: "/p" }) } });
        page.request({ op: "install", key: "k", url: "https://dl.kavlo.ir/x.deb", size: c.size });
        await settle();
        assert.deepEqual(page.calls[0].args, { filename: "x.deb", total: c.total }, c.what);
        assert.equal(page.answers().filter((a) => a.op === "progress").at(-1).total, c.progress, c.what);
        assert.equal(lastState(page).state, "installed", c.what);
    }
});

test("a cancelled download ends as cancelled and drops the shell's download", async () => {
    const cases = [
        { what: "fetch honours the abort", honoursAbort: true, reason: "The operation was aborted." },
        { what: "fetch ignores the abort", honoursAbort: false, reason: "cancelled" },
        { what: "no AbortController", honoursAbort: false, abortController: false, reason: "cancelled" },
    ];
    for (const c of cases) {
        const body = manualBody();
        let signal;
        const fetch = fakeFetch((url, options) => {
            signal = options.signal;
            signal?.addEventListener("abort", () => {
                if (c.honoursAbort)
                    body.error(new DOMException("The operation was aborted.", "AbortError"));
            });
            return okResponse(body.stream);
        });
        const page = storeWindow({ fetch, abortController: c.abortController !== false });
        page.request({ op: "install", key: "k", url: "https://dl.kavlo.ir/x.deb" });
        await settle();
        body.push(pattern(10, 0));
        await settle();
        page.request({ op: "cancel", key: "k" });
        if (!c.honoursAbort)
            body.push(pattern(10, 1));
        await settle();
        assert.equal(signal?.aborted, c.abortController === false ? undefined : true, c.what);
        assert.deepEqual(states(page), ["downloading", "cancelled"], c.what);
        assert.equal(lastState(page).reason, c.reason, c.what);
        assert.deepEqual(page.calls.map((call) => call.name), ["kavlo_tolvex_begin", "kavlo_tolvex_cancel"], c.what);

        // The job is gone: a further cancel does nothing.
        const replies = page.replies.length;
        page.request({ op: "cancel", key: "k" });
        await settle();
        assert.equal(page.replies.length, replies, c.what);
        assert.equal(page.calls.length, 2, c.what);
    }
});

test("a cancel while installing leaves the final state to the install", async () => {
    const cases = [
        { answer: (d) => d.resolve({ exit: 0, path: "/p/T.AppImage" }), final: "installed" },
        { answer: (d) => d.resolve({ exit: 126 }), final: "failed" },
        { answer: (d) => d.reject("incomplete download"), final: "cancelled", reason: "incomplete download" },
    ];
    for (const c of cases) {
        const install = deferred();
        const fetch = fakeFetch(() => okResponse(new Uint8Array(4)));
        const page = storeWindow({ fetch, handlers: { kavlo_tolvex_install: () => install.promise } });
        page.request({ op: "install", key: "k", url: "https://dl.kavlo.ir/T.AppImage" });
        await settle();
        page.request({ op: "cancel", key: "k" });
        c.answer(install);
        await settle();
        assert.equal(lastState(page).state, c.final);
        if (c.reason)
            assert.equal(lastState(page).reason, c.reason);
    }
});

test("a cancel for a key without a job posts and calls nothing", async () => {
    const page = storeWindow();
    page.request({ op: "cancel", key: "nothing" });
    await settle();
    assert.deepEqual(page.texts(), [HELLO]);
    assert.deepEqual(page.calls, []);
});

test("a job replaced under the same key stays cancellable after the old one ends", async () => {
    const first = manualBody();
    const second = manualBody();
    const bodies = [first, second];
    const fetch = fakeFetch(() => okResponse(bodies.shift().stream));
    const page = storeWindow({ fetch });
    page.request({ op: "install", key: "k", url: "https://dl.kavlo.ir/a.deb" });
    await settle();
    page.request({ op: "install", key: "k", url: "https://dl.kavlo.ir/b.deb" });
    await settle();
    first.error(new TypeError("network lost"));
    await settle();
    assert.equal(lastState(page).reason, "network lost");

    page.request({ op: "cancel", key: "k" });
    second.push(pattern(1, 0));
    await settle();
    assert.deepEqual(lastState(page), { kavloTolvexReply: 1, op: "state", key: "k", state: "cancelled", reason: "cancelled" });
});

test("every reply names itself first", async () => {
    const fetch = fakeFetch(() => okResponse(new Uint8Array(1)));
    const page = storeWindow({ fetch, handlers: { kavlo_tolvex_install: () => Promise.resolve({ exit: 0, path: "/p" }) } });
    page.request({ op: "installed", id: 1 });
    page.request({ op: "launch", id: 2, path: "/p" });
    page.request({ op: "install", key: "k", url: "https://dl.kavlo.ir/p.AppImage" });
    page.request({ op: "install", key: "j", url: "https://evil.example/p.AppImage" });
    await settle();
    assert.ok(page.replies.length >= 8);
    for (const r of page.replies) {
        assert.equal(Object.keys(JSON.parse(r.text))[0], "kavloTolvexReply", r.text);
        assert.equal(r.targetOrigin, "https://panel.kavlo.ir");
    }
});
