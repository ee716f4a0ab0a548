// Loaded by the engine into each of its web processes. In the main frame's main world only, it runs
// the page API bundle with one native function that carries a call to the UI process. The native is
// bound to the realm (the JavaScript global object) of the document it was made for, and speaks for
// that document only while that realm is the one the main frame shows in the main world: checked at
// every call, and again before every answer and every event, since a document may come to show
// without announcing itself (a back/forward-cache restore, a document that runs no script). A realm
// that no longer shows gets no answer and no event: none of its code runs on our account.
//
// The tag of a call is (realm id, origin). The realm id is a number this module gives each realm it
// installs the bundle in, unique across the web processes of a view for all practical purposes. The
// origin is the calling document's own security origin as the engine serialises it (`self.origin`,
// "null" when opaque), read at the call. Sub-frames get nothing, and nothing page script can read
// ever admits a call: the UI side judges the tag against the document it saw commit.
#include "framework/call_limits.h"
#include "framework/call_text.h"

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr char kNotShowing[] = "the calling document is no longer showing";

// The bundle text, handed over once by the UI process when the web process starts.
std::string& bundle_text()
{
    static std::string text;
    return text;
}

// One per realm the bundle was installed in. The native and the realm's marker (below) point to it;
// the marker owns it. Both live exactly as long as the realm: the native is held by the bundle's
// functions on the global object, the marker is a fixed property of the global object.
struct Channel {
    // Weak: the page and its main frame outlive their documents.
    WebKitWebPage* page = nullptr;
    WebKitFrame* frame = nullptr;
    // Identity only, never retained (the native lives in it): compared with the frame's current one.
    JSGlobalContextRef realm = nullptr;
    std::uint64_t id = 0;
    // The engine's own String.prototype.substring, Function.prototype.call and getter of
    // `self.origin`, taken before any page script ran; kept alive as properties of the native.
    JSObjectRef substring = nullptr;
    JSObjectRef call = nullptr;
    JSObjectRef origin = nullptr;
    // The bundle's event dispatcher, kept alive as a property of the marker.
    JSObjectRef dispatch = nullptr;
};

// Realm ids start at a random point per web process, so that two processes of one view never give
// out the same id.
std::uint64_t next_realm_id()
{
    static std::uint64_t next = (static_cast<std::uint64_t>(g_random_int()) << 32) | g_random_int();
    return ++next;
}

template <class T> void watch(T*& pointer, T* object)
{
    pointer = object;
    g_object_add_weak_pointer(G_OBJECT(object), reinterpret_cast<gpointer*>(&pointer));
}

template <class T> void unwatch(T*& pointer)
{
    if (pointer)
        g_object_remove_weak_pointer(G_OBJECT(pointer), reinterpret_cast<gpointer*>(&pointer));
}

// The realm is gone: the UI side forgets what it kept for it (its event listeners).
void free_channel(gpointer data)
{
    auto* channel = static_cast<Channel*>(data);
    if (channel->page)
        webkit_web_page_send_message_to_view(channel->page,
            webkit_user_message_new("gone", g_variant_new_uint64(channel->id)), nullptr, nullptr, nullptr);
    unwatch(channel->page);
    unwatch(channel->frame);
    delete channel;
}

// The engine's C interface for this world's context: the only one that hands out a string's
// characters other than as UTF-8.
JSGlobalContextRef c_context(WebKitFrame* frame, WebKitScriptWorld* world)
{
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return webkit_frame_get_javascript_context_for_script_world(frame, world);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// The realm the page's main frame shows in the main world now; a restored or script-less document
// has one too, distinct from that of every other document.
JSGlobalContextRef showing_realm(WebKitFrame* frame)
{
    return frame ? c_context(frame, webkit_script_world_get_default()) : nullptr;
}

bool is_showing(const Channel& channel)
{
    return channel.page && channel.realm == showing_realm(channel.frame);
}

JSValueRef text_value(JSContextRef context, const char* text)
{
    JSStringRef string = JSStringCreateWithUTF8CString(text);
    JSValueRef value = JSValueMakeString(context, string);
    JSStringRelease(string);
    return value;
}

// The calling document's own origin, read from the engine at the call: "null" when opaque (a
// sandboxed document) and whenever it cannot be read.
std::string document_origin(const Channel& channel)
{
    if (!channel.origin)
        return "null";
    JSValueRef value = JSObjectCallAsFunction(channel.realm, channel.origin, JSContextGetGlobalObject(channel.realm),
        0, nullptr, nullptr);
    JSStringRef string = value && JSValueIsString(channel.realm, value)
        ? JSValueToStringCopy(channel.realm, value, nullptr)
        : nullptr;
    if (!string)
        return "null";
    std::string text(JSStringGetMaximumUTF8CStringSize(string), '\0');
    text.resize(JSStringGetUTF8CString(string, text.data(), text.size()) - 1);
    JSStringRelease(string);
    return text;
}

// The page's `done` callback, kept alive with its realm until the UI process answers.
struct PendingCall {
    Channel* channel;
    JSGlobalContextRef realm;
    JSObjectRef done;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    bool ok = false;
    const char* text = error ? error->message : "the shell gave no answer";
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
        gboolean answered = FALSE;
        g_variant_get(parameters, "(b&s)", &answered, &text);
        ok = answered;
    }
    // The realm is held here, so its channel lives; a document that no longer shows hears nothing.
    if (is_showing(*pending->channel)) {
        JSValueRef arguments[] = { JSValueMakeBoolean(pending->realm, ok), text_value(pending->realm, text) };
        JSObjectCallAsFunction(pending->realm, pending->done, nullptr, 2, arguments, nullptr);
    }
    if (error)
        g_error_free(error);
    if (reply)
        g_object_unref(reply);
    JSValueUnprotect(pending->realm, pending->done);
    JSGlobalContextRelease(pending->realm);
}

// A string as the bytes a call carries (call_text.h), NUL characters and lone surrogates kept: the
// engine's own UTF-8 stops at the first lone surrogate, and the UI side would read the text cut short.
GVariant* text_bytes(JSStringRef string)
{
    const auto* characters = reinterpret_cast<const char16_t*>(JSStringGetCharactersPtr(string));
    auto* text = new std::string(
        characters ? fw::page_text_bytes({ characters, JSStringGetLength(string) }) : std::string());
    return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, text->data(), text->size(), TRUE,
        [](gpointer data) { delete static_cast<std::string*>(data); }, text);
}

// Characters converted per piece: the engine widens each piece into a buffer of its own, small
// enough to be reused from one piece to the next instead of megabytes of fresh pages a call.
constexpr std::size_t kPiece = 32 << 10;

// Narrows `length` characters into `out`; false when one of them is not ASCII.
bool narrow_ascii(const JSChar* characters, std::size_t length, char* out)
{
    JSChar seen = 0;
    for (std::size_t i = 0; i < length; ++i) {
        seen |= characters[i];
        out[i] = static_cast<char>(characters[i]);
    }
    return seen < 0x80;
}

// Room for one ASCII body, kept from call to call: megabytes of fresh pages for every chunk cost
// more than filling them. A second body while the first is still held, or a larger one, gets room
// of its own.
constexpr std::size_t kKeptRoom = 4u << 20;

struct KeptRoom {
    char* data = nullptr;
    std::size_t size = 0;
    std::atomic<bool> busy = false;
};

KeptRoom& kept_room()
{
    static KeptRoom room;
    return room;
}

struct Room {
    char* data;
    bool kept;
};

Room take_room(std::size_t length)
{
    KeptRoom& kept = kept_room();
    if (length > kKeptRoom || kept.busy.exchange(true))
        return { static_cast<char*>(g_malloc(length)), false };
    if (kept.size < length) {
        g_free(kept.data);
        kept.size = std::max(length, std::min(kKeptRoom, kept.size * 2));
        kept.data = static_cast<char*>(g_malloc(kept.size));
    }
    return { kept.data, true };
}

void give_back(Room room)
{
    if (room.kept)
        kept_room().busy = false;
    else
        g_free(room.data);
}

// A call body as UTF-8 bytes, NUL characters included. The base64 text of a chunk is megabytes of
// ASCII, whose UTF-8 is its characters narrowed, piece by piece in a pass the compiler vectorises,
// where the engine's own conversion goes a character at a time; anything else is left to the engine.
GVariant* body_bytes(JSContextRef context, const Channel& channel, JSValueRef body, JSStringRef whole)
{
    std::size_t length = JSStringGetLength(whole);
    if (length == 0 || !channel.substring || !channel.call)
        return text_bytes(whole);
    // A short body is one piece: no substring to make, and no room to keep.
    bool one_piece = length <= kPiece;
    auto piece_of = [&](std::size_t at, std::size_t end) -> JSStringRef {
        if (one_piece)
            return JSStringRetain(whole);
        // substring.call(body, at, end): the string itself is `this`, so no wrapper object and none
        // of the conversions page script could have replaced.
        JSValueRef arguments[] = { body, JSValueMakeNumber(context, static_cast<double>(at)),
            JSValueMakeNumber(context, static_cast<double>(end)) };
        JSValueRef piece = JSObjectCallAsFunction(context, channel.call, channel.substring, 3, arguments, nullptr);
        return piece ? JSValueToStringCopy(context, piece, nullptr) : nullptr;
    };
    Room room = one_piece ? Room { static_cast<char*>(g_malloc(length)), false } : take_room(length);
    bool ascii = true;
    for (std::size_t at = 0; ascii && at < length; at += kPiece) {
        std::size_t end = std::min(length, at + kPiece);
        JSStringRef piece = piece_of(at, end);
        const JSChar* characters = piece ? JSStringGetCharactersPtr(piece) : nullptr;
        ascii = characters && JSStringGetLength(piece) == end - at && narrow_ascii(characters, end - at, room.data + at);
        if (piece)
            JSStringRelease(piece);
    }
    if (!ascii) {
        give_back(room);
        return text_bytes(whole);
    }
    auto* held = new Room(room);
    return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, room.data, length, TRUE,
        [](gpointer data) {
            auto* held_room = static_cast<Room*>(data);
            give_back(*held_room);
            delete held_room;
        },
        held);
}

// The native behind the bundle: post(command, body, done). It answers at once with an error text
// when the call goes nowhere, else with undefined, and later `done(ok, text)` gets the answer as
// JSON text or the error text. No page code runs inside it. Written against the engine's C
// interface, which hands out a string's characters in pieces, not only as UTF-8 made a character
// at a time.
JSValueRef on_call(JSContextRef context, JSObjectRef function, JSObjectRef, std::size_t count,
    const JSValueRef arguments[], JSValueRef*)
{
    JSValueRef undefined = JSValueMakeUndefined(context);
    auto* channel = static_cast<Channel*>(JSObjectGetPrivate(function));
    if (!channel || count < 3 || !JSValueIsString(context, arguments[0]) || !JSValueIsString(context, arguments[1])
        || !JSValueIsObject(context, arguments[2]))
        return undefined;
    JSObjectRef done = JSValueToObject(context, arguments[2], nullptr);
    if (!done || !JSObjectIsFunction(context, done))
        return undefined;
    if (!is_showing(*channel))
        return text_value(context, kNotShowing);
    JSStringRef command_string = JSValueToStringCopy(context, arguments[0], nullptr);
    JSStringRef body_string = JSValueToStringCopy(context, arguments[1], nullptr);
    if (!command_string || !body_string) {
        if (command_string)
            JSStringRelease(command_string);
        if (body_string)
            JSStringRelease(body_string);
        return undefined;
    }
    // As bytes, NUL characters and lone surrogates included; the UI side checks the text where it
    // reads it.
    GVariant* body = g_variant_ref_sink(body_bytes(context, *channel, arguments[1], body_string));
    JSStringRelease(body_string);
    // Whole, as the body: the UI side answers a name with a NUL or a lone surrogate as not found.
    GVariant* command = g_variant_ref_sink(text_bytes(command_string));
    JSStringRelease(command_string);
    if (g_variant_get_size(command) + g_variant_get_size(body) > fw::kMaxCallBytes) {
        g_variant_unref(body);
        g_variant_unref(command);
        return text_value(context, std::string(fw::kCallTooLarge).c_str());
    }
    std::string origin = document_origin(*channel);
    GVariant* parts[] = { g_variant_new_uint64(channel->id), g_variant_new_string(origin.c_str()), command, body };
    WebKitUserMessage* message = webkit_user_message_new("call", g_variant_new_tuple(parts, 4));
    g_variant_unref(body);
    g_variant_unref(command);
    JSGlobalContextRetain(channel->realm);
    JSValueProtect(channel->realm, done);
    webkit_web_page_send_message_to_view(channel->page, message, nullptr, on_reply,
        new PendingCall { channel, channel->realm, done });
    return undefined;
}

JSClassRef make_class(const char* name, JSObjectCallAsFunctionCallback call, JSObjectFinalizeCallback finalize)
{
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = name;
    definition.callAsFunction = call;
    definition.finalize = finalize;
    return JSClassCreate(&definition);
}

JSClassRef native_class()
{
    static JSClassRef type = make_class("ShellChannel", on_call, nullptr);
    return type;
}

// The engine may finalize on any thread; the weak pointers are let go on the main one.
void on_marker_finalize(JSObjectRef object)
{
    if (auto* channel = JSObjectGetPrivate(object))
        g_idle_add(
            [](gpointer data) {
                free_channel(data);
                return G_SOURCE_REMOVE;
            },
            channel);
}

// The marker: an object only this module makes, stored on the global object of each realm the
// bundle was installed in, under a key of its own. From the realm showing, it leads to that realm's
// channel; page script can neither make one nor move one onto a global object it cannot script.
JSClassRef marker_class()
{
    static JSClassRef type = make_class("ShellDocument", nullptr, on_marker_finalize);
    return type;
}

JSValueRef marker_key(JSContextRef context)
{
    static JSValueRef key = [context] {
        JSStringRef description = JSStringCreateWithUTF8CString("shell document");
        JSValueRef symbol = JSValueMakeSymbol(context, description);
        JSStringRelease(description);
        JSValueProtect(context, symbol);
        return symbol;
    }();
    return key;
}

// The channel of the realm the frame shows, when the bundle was installed there.
Channel* showing_channel(WebKitFrame* frame)
{
    JSGlobalContextRef realm = showing_realm(frame);
    if (!realm)
        return nullptr;
    JSValueRef marker = JSObjectGetPropertyForKey(realm, JSContextGetGlobalObject(realm), marker_key(realm), nullptr);
    if (!marker || !JSValueIsObjectOfClass(realm, marker, marker_class()))
        return nullptr;
    auto* channel = static_cast<Channel*>(JSObjectGetPrivate(JSValueToObject(realm, marker, nullptr)));
    return channel && channel->realm == realm ? channel : nullptr;
}

// An event from the UI process, (realm id, event, payload JSON): delivered only when that realm is
// the one showing, so never into a document that came after it.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer)
{
    const char* name = webkit_user_message_get_name(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!name || std::strcmp(name, "event") != 0 || !parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(tss)")))
        return FALSE;
    guint64 id = 0;
    const char* event = nullptr;
    const char* payload = nullptr;
    g_variant_get(parameters, "(t&s&s)", &id, &event, &payload);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    Channel* channel = showing_channel(frame);
    if (channel && channel->id == id && channel->dispatch) {
        JSValueRef arguments[] = { text_value(channel->realm, event), text_value(channel->realm, payload) };
        JSObjectCallAsFunction(channel->realm, channel->dispatch, nullptr, 2, arguments, nullptr);
    }
    return TRUE;
}

JSValueRef property(JSContextRef context, JSObjectRef object, const char* name)
{
    JSStringRef key = JSStringCreateWithUTF8CString(name);
    JSValueRef value = JSObjectGetProperty(context, object, key, nullptr);
    JSStringRelease(key);
    return value;
}

JSObjectRef as_object(JSContextRef context, JSValueRef value)
{
    return value && JSValueIsObject(context, value) ? JSValueToObject(context, value, nullptr) : nullptr;
}

constexpr JSPropertyAttributes kFixed = kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum
    | kJSPropertyAttributeDontDelete;

// Stores `function` on `keeper` so that it lives as long as that; null unless it is a function.
JSObjectRef keep_function(JSContextRef context, JSObjectRef keeper, const char* name, JSValueRef value)
{
    JSObjectRef function = as_object(context, value);
    if (!function || !JSObjectIsFunction(context, function))
        return nullptr;
    JSStringRef key = JSStringCreateWithUTF8CString(name);
    JSObjectSetProperty(context, keeper, key, function, kFixed, nullptr);
    JSStringRelease(key);
    return function;
}

// `type`.prototype.`member` as the engine made it, kept on `keeper`.
JSObjectRef own_builtin(JSContextRef context, JSObjectRef keeper, const char* type, const char* member)
{
    JSObjectRef constructor = as_object(context, property(context, JSContextGetGlobalObject(context), type));
    JSObjectRef prototype = constructor ? as_object(context, property(context, constructor, "prototype")) : nullptr;
    return prototype ? keep_function(context, keeper, member, property(context, prototype, member)) : nullptr;
}

JSValueRef evaluate(JSContextRef context, const char* text, const char* name)
{
    JSStringRef script = JSStringCreateWithUTF8CString(text);
    JSStringRef source = JSStringCreateWithUTF8CString(name);
    JSValueRef value = JSEvaluateScript(context, script, nullptr, source, 1, nullptr);
    JSStringRelease(script);
    JSStringRelease(source);
    return value;
}

// The engine's getter of `self.origin`, wherever on the global object's chain it sits.
constexpr char kOriginGetter[] = "(function () { for (let o = self; o; o = Object.getPrototypeOf(o)) {"
                                 " const d = Object.getOwnPropertyDescriptor(o, \"origin\"); if (d) return d.get; } })()";

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer)
{
    if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame))
        return;
    JSGlobalContextRef context = c_context(frame, world);
    if (!context)
        return;
    JSObjectRef install = as_object(context, evaluate(context, bundle_text().c_str(), "shell-api.js"));
    if (!install || !JSObjectIsFunction(context, install))
        return;
    auto channel = std::make_unique<Channel>();
    channel->realm = context;
    JSObjectRef native = JSObjectMake(context, native_class(), channel.get());
    channel->substring = own_builtin(context, native, "String", "substring");
    channel->call = own_builtin(context, native, "Function", "call");
    channel->origin = keep_function(context, native, "origin", evaluate(context, kOriginGetter, "origin.js"));
    JSValueRef native_value = native;
    // The bundle's event dispatcher when it installed itself; false when a window cleared again for
    // the same realm (document.open) keeps the first installation, whose native stays the valid one.
    JSObjectRef installed = as_object(context, JSObjectCallAsFunction(context, install, nullptr, 1, &native_value, nullptr));
    if (!installed) {
        JSObjectSetPrivate(native, nullptr);
        return;
    }
    watch(channel->page, page);
    watch(channel->frame, frame);
    channel->id = next_realm_id();
    JSObjectRef marker = JSObjectMake(context, marker_class(), channel.get());
    channel->dispatch = keep_function(context, marker, "dispatch", property(context, installed, "event"));
    channel.release();
    JSObjectSetPropertyForKey(context, JSContextGetGlobalObject(context), marker_key(context), marker, kFixed, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer)
{
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*, const GVariant* data);

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension, const GVariant* data)
{
    auto* variant = const_cast<GVariant*>(data);
    if (!variant || !g_variant_is_of_type(variant, G_VARIANT_TYPE_STRING))
        return;
    bundle_text() = g_variant_get_string(variant, nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
