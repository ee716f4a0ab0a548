"""A Secret Service of the tests' own for the session bus it is started on, which misbehaves on demand.

    fake_secrets.py CONTROL LOG

CONTROL is a JSON file, read again whenever it changes: {"mode": ..., "secret": text or null,
"delay": seconds}. Modes: "normal" answers at once; "slow" answers every call after `delay`; "silent"
takes every call and never answers; "prompt" reports the item locked, and its unlock prompt never
completes (not even when dismissed). With a secret the service holds one item (any search matches
it); null means no item. LOG gets one line per method call received: "Interface.Member".

Needs the system's python3 with PyGObject (python3-gi): every method call is taken off the
connection by a filter, so that replies can be held back, and answered from the main loop.
"""

import json
import os
import sys
import time

from gi.repository import Gio, GLib

NAME = "org.freedesktop.secrets"
ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"
ITEM = COLLECTION + "/1"
SESSION = ROOT + "/session/1"
PROMPT = ROOT + "/prompt/1"
SECRET = "org.freedesktop.Secret."


class State:
    def __init__(self, control):
        self.control = control
        self.stamp = None
        self.mode = "normal"
        self.delay = 0.0
        self.secret = None
        self.attributes = {}
        self.created = int(time.time())

    def refresh(self):
        try:
            stamp = os.stat(self.control).st_mtime_ns
        except OSError:
            return
        if stamp == self.stamp:
            return
        self.stamp = stamp
        with open(self.control) as f:
            wanted = json.load(f)
        self.mode = wanted.get("mode", "normal")
        self.delay = float(wanted.get("delay", 0))
        self.secret = wanted.get("secret")
        self.attributes = wanted.get("attributes", {})

    def locked(self):
        return self.mode == "prompt"

    def has_item(self):
        return self.secret is not None or self.locked()


class Refusal(Exception):
    """A D-Bus error reply."""

    def __init__(self, name, text):
        super().__init__(text)
        self.name = name


def secret_struct(state):
    value = (state.secret or "").encode()
    return (SESSION, b"", value, "text/plain")


def properties(state, interface):
    v = GLib.Variant
    if interface == SECRET + "Service":
        return {"Collections": v("ao", [COLLECTION])}
    if interface == SECRET + "Collection":
        return {"Items": v("ao", [ITEM] if state.has_item() else []), "Label": v("s", "Login"),
                "Locked": v("b", state.locked()), "Created": v("t", state.created),
                "Modified": v("t", state.created)}
    if interface == SECRET + "Item":
        return {"Locked": v("b", state.locked()), "Attributes": v("a{ss}", state.attributes),
                "Label": v("s", "shared sign-in"), "Created": v("t", state.created),
                "Modified": v("t", state.created)}
    return {}


def handle(state, interface, member, args):
    """The reply body (a GLib.Variant, or None for an empty reply); raises Refusal for an error reply."""
    v = GLib.Variant
    key = interface + "." + member
    if key == "org.freedesktop.DBus.Properties.GetAll":
        return v("(a{sv})", (properties(state, args[0]),))
    if key == "org.freedesktop.DBus.Properties.Get":
        return v("(v)", (properties(state, args[0])[args[1]],))
    if key == SECRET + "Service.OpenSession":
        if args[0] != "plain":
            raise Refusal("org.freedesktop.DBus.Error.NotSupported", "only plain sessions here")
        return v("(vo)", (v("s", ""), SESSION))
    if key == SECRET + "Service.SearchItems":
        if not state.has_item():
            return v("(aoao)", ([], []))
        return v("(aoao)", ([], [ITEM]) if state.locked() else ([ITEM], []))
    if key == SECRET + "Service.Unlock":
        if state.locked() and args[0]:
            return v("(aoo)", ([], PROMPT))
        return v("(aoo)", (args[0], "/"))
    if key == SECRET + "Service.Lock":
        return v("(aoo)", (args[0], "/"))
    if key == SECRET + "Service.GetSecrets":
        found = {p: secret_struct(state) for p in args[0] if p == ITEM and state.secret is not None}
        return v("(a{o(oayays)})", (found,))
    if key == SECRET + "Service.ReadAlias":
        return v("(o)", (COLLECTION,))
    if key == SECRET + "Collection.CreateItem":
        props, secret, _replace = args
        state.attributes = dict(props.get(SECRET + "Item.Attributes", {}))
        state.secret = bytes(secret[2]).decode()
        return v("(oo)", (ITEM, "/"))
    if key == SECRET + "Item.GetSecret":
        return v("((oayays))", (secret_struct(state),))
    if key == SECRET + "Item.SetSecret":
        state.secret = bytes(args[0][2]).decode()
        return None
    if key == SECRET + "Item.Delete":
        state.secret = None
        return v("(o)", ("/",))
    if key in (SECRET + "Prompt.Prompt", SECRET + "Prompt.Dismiss", SECRET + "Session.Close"):
        return None  # a prompt that is shown (or dismissed) but never sends Completed
    raise Refusal("org.freedesktop.DBus.Error.UnknownMethod", f"no {key} here")


def main():
    control, log_path = sys.argv[1], sys.argv[2]
    state = State(control)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()
    log = open(log_path, "a", buffering=1)

    def answer(message):
        body = message.get_body()
        args = body.unpack() if body is not None else ()
        interface, member = message.get_interface() or "", message.get_member() or ""
        try:
            result = handle(state, interface, member, args)
            reply = message.new_method_reply()
            if result is not None:
                reply.set_body(result)
        except Refusal as refusal:
            reply = message.new_method_error_literal(refusal.name, str(refusal))
        bus.send_message(reply, Gio.DBusSendMessageFlags.NONE)
        return GLib.SOURCE_REMOVE

    def on_call(message):
        state.refresh()
        log.write(f"{message.get_interface()}.{message.get_member()}\n")
        if state.mode == "silent":
            return GLib.SOURCE_REMOVE
        if state.mode == "slow":
            GLib.timeout_add(int(state.delay * 1000), answer, message)
            return GLib.SOURCE_REMOVE
        return answer(message)

    def on_message(_connection, message, incoming):
        if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL \
                and (message.get_path() or "").startswith(ROOT):
            GLib.idle_add(on_call, message)
            return None
        return message

    bus.add_filter(on_message)
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", (NAME, 4)), None, Gio.DBusCallFlags.NONE, 5000, None)
    loop.run()


if __name__ == "__main__":
    main()
