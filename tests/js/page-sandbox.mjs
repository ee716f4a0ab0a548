// Runs a page script from page-scripts/ in a fresh node:vm context whose global is a fake window.
import { readFileSync } from "node:fs";
import vm from "node:vm";

const scriptDir = new URL("../../page-scripts/", import.meta.url);

// The build settings that the build writes into the scripts' "${NAME}" placeholders (its defaults).
export const BUILD_SETTINGS = { MAKER_DOMAIN: "kavlo.ir" };

// A page script as the build embeds it.
export function pageScript(name, settings = BUILD_SETTINGS) {
    let text = readFileSync(new URL(name, scriptDir), "utf8");
    for (const [key, value] of Object.entries(settings))
        text = text.replaceAll(`"\${${key}}"`, JSON.stringify(value));
    return text;
}

// The window object is the context's global, as in a browser; `window` names it.
export function runInWindow(name, win, settings = BUILD_SETTINGS) {
    win.window = win;
    if (!vm.isContext(win))
        vm.createContext(win);
    vm.runInContext(pageScript(name, settings), win, { filename: name });
    return win;
}

// The window as the script sees it: the context's global proxy, not the object it was made from.
export function scriptGlobal(win) {
    return vm.runInContext("this", win);
}

// Values made inside the vm carry its prototypes; compare plain copies.
export function plain(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

// Lets every queued promise reaction run, inside the vm too (it shares the microtask queue).
export function settle() {
    return new Promise((resolve) => setImmediate(resolve));
}

export function deferred() {
    let resolve;
    let reject;
    const promise = new Promise((res, rej) => {
        resolve = res;
        reject = rej;
    });
    return { promise, resolve, reject };
}

// Date.now and timers on a clock the test moves: `advance(ms)` runs the timers that fall due on the
// way, in time order.
export function fakeClock(start = 1_700_000_000_000) {
    const clock = { now: start };
    let timers = [];
    let nextId = 1;
    clock.Date = { now: () => clock.now };
    clock.setTimeout = (fn, ms = 0) => {
        const id = nextId++;
        timers.push({ id, at: clock.now + Math.max(0, Number(ms) || 0), fn });
        return id;
    };
    clock.clearTimeout = (id) => {
        timers = timers.filter((t) => t.id !== id);
    };
    clock.pendingTimers = () => timers.length;
    clock.advance = (ms) => {
        const end = clock.now + ms;
        for (;;) {
            const due = timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
            if (!due)
                break;
            timers = timers.filter((t) => t !== due);
            clock.now = Math.max(clock.now, due.at);
            due.fn();
        }
        clock.now = end;
    };
    return clock;
}

// The window's "message" listeners, and a way to deliver an event to them.
export function messageTarget(win) {
    const listeners = [];
    win.addEventListener = (type, fn) => {
        if (type === "message")
            listeners.push(fn);
    };
    return {
        listeners,
        deliver(event) {
            for (const fn of listeners)
                fn(event);
        },
    };
}
