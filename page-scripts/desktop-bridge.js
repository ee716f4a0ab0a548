(function () {
    "use strict";

    // Panel pages post kavlo.tts.* messages to window.parent; in the desktop window that is
    // the top window itself, so they are answered here through the shell's speech commands.

    if (window.__KAVLO_DESKTOP_BRIDGE_INSTALLED__)
        return;
    window.__KAVLO_DESKTOP_BRIDGE_INSTALLED__ = true;
    window.__KAVLO_DESKTOP__ = true;

    // Filled in by the build from its MAKER_DOMAIN setting, which the permission manifest follows too.
    var MAKER_DOMAIN = "${MAKER_DOMAIN}";
    var MAX_TEXT = 400;
    var DEFAULT_LANG = "fa-IR";
    var TYPE_PREFIX = "kavlo.tts.";

    var nativeTtsProbed = false;
    var nativeTtsAvailable = false;

    function invoke(name, args) {
        try {
            var shell = window.__SHELL__;
            if (shell && typeof shell.invoke === "function")
                return shell.invoke(name, args);
        } catch (e) {
        }
        return null;
    }

    // For calls whose answer nobody waits for: a rejection must not surface in the page.
    function invokeAndForget(name, args) {
        var pending = invoke(name, args);
        if (pending && typeof pending.then === "function")
            pending.then(undefined, function () {});
    }

    function isTrustedOrigin(origin) {
        if (origin === window.location.origin)
            return true;
        var host;
        try {
            host = new URL(origin).hostname;
        } catch (e) {
            return false;
        }
        return host === MAKER_DOMAIN
            || host.endsWith("." + MAKER_DOMAIN)
            || host === "localhost"
            || host === "127.0.0.1";
    }

    function probeNativeTts() {
        if (nativeTtsProbed)
            return Promise.resolve(nativeTtsAvailable);
        nativeTtsProbed = true;
        var pending = invoke("tts_available", {});
        if (!pending || typeof pending.then !== "function") {
            nativeTtsAvailable = false;
            return Promise.resolve(false);
        }
        return Promise.resolve(pending).then(function (available) {
            nativeTtsAvailable = !!available;
            return nativeTtsAvailable;
        }, function () {
            nativeTtsAvailable = false;
            return false;
        });
    }

    function isHighSurrogate(code) {
        return code >= 0xd800 && code <= 0xdbff;
    }

    function speechText(text) {
        if (typeof text !== "string")
            return "";
        var cut = text.slice(0, MAX_TEXT);
        // Cutting between the halves of a pair would hand the shell text that is not Unicode.
        if (cut.length === MAX_TEXT && isHighSurrogate(cut.charCodeAt(MAX_TEXT - 1)))
            cut = cut.slice(0, MAX_TEXT - 1);
        return cut.trim();
    }

    function speechRate(rate) {
        return typeof rate === "number" && rate > 0 && rate <= 2 ? rate : 1.0;
    }

    function speak(data) {
        var text = speechText(data.text);
        if (!text)
            return;
        var lang = typeof data.lang === "string" ? data.lang : DEFAULT_LANG;
        var rate = speechRate(data.rate);
        probeNativeTts().then(function (available) {
            if (available)
                invokeAndForget("tts_speak", { text: text, lang: lang, rate: rate });
        });
    }

    function stop() {
        if (nativeTtsAvailable)
            invokeAndForget("tts_stop", {});
    }

    function answerPing(event) {
        probeNativeTts().then(function (available) {
            if (!available)
                return;
            try {
                var target = event.source || window;
                // "null" is not a valid target origin: postMessage would throw.
                target.postMessage({ type: "kavlo.tts.pong" }, event.origin === "null" ? "*" : event.origin);
            } catch (e) {
            }
        });
    }

    function onMessage(event) {
        try {
            var data = event.data;
            if (!data || typeof data.type !== "string" || data.type.indexOf(TYPE_PREFIX) !== 0)
                return;
            if (!isTrustedOrigin(event.origin))
                return;
            if (data.type === "kavlo.tts.speak")
                speak(data);
            else if (data.type === "kavlo.tts.stop")
                stop();
            else if (data.type === "kavlo.tts.ping")
                answerPing(event);
        } catch (e) {
        }
    }

    window.addEventListener("message", onMessage);
})();
