// The page side of the shell's IPC: window.__SHELL__ (invoke, listen) and window.__SHELL_IPC__ (invoke).
// The shell's web-process module runs this function in the main frame's main world of every document,
// before any script of the page, and hands it `post(command, body, done)`, the only way to the shell.
// Nothing here admits a call: the shell judges the document the call came from.
(function (post) {
    "use strict";
    if (window.__SHELL_IPC__) return false;

    // Taken now, before page code can replace them.
    const stringify = JSON.stringify;
    const parse = JSON.parse;
    const keys = Object.keys;
    const isArray = Array.isArray;
    const toText = String;
    const makePromise = (executor) => new Promise(executor);
    const later = setTimeout;
    // Bounds the shell applies too; checked here first so that an oversized or endlessly shared
    // argument graph costs the page, not the shell.
    const MAX_CALL = 16 * 1024 * 1024;
    const MAX_NODES = 1 << 20;
    const TOO_LARGE = "the call is larger than 16 MiB";
    // A string member this long travels as plain text after the other members, so the shell need
    // not parse megabytes of base64 one character at a time.
    const LARGE_MEMBER = 64 * 1024;

    const listeners = new Map();
    let nextListenerId = 1;

    function errorText(error) {
        return error && typeof error.message === "string" ? error.message : toText(error);
    }

    // The one string member of at least LARGE_MEMBER characters, when there is exactly one.
    function largeStringMember(args) {
        if (args === null || typeof args !== "object" || isArray(args)) return null;
        let name = null;
        for (const key of keys(args)) {
            const value = args[key];
            if (typeof value !== "string" || value.length < LARGE_MEMBER) continue;
            if (name !== null) return null;
            name = key;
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

    function send(cmd, body) {
        return makePromise((resolve, reject) => {
            post(cmd, body, (ok, text) => {
                if (!ok) return reject(text);
                try { resolve(parse(text)); } catch (error) { reject(errorText(error)); }
            });
        });
    }

    function invoke(cmd, args) {
        if (args === undefined) args = {};
        let body;
        try {
            const large = largeStringMember(args);
            if (large !== null) {
                const rest = {};
                for (const key of keys(args)) if (key !== large) rest[key] = args[key];
                body = "@" + stringify(large) + "\n" + argumentsText(rest) + "\n" + args[large];
            } else {
                body = argumentsText(args);
            }
            if (body === undefined) body = "null";
            if (body.length > MAX_CALL) throw TOO_LARGE;
            return send(toText(cmd), body);
        } catch (error) {
            return Promise.reject(errorText(error));
        }
    }

    function listen(event, callback) {
        const id = nextListenerId++;
        listeners.set(id, { event: toText(event), callback });
        return invoke("plugin:event|listen", { event: toText(event), handler: id }).then(() => () => {
            listeners.delete(id);
            return invoke("plugin:event|unlisten", { event: toText(event), eventId: id });
        }, (error) => {
            listeners.delete(id);
            throw error;
        });
    }

    // Called by the shell with the event name and its payload as JSON text.
    function dispatchEvent(event, payloadJson) {
        let payload = null;
        try { payload = parse(payloadJson); } catch (e) { return; }
        for (const entry of listeners.values()) {
            if (entry.event !== event) continue;
            try { entry.callback({ event, payload }); } catch (e) { later(() => { throw e; }); }
        }
    }

    const internal = Object.freeze({ invoke, __event: dispatchEvent });
    const api = Object.freeze({ invoke, listen });
    Object.defineProperty(window, "__SHELL_IPC__", { value: internal, writable: false, configurable: false });
    Object.defineProperty(window, "__SHELL__", { value: api, writable: false, configurable: false });
    return true;
})
