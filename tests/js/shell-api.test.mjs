import test from "node:test";
import assert from "node:assert/strict";
import vm from "node:vm";
import { pageScript, plain, settle } from "./page-sandbox.mjs";

const TOO_LARGE = "the call is larger than 16 MiB";

// The bundle as the web-process module runs it: evaluated in the page's realm, then called with the
// native `post`. Here `post` records each call and leaves its `done` to the test.
function install(win = {}, refusal = undefined) {
    win.window = win;
    win.setTimeout = setTimeout;
    win.queueMicrotask = queueMicrotask;
    vm.createContext(win);
    const posts = [];
    const post = (cmd, body, done) => {
        posts.push({ cmd, body, done });
        return refusal;
    };
    const bundle = vm.runInContext(pageScript("shell-api.js"), win, { filename: "shell-api.js" });
    const installed = bundle(post);
    return { win, posts, installed, again: () => bundle(post) };
}

test("installs once, frozen, and only the first installation counts", () => {
    const { win, installed, again } = install();
    assert.equal(typeof installed.event, "function");
    assert.ok(Object.isFrozen(installed));
    assert.equal(again(), false);
    for (const name of ["__SHELL__", "__SHELL_IPC__"]) {
        const d = Object.getOwnPropertyDescriptor(win, name);
        assert.equal(d.writable, false, name);
        assert.equal(d.configurable, false, name);
        assert.ok(Object.isFrozen(d.value), name);
    }
    assert.deepEqual(Object.keys(win.__SHELL__).sort(), ["invoke", "listen"]);
});

test("bodies: JSON, or one large string member as plain text after the rest", () => {
    const large = "Q".repeat(64 * 1024);
    const cases = [
        { args: undefined, body: "{}" },
        { args: { filename: "a.deb", total: 5 }, body: '{"filename":"a.deb","total":5}' },
        { args: { data: large, total: 3 }, body: '@"data"\n{"total":3}\n' + large },
        // Two large members: no single one to set apart.
        { args: { a: large, b: large }, body: JSON.stringify({ a: large, b: large }) },
    ];
    for (const c of cases) {
        const { win, posts } = install();
        win.__SHELL__.invoke("kavlo_update_chunk", c.args);
        assert.equal(posts.length, 1);
        assert.equal(posts[0].cmd, "kavlo_update_chunk");
        assert.equal(posts[0].body, c.body);
    }
});

test("answers keep the key order of the shell's JSON text, refusals reject with their text", async () => {
    const { win, posts } = install();
    const answered = win.__SHELL__.invoke("kavlo_tolvex_installed");
    const refused = win.__SHELL_IPC__.invoke("kavlo_app_ready");
    const refusal = assert.rejects(refused, (error) => error === "Command kavlo_app_ready not allowed by ACL");
    posts[0].done(true, '[{"key":"k","location":"/l","name":"n","version":"1"}]');
    posts[1].done(false, "Command kavlo_app_ready not allowed by ACL");
    assert.deepEqual(plain((await answered).map((entry) => Object.keys(entry))), [["key", "location", "name", "version"]]);
    await refusal;
});

test("page code that replaces the globals afterwards changes nothing the bundle does", async () => {
    const { win, posts } = install();
    vm.runInContext("JSON.parse = () => 'forged'; JSON.stringify = () => 'forged'; String = () => 'forged';", win);
    const answer = win.__SHELL__.invoke("kavlo_app_ready", { n: 1 });
    assert.equal(posts[0].body, '{"n":1}');
    assert.equal(posts[0].cmd, "kavlo_app_ready");
    posts[0].done(true, '{"ok":true}');
    assert.deepEqual(plain(await answer), { ok: true });
});

test("oversized calls are refused before anything reaches the shell", async () => {
    const { win, posts } = install();
    const shared = vm.runInContext("let v = { leaf: 1 }; for (let i = 0; i < 30; i++) v = { a: v, b: v }; v", win);
    const cases = [
        { args: { v: shared } },
        { args: { data: "A".repeat(16 * 1024 * 1024 + 1) } },
        { args: { a: "A".repeat(9 * 1024 * 1024), b: "B".repeat(9 * 1024 * 1024) } },
    ];
    for (const c of cases)
        await assert.rejects(win.__SHELL__.invoke("kavlo_update_chunk", c.args), (error) => error === TOO_LARGE);
    assert.equal(posts.length, 0);
});

test("events reach the listeners of their name with the parsed payload", async () => {
    const { win, posts, installed } = install();
    const got = [];
    const listening = win.__SHELL__.listen("kv-e", (e) => got.push(plain(e)));
    posts[0].done(true, "1");
    const unlisten = await listening;
    assert.equal(posts[0].cmd, "plugin:event|listen");
    assert.equal(win.__SHELL_IPC__.__event, undefined);
    installed.event("kv-e", '{"n":1}');
    installed.event("other", '{"n":2}');
    assert.deepEqual(got, [{ event: "kv-e", payload: { n: 1 } }]);
    unlisten();
    installed.event("kv-e", '{"n":3}');
    await settle();
    assert.equal(got.length, 1);
    assert.equal(posts[1].cmd, "plugin:event|unlisten");
});

test("an answer runs no page code while the shell's module hands it over", async () => {
    const { win, posts } = install();
    // Page code that replaces what promises and iteration would use, and watches every `then`.
    vm.runInContext(`
        window.ran = [];
        const RealPromise = Promise;
        Promise = function (executor) { ran.push("Promise"); return new RealPromise(executor); };
        RealPromise.prototype.then = function () { ran.push("then"); };
        Object.defineProperty(Object.prototype, "then", { configurable: true, get() { ran.push("then getter"); } });
        const values = Array.prototype[Symbol.iterator];
        Array.prototype[Symbol.iterator] = function () { ran.push("iterator"); return Reflect.apply(values, this, []); };
        Object.getPrototypeOf(new Map().values()).next = function () { ran.push("map"); return { done: true }; };
    `, win);
    const answer = win.__SHELL__.invoke("kavlo_app_ready", { n: 1 });
    const listening = win.__SHELL__.listen("kv-e", () => {});
    const ranBefore = plain(win.ran);
    posts[0].done(true, '{"ok":true}');
    posts[1].done(true, "2");
    assert.deepEqual(plain(win.ran), ranBefore, "page code ran inside the answer");
    await settle();
    assert.equal(posts[0].body, '{"n":1}');
    vm.runInContext("delete Object.prototype.then;", win);
    assert.equal(typeof (await new Promise((resolve) => {
        // The promises are the engine's own: their reactions still run.
        Reflect.apply(Promise.prototype.then, listening, [resolve]);
    })), "function");
});

test("a call the module answers at once rejects with its text, later", async () => {
    const { win, posts } = install({}, "the calling document is no longer showing");
    // A rejection made inside the call would queue its reaction ahead of this microtask.
    const order = [];
    const answer = win.__SHELL__.invoke("kavlo_app_ready");
    answer.catch(() => order.push("rejected"));
    queueMicrotask(() => order.push("after the call"));
    assert.equal(posts.length, 1);
    await assert.rejects(answer, (error) => error === "the calling document is no longer showing");
    await settle();
    assert.deepEqual(order, ["after the call", "rejected"]);
});
