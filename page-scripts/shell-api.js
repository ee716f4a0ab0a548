// The page side of the shell's IPC: window.__SHELL__ (invoke, listen) and window.__SHELL_IPC__ (invoke).
// The shell's web-process module runs this function in the main frame's main world of every document,
// before any script of the page, and hands it `post(command, body, done)`, the only way to the shell;
// `post` answers at once with an error text when the call goes nowhere, else `done(ok, text)` comes
// later. It gets back the event dispatcher, which only it calls.
// Nothing here admits a call: the shell judges the document the call came from.
(function (post) {
    "use strict";
    if (window.__SHELL_IPC__) return false;

    // Taken now, before page code can replace them; everything later goes through these alone.
    const stringify = JSON.stringify;
    const parse = JSON.parse;
    const keys = Object.keys;
    const create = Object.create;
    const freeze = Object.freeze;
    const defineProperty = Object.defineProperty;
    const isArray = Array.isArray;
    const toText = String;
    const PromiseType = Promise;
    const queue = queueMicrotask;
    const later = setTimeout;
    // Bounds the shell applies too; checked here first so that an oversized or endlessly shared
    // argument graph costs the page, not the shell.
    const MAX_CALL = 16 * 1024 * 1024;
    const MAX_NODES = 1 << 20;
    const TOO_LARGE = "the call is larger than 16 MiB";
    // A string member this long travels as plain text after the other members, so the shell need
    // not parse megabytes of base64 one character at a time.
    const LARGE_MEMBER = 64 * 1024;

    // Handler id -> { event, callback }; integer keys keep the order of registration.
    const listeners = create(null);
    let nextListenerId = 1;

    function errorText(error) {
        return error && typeof error.message === "string" ? error.message : toText(error);
    }

    // The one string member of at least LARGE_MEMBER characters, when there is exactly one.
    function largeStringMember(args, names) {
        if (args === null || typeof args !== "object" || isArray(args)) return null;
        let name = null;
        for (let i = 0; i < names.length; i++) {
            const value = args[names[i]];
            if (typeof value !== "string" || value.length < LARGE_MEMBER) continue;
            if (name !== null) return null;
            name = names[i];
        }
        return name;
    }

    // JSON text of the arguments, refusing graphs whose expansion would be too large.
    function argumentsText(value) {
        let nodes = 0;
        const text = stringify(value, function (key, member) {
            if (++nodes > MAX_NODES) throw TOO_LARGE;
            return member;
        });
        if (text !== undefined && text.length > MAX_CALL) throw TOO_LARGE;
        return text;
    }

    // Sends one call; later exactly one of resolve(value) and reject(text) runs, in a microtask of
    // this document: never inside the shell's module, so an answer runs no page code there.
    function request(cmd, args, resolve, reject) {
        const settle = (ok, text) => queue(() => {
            if (!ok) return reject(text);
            let value;
            try { value = parse(text); } catch (error) { return reject(errorText(error)); }
            resolve(value);
        });
        if (args === undefined) args = {};
        let body;
        try {
            const names = args !== null && typeof args === "object" ? keys(args) : [];
            const large = largeStringMember(args, names);
            if (large !== null) {
                const rest = create(null);
                for (let i = 0; i < names.length; i++)
                    if (names[i] !== large) rest[names[i]] = args[names[i]];
                body = "@" + stringify(large) + "\n" + argumentsText(rest) + "\n" + args[large];
            } else {
                body = argumentsText(args);
            }
            if (body === undefined) body = "null";
            if (body.length > MAX_CALL) throw TOO_LARGE;
        } catch (error) {
            return settle(false, errorText(error));
        }
        const refusal = post(toText(cmd), body, settle);
        if (typeof refusal === "string") settle(false, refusal);
    }

    function invoke(cmd, args) {
        return new PromiseType((resolve, reject) => request(cmd, args, resolve, reject));
    }

    function listen(event, callback) {
        const name = toText(event);
        const id = nextListenerId++;
        listeners[id] = { event: name, callback };
        const unlisten = () => {
            delete listeners[id];
            return invoke("plugin:event|unlisten", { event: name, eventId: id });
        };
        return new PromiseType((resolve, reject) => request("plugin:event|listen", { event: name, handler: id },
            () => resolve(unlisten), (error) => {
                delete listeners[id];
                reject(error);
            }));
    }

    // Called by the shell's module with the event name and its payload as JSON text.
    function dispatchEvent(event, payloadJson) {
        let payload = null;
        try { payload = parse(payloadJson); } catch (e) { return; }
        const ids = keys(listeners);
        for (let i = 0; i < ids.length; i++) {
            const entry = listeners[ids[i]];
            if (!entry || entry.event !== event) continue;
            try { entry.callback({ event, payload }); } catch (e) { later(() => { throw e; }); }
        }
    }

    const internal = freeze({ invoke });
    const api = freeze({ invoke, listen });
    defineProperty(window, "__SHELL_IPC__", { value: internal, writable: false, configurable: false });
    defineProperty(window, "__SHELL__", { value: api, writable: false, configurable: false });
    return freeze({ event: dispatchEvent });
})
