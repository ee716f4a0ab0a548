(function () {
    "use strict";

    // The add-on store page asks for installs over window messages. The download is made here,
    // with the page's own credentials, and streamed to the shell in base64 chunks, so the user
    // sees no save dialog and the store's own button can start the installed program.

    var STORE_PATH = "/app/tolvex-desktop";
    // Filled in by the build from its MAKER_DOMAIN setting, as in the desktop bridge.
    var MAKER_DOMAIN = "${MAKER_DOMAIN}";
    var CHUNK_BYTES = 2 << 20;
    var BYTE_TEXT_SLICE = 0x8000;
    var PROGRESS_INTERVAL_MS = 500;
    var SIZE_TOLERANCE_BYTES = 4096;
    // A download that brings nothing for this long is given up: a stalled server would otherwise hold
    // the job, and the shell's open file, for ever.
    var STALL_MS = 30000;
    var STALLED = "download stalled: no data for 30 s";
    var MAKER_ADDRESS = new RegExp("^https://(?:[a-z0-9-]+\\.)*" + MAKER_DOMAIN.replace(/\./g, "\\.") + "/", "i");

    var path = window.location.pathname;
    if (path !== STORE_PATH && path.indexOf(STORE_PATH + "/") !== 0)
        return;
    if (!window.__SHELL__ && !window.__SHELL_IPC__)
        return;

    var jobs = new Map();
    // The job whose begin was sent last, until it gives the shell's one add-on download up: only that
    // job may write to it, install it or cancel it. It owns it from the moment its begin goes out, as
    // the shell takes calls in the order they are sent: anything another job sends after that would
    // reach the new download.
    var openJob = null;

    function shellInvoke(name, args) {
        var shell = window.__SHELL__;
        if (shell && typeof shell.invoke === "function")
            return shell.invoke(name, args);
        var ipc = window.__SHELL_IPC__;
        if (ipc && typeof ipc.invoke === "function")
            return ipc.invoke(name, args);
        throw new Error("no shell");
    }

    // Always a promise, so a missing shell or a throwing call fails like a rejected one.
    function invoke(name, args) {
        return new Promise(function (resolve) {
            resolve(shellInvoke(name, args || {}));
        });
    }

    // Field order is part of the reply format: the marker comes first.
    function reply(fields) {
        try {
            window.postMessage(Object.assign({ kavloTolvexReply: 1 }, fields), window.location.origin);
        } catch (e) {
        }
    }

    function replyState(key, state, extra) {
        reply(Object.assign({ op: "state", key: key, state: state }, extra));
    }

    function failureText(failure) {
        return failure && typeof failure.message === "string" ? failure.message : String(failure);
    }

    function resolveAddress(url) {
        try {
            return new URL(url, window.location.href).href;
        } catch (e) {
            return url;
        }
    }

    function isMakerAddress(address) {
        return typeof address === "string" && MAKER_ADDRESS.test(address);
    }

    function fileNameOf(address, key) {
        var segments = address.split("?")[0].split("/");
        var last = segments[segments.length - 1];
        if (!last)
            return key + ".exe";
        try {
            return decodeURIComponent(last);
        } catch (e) {
            // A malformed escape: the shell cleans whatever name it is given.
            return last;
        }
    }

    function toBase64(bytes) {
        if (typeof bytes.toBase64 === "function")
            return bytes.toBase64();
        var text = "";
        for (var i = 0; i < bytes.length; i += BYTE_TEXT_SLICE)
            text += String.fromCharCode.apply(null, bytes.subarray(i, i + BYTE_TEXT_SLICE));
        return btoa(text);
    }

    // Takes the first `length` bytes off the pending blocks, splitting a block where the chunk ends.
    function takeBytes(blocks, length) {
        var first = blocks[0];
        if (first.length >= length) {
            if (first.length === length)
                blocks.shift();
            else
                blocks[0] = first.subarray(length);
            return first.subarray(0, length);
        }
        var joined = new Uint8Array(length);
        var offset = 0;
        while (offset < length) {
            var block = blocks[0];
            var part = Math.min(block.length, length - offset);
            joined.set(part === block.length ? block : block.subarray(0, part), offset);
            offset += part;
            if (part === block.length)
                blocks.shift();
            else
                blocks[0] = block.subarray(part);
        }
        return joined;
    }

    // Settles as `promise` does, or fails with STALLED when it has not settled within STALL_MS.
    function unlessStalled(promise) {
        return new Promise(function (resolve, reject) {
            var timer = setTimeout(function () {
                reject(new Error(STALLED));
            }, STALL_MS);
            promise.then(function (value) {
                clearTimeout(timer);
                resolve(value);
            }, function (failure) {
                clearTimeout(timer);
                reject(failure);
            });
        });
    }

    // The job's call to the shell about its own download: it goes out only while the job owns the
    // download, and names it by the begin's answer, so the shell refuses it for any other.
    function invokeOwned(job, name, args) {
        if (openJob !== job)
            return Promise.reject(new Error("no download in progress"));
        if (typeof job.path === "string")
            args.path = job.path;
        return invoke(name, args);
    }

    function removeJob(key, job) {
        if (jobs.get(key) === job)
            jobs.delete(key);
    }

    // Reads the body into the shell's open download in chunks of at most CHUNK_BYTES, each sent only
    // once the previous one is answered; answers the number of bytes read.
    async function streamBody(key, job, reader, total, arrived) {
        var received = 0;
        var pending = [];
        var pendingLength = 0;
        var lastTime = arrived;
        var lastReceived = 0;

        async function send(length) {
            if (job.cancelled)
                throw new Error("cancelled");
            // Once another job's begin has gone out, this job's chunks must not follow it.
            if (openJob !== job)
                throw new Error("no download in progress");
            var data = toBase64(takeBytes(pending, length));
            pendingLength -= length;
            await invokeOwned(job, "kavlo_tolvex_chunk", { data: data });
        }

        for (;;) {
            var read = await unlessStalled(reader.read());
            if (job.cancelled)
                throw new Error("cancelled");
            if (read.done) {
                if (pendingLength)
                    await send(pendingLength);
                return received;
            }
            var block = read.value;
            pending.push(block);
            pendingLength += block.length;
            received += block.length;
            var now = Date.now();
            if (now - lastTime >= PROGRESS_INTERVAL_MS) {
                var rate = (received - lastReceived) * 1000 / (now - lastTime);
                reply({ op: "progress", key: key, received: received, total: total, rate: rate });
                lastTime = now;
                lastReceived = received;
            }
            // One read may bring far more than a chunk: it goes out in several.
            while (pendingLength >= CHUNK_BYTES)
                await send(CHUNK_BYTES);
        }
    }

    async function download(request, job, address, fileName) {
        var key = request.key;
        var options = { credentials: "include" };
        if (job.controller)
            options.signal = job.controller.signal;
        var response = await unlessStalled(fetch(address, options));
        var arrived = Date.now();
        job.body = response.body;
        // The maker's rule holds for where the body comes from, after any redirect.
        if (!isMakerAddress(response.url || address))
            throw new Error("not a Kavlo address");
        // Only a plain 200 is the whole file: a partial (206) or empty reply would install a fragment.
        if (response.status !== 200 || !response.body)
            throw new Error("download " + response.status);
        // Content-Length is the size as sent: under a content coding the page reads the decoded bytes,
        // which are more. The shell holds the download to the size it is told, so it is told only a
        // length known to be uncoded; a cross-origin response hides its coding unless it exposes it.
        var coding = (response.headers.get("Content-Encoding") || "").trim().toLowerCase();
        var length = coding && coding !== "identity" ? 0 : Number(response.headers.get("Content-Length")) || 0;
        var hidden = !coding && (response.type === "cors" || response.type === "opaque");
        var total = length || request.size || 0;
        var announced = (hidden ? 0 : length) || request.size || 0;
        job.reader = response.body.getReader();
        var previous = openJob;
        openJob = job;
        var path;
        try {
            path = await invoke("kavlo_tolvex_begin", { filename: fileName, total: announced || null });
        } catch (failure) {
            // A refused begin replaced nothing: the download open before it is its job's again, if that
            // job is still running and nobody else has begun since.
            if (openJob === job && previous && !previous.ended)
                openJob = previous;
            throw failure;
        }
        if (openJob !== job)
            throw new Error("no download in progress");
        job.path = path;
        job.begun = true;
        var received = await streamBody(key, job, job.reader, total, arrived);
        reply({ op: "progress", key: key, received: received, total: total || received, rate: 0 });
        return received;
    }

    // Stops the job's download and lets go of its body, so a failed job neither keeps fetching nor
    // holds what arrived.
    function release(job) {
        try {
            if (job.controller)
                job.controller.abort();
        } catch (e) {
        }
        var stream = job.reader || job.body;
        job.reader = job.body = null;
        if (stream)
            stream.cancel().catch(function () {});
    }

    async function install(request) {
        var key = request.key;
        var address = resolveAddress(request.url);
        if (!isMakerAddress(address)) {
            replyState(key, "failed", { reason: "not a Kavlo address" });
            return;
        }
        var job = { cancelled: false, controller: typeof AbortController === "function" ? new AbortController() : null };
        jobs.set(key, job);
        var fileName = fileNameOf(address, key);
        replyState(key, "downloading");
        var answer;
        try {
            var received = await download(request, job, address, fileName);
            replyState(key, "verifying");
            if (request.size && Math.abs(received - request.size) > SIZE_TOLERANCE_BYTES)
                throw new Error("size differs from the catalogue");
            replyState(key, "installing");
            // The install takes the download out of the shell, whatever its outcome.
            var installing = invokeOwned(job, "kavlo_tolvex_install", { kind: request.kind || null });
            if (openJob === job)
                openJob = null;
            answer = await installing;
        } catch (failure) {
            job.ended = true;
            var cancelled = job.cancelled;
            removeJob(key, job);
            release(job);
            // Only this job's own download, and only while no other job's begin has gone out since.
            if (openJob === job) {
                if (job.begun)
                    invokeOwned(job, "kavlo_tolvex_cancel", {}).catch(function () {});
                openJob = null;
            }
            replyState(key, cancelled ? "cancelled" : "failed", { reason: failureText(failure) });
            return;
        }
        job.ended = true;
        removeJob(key, job);
        if (answer && answer.exit === 0)
            replyState(key, "installed", { path: typeof answer.path === "string" ? answer.path : "" });
        else
            replyState(key, "failed", { reason: "installer exit " + (answer ? answer.exit : "?") });
    }

    function cancel(request) {
        var job = jobs.get(request.key);
        if (!job)
            return;
        job.cancelled = true;
        try {
            if (job.controller)
                job.controller.abort();
        } catch (e) {
        }
    }

    function listInstalled(request) {
        invoke("kavlo_tolvex_installed", {}).then(function (apps) {
            reply({ op: "installed", id: request.id, apps: Array.isArray(apps) ? apps : [] });
        }, function () {
            reply({ op: "installed", id: request.id, apps: [] });
        });
    }

    function launch(request) {
        var target = request.path == null ? "" : String(request.path);
        invoke("kavlo_tolvex_launch", { path: target }).then(function () {
            reply({ op: "launched", id: request.id });
        }, function (failure) {
            reply({ op: "launched", id: request.id, error: failureText(failure) });
        });
    }

    function replyHello() {
        reply({ op: "hello", ok: true });
    }

    function onMessage(event) {
        try {
            if (event.source !== window)
                return;
            var request = event.data;
            if (!request || typeof request !== "object" || request.kavloTolvex !== 1)
                return;
            switch (request.op) {
            case "hello":
                replyHello();
                break;
            case "installed":
                listInstalled(request);
                break;
            case "launch":
                launch(request);
                break;
            case "cancel":
                cancel(request);
                break;
            case "install":
                install(request).catch(function () {});
                break;
            }
        } catch (e) {
        }
    }

    window.addEventListener("message", onMessage);
    // This runs at document start, before any script of the page could listen: posted now, the hello
    // would be dispatched to no one whenever the parser yields before the page's listener exists.
    var doc = window.document;
    if (doc && doc.readyState === "loading")
        doc.addEventListener("DOMContentLoaded", replyHello, { once: true });
    else
        replyHello();
})();
