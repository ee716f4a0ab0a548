// The page side of the shell's IPC: window.__SHELL__ (invoke, listen) and window.__SHELL_IPC__ (invoke).
// Injected into the top frame only, before any other script of the page.
(function () {
    "use strict";
    if (window.__SHELL_IPC__) return;

    const KEY = __SHELL_INVOKE_KEY__;
    // Calls whose arguments are larger than this travel as a scheme POST: reading a request body
    // costs the main thread far less than converting a large script message.
    const LARGE_CALL = 64 * 1024;

    // Taken now, before page code can replace them.
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
    const postMessage = handler ? handler.postMessage.bind(handler) : null;
    const fetchCall = window.fetch.bind(window);
    const stringify = JSON.stringify;
    const parse = JSON.parse;

    const listeners = new Map();
    let nextListenerId = 1;

    function errorText(error) {
        return error && typeof error.message === "string" ? error.message : String(error);
    }

    // The one string member of at least LARGE_CALL characters, when there is exactly one: it then travels
    // as plain text after the other members, so the shell need not parse it.
    function largeStringMember(args) {
        if (args === null || typeof args !== "object" || Array.isArray(args)) return null;
        let name = null;
        for (const key of Object.keys(args)) {
            const value = args[key];
            if (typeof value !== "string" || value.length < LARGE_CALL) continue;
            if (name !== null) return null;
            name = key;
        }
        return name;
    }

    function viaScheme(cmd, body) {
        return fetchCall("ipc://localhost/", { method: "POST", body: KEY + "\n" + cmd + "\n" + body })
            .then((response) => response.text().then((text) => {
                if (response.ok) return parse(text);
                throw text;
            }), (error) => { throw errorText(error); });
    }

    function invoke(cmd, args) {
        if (args === undefined) args = {};
        const large = largeStringMember(args);
        if (large !== null) {
            const rest = {};
            for (const key of Object.keys(args)) if (key !== large) rest[key] = args[key];
            let head;
            try { head = "@" + stringify(large) + "\n" + stringify(rest) + "\n"; } catch (error) { return Promise.reject(errorText(error)); }
            return viaScheme(String(cmd), head + args[large]);
        }
        let body;
        try { body = stringify(args); } catch (error) { return Promise.reject(errorText(error)); }
        if (postMessage && body !== undefined && body.length < LARGE_CALL) {
            try {
                return postMessage({ key: KEY, cmd: String(cmd), args: args })
                    .then((value) => value, (error) => { throw errorText(error); });
            } catch (error) {
                return Promise.reject(errorText(error));
            }
        }
        return viaScheme(String(cmd), body);
    }

    function listen(event, callback) {
        const id = nextListenerId++;
        listeners.set(id, { event: String(event), callback });
        return invoke("plugin:event|listen", { event: String(event), handler: id }).then(() => () => {
            listeners.delete(id);
            return invoke("plugin:event|unlisten", { event: String(event), eventId: id });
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
            try { entry.callback({ event, payload }); } catch (e) { setTimeout(() => { throw e; }); }
        }
    }

    const internal = Object.freeze({ invoke, __event: dispatchEvent });
    const api = Object.freeze({ invoke, listen });
    Object.defineProperty(window, "__SHELL_IPC__", { value: internal, writable: false, configurable: false });
    Object.defineProperty(window, "__SHELL__", { value: api, writable: false, configurable: false });
})();
