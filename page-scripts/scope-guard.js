(function () {
    "use strict";

    // The root of the panel host is the platform's launcher, which the server also answers for
    // unknown addresses. Apps hosted under /app/<name> sometimes send the window there; this
    // brings the window back to its start address instead of leaving it on the launcher.

    if (window.__KV_SCOPE_GUARD__)
        return;

    var KEEP_PARAMS = ["auth", "next", "redirect", "share", "kavlo_sso", "signin", "login", "ticket"];
    var LAUNCHER_ENTRY_PATHS = ["", "/", "/index.html", "/index.htm", "/home"];
    var BROWSER_PANEL_PATH = "/app/browser";
    var BOUNCE_KEY = "kavlo.scope.bounce";
    var BOUNCE_WINDOW_MS = 15000;
    var MAX_STORED_BOUNCES = 3;
    var MARKER_KEY = "kvb";
    var MAX_MARKED_BOUNCES = 2;

    function parseUrl(text) {
        try {
            return new URL(text);
        } catch (e) {
            return null;
        }
    }

    // By origin, not by scheme and host: a blob: address has the origin of the document that made it.
    function sameOrigin(a, b) {
        return a.origin === b.origin;
    }

    function isLauncherEntry(path) {
        return LAUNCHER_ENTRY_PATHS.indexOf(path) !== -1;
    }

    // "/app/<name>" of the start address, or "" when the start is not under /app/.
    function ownPanelPath(path) {
        var match = /^\/app\/([^/]+)/.exec(path);
        return match ? "/app/" + match[1] : "";
    }

    function hasKeepParam(url) {
        return KEEP_PARAMS.some(function (key) {
            return url.searchParams.has(key);
        });
    }

    function scopeTarget(startText, currentText, referrerText) {
        var start = parseUrl(startText);
        var current = parseUrl(currentText);
        if (!start || !current || !sameOrigin(start, current))
            return "";
        var panel = ownPanelPath(start.pathname);
        if (!panel || panel === BROWSER_PANEL_PATH)
            return "";
        var path = current.pathname;
        if (path === panel || path.indexOf(panel + "/") === 0)
            return "";
        if (hasKeepParam(current))
            return "";
        if (isLauncherEntry(path))
            return start.href;
        var referrer = referrerText ? parseUrl(referrerText) : null;
        // A page opened from the launcher's entry belongs to the launcher, whichever panel it names.
        if (referrer && sameOrigin(referrer, start) && isLauncherEntry(referrer.pathname))
            return start.href;
        return "";
    }

    function toInt32(value) {
        return value | 0;
    }

    function storedBounceCount(text, now) {
        if (!text)
            return 0;
        var record = JSON.parse(text);
        if (record && typeof record.t === "number" && now - record.t < BOUNCE_WINDOW_MS
            && typeof record.n === "number")
            return toInt32(record.n);
        return 0;
    }

    // Throws when the session storage cannot be used; the caller then falls back to the marker.
    function bounceWithStorage(target) {
        var storage = window.sessionStorage;
        var now = Date.now();
        var count = storedBounceCount(storage.getItem(BOUNCE_KEY), now);
        if (count >= MAX_STORED_BOUNCES)
            return;
        storage.setItem(BOUNCE_KEY, JSON.stringify({ n: count + 1, t: now }));
        window.location.replace(target);
    }

    function bounceWithMarker(current, target) {
        var match = /[?&]kvb=(\d+)/.exec(current);
        var count = match ? toInt32(Number(match[1])) : 0;
        if (count >= MAX_MARKED_BOUNCES)
            return;
        var marked = new URL(target);
        marked.searchParams.set(MARKER_KEY, String(count + 1));
        window.location.replace(marked.href);
    }

    function documentReferrer() {
        try {
            return String(window.document.referrer || "");
        } catch (e) {
            return "";
        }
    }

    function run() {
        if (window.top !== window)
            return;
        var start = window.__KV_PANEL_URL;
        if (typeof start !== "string" || !start)
            return;
        var current = window.location.href;
        var target = scopeTarget(start, current, documentReferrer());
        if (!target)
            return;
        try {
            bounceWithStorage(target);
        } catch (e) {
            bounceWithMarker(current, target);
        }
    }

    window.__KV_SCOPE_GUARD__ = true;
    window.__kvScopeTarget = scopeTarget;
    try {
        run();
    } catch (e) {
    }
})();
