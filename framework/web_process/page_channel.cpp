// Loaded by the engine into each of its web processes. In the main frame's main world only, it runs
// the page API bundle with one native function that carries a call to the UI process, tagged with
// the address of the document that frame shows at the moment of the call. Sub-frames get nothing,
// and nothing page script can read ever admits a call: the UI side judges the tag.
#include "framework/call_limits.h"
#include "framework/call_text.h"

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

namespace {

// The bundle text, handed over once by the UI process when the web process starts.
std::string& bundle_text()
{
    static std::string text;
    return text;
}

// One per document whose bundle holds the native: the call counts only while that document is
// still the one its frame shows, i.e. while the frame's document count is the one it was given.
struct Channel {
    // Weak: the page and its main frame outlive their documents.
    WebKitWebPage* page = nullptr;
    WebKitFrame* frame = nullptr;
    std::uintptr_t document = 0;
    // The engine's own String.prototype.substring and Function.prototype.call, taken before any
    // page script ran; kept alive as properties of the native, which only the bundle holds.
    JSObjectRef substring = nullptr;
    JSObjectRef call = nullptr;
};

GQuark document_count_key()
{
    static GQuark key = g_quark_from_static_string("kavlo-document-count");
    return key;
}

std::uintptr_t document_count(WebKitFrame* frame)
{
    return reinterpret_cast<std::uintptr_t>(g_object_get_qdata(G_OBJECT(frame), document_count_key()));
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

void free_channel(gpointer data)
{
    auto* channel = static_cast<Channel*>(data);
    unwatch(channel->page);
    unwatch(channel->frame);
    delete channel;
}

// The page's `done` callback, kept alive until the UI process answers.
struct PendingCall {
    JSGlobalContextRef context;
    JSObjectRef done;
};

void answer(JSContextRef context, JSObjectRef done, bool ok, const char* text)
{
    JSStringRef string = JSStringCreateWithUTF8CString(text);
    JSValueRef arguments[] = { JSValueMakeBoolean(context, ok), JSValueMakeString(context, string) };
    JSStringRelease(string);
    JSValueRef exception = nullptr;
    JSObjectCallAsFunction(context, done, nullptr, 2, arguments, &exception);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* pending = static_cast<PendingCall*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
        gboolean ok = FALSE;
        const char* text = nullptr;
        g_variant_get(parameters, "(b&s)", &ok, &text);
        answer(pending->context, pending->done, ok, text);
    } else {
        answer(pending->context, pending->done, false, error ? error->message : "the shell gave no answer");
    }
    if (error)
        g_error_free(error);
    if (reply)
        g_object_unref(reply);
    JSValueUnprotect(pending->context, pending->done);
    JSGlobalContextRelease(pending->context);
    delete pending;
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

// The native behind the bundle: (command, body, done). `done(ok, text)` gets the answer as JSON text
// or the error text. Written against the engine's C interface, which hands out a string's
// characters in pieces, not only as UTF-8 made a character at a time.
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
    WebKitFrame* frame = channel->page ? channel->frame : nullptr;
    const char* uri = frame ? webkit_frame_get_uri(frame) : nullptr;
    if (!uri || document_count(frame) != channel->document) {
        answer(context, done, false, "the calling document is no longer showing");
        return undefined;
    }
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
        answer(context, done, false, std::string(fw::kCallTooLarge).c_str());
        return undefined;
    }
    GVariant* parts[] = { g_variant_new_string(uri), command, body };
    WebKitUserMessage* message = webkit_user_message_new("call", g_variant_new_tuple(parts, 3));
    g_variant_unref(body);
    g_variant_unref(command);
    JSGlobalContextRef global = JSContextGetGlobalContext(context);
    JSGlobalContextRetain(global);
    JSValueProtect(global, done);
    webkit_web_page_send_message_to_view(channel->page, message, nullptr, on_reply, new PendingCall { global, done });
    return undefined;
}

// The engine may finalize on any thread; the weak pointers are let go on the main one.
void on_finalize(JSObjectRef object)
{
    if (auto* channel = JSObjectGetPrivate(object))
        g_idle_add(
            [](gpointer data) {
                free_channel(data);
                return G_SOURCE_REMOVE;
            },
            channel);
}

JSClassRef native_class()
{
    static JSClassRef type = [] {
        JSClassDefinition definition = kJSClassDefinitionEmpty;
        definition.className = "ShellChannel";
        definition.callAsFunction = on_call;
        definition.finalize = on_finalize;
        return JSClassCreate(&definition);
    }();
    return type;
}

// The engine's C interface for this world's context: the only one that hands out a string's
// characters other than as UTF-8.
JSGlobalContextRef c_context(WebKitFrame* frame, WebKitScriptWorld* world)
{
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return webkit_frame_get_javascript_context_for_script_world(frame, world);
    G_GNUC_END_IGNORE_DEPRECATIONS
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

// `type`.prototype.`member` as the engine made it, stored on `keeper` so that it lives as long as that.
JSObjectRef own_builtin(JSContextRef context, JSObjectRef keeper, const char* type, const char* member)
{
    JSObjectRef constructor = as_object(context, property(context, JSContextGetGlobalObject(context), type));
    JSObjectRef prototype = constructor ? as_object(context, property(context, constructor, "prototype")) : nullptr;
    JSObjectRef function = prototype ? as_object(context, property(context, prototype, member)) : nullptr;
    if (!function || !JSObjectIsFunction(context, function))
        return nullptr;
    JSStringRef key = JSStringCreateWithUTF8CString(member);
    JSObjectSetProperty(context, keeper, key, function,
        kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum | kJSPropertyAttributeDontDelete, nullptr);
    JSStringRelease(key);
    return function;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer)
{
    if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame))
        return;
    JSGlobalContextRef context = c_context(frame, world);
    if (!context)
        return;
    JSStringRef script = JSStringCreateWithUTF8CString(bundle_text().c_str());
    JSStringRef source = JSStringCreateWithUTF8CString("shell-api.js");
    JSValueRef install = JSEvaluateScript(context, script, nullptr, source, 1, nullptr);
    JSStringRelease(script);
    JSStringRelease(source);
    JSObjectRef install_function = install && JSValueIsObject(context, install)
        ? JSValueToObject(context, install, nullptr)
        : nullptr;
    if (!install_function || !JSObjectIsFunction(context, install_function))
        return;
    auto* channel = new Channel;
    watch(channel->page, page);
    watch(channel->frame, frame);
    channel->document = document_count(frame) + 1;
    // The object owns the channel from here; its finalizer frees it.
    JSObjectRef native = JSObjectMake(context, native_class(), channel);
    channel->substring = own_builtin(context, native, "String", "substring");
    channel->call = own_builtin(context, native, "Function", "call");
    JSValueRef native_value = native;
    // True when the bundle installed itself; a window cleared again for the same document
    // (document.open) keeps the first installation, and its native stays the valid one.
    JSValueRef installed = JSObjectCallAsFunction(context, install_function, nullptr, 1, &native_value, nullptr);
    if (installed && JSValueIsBoolean(context, installed) && JSValueToBoolean(context, installed))
        g_object_set_qdata(G_OBJECT(frame), document_count_key(), reinterpret_cast<gpointer>(channel->document));
}

}

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*, const GVariant* data);

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*, const GVariant* data)
{
    auto* variant = const_cast<GVariant*>(data);
    if (!variant || !g_variant_is_of_type(variant, G_VARIANT_TYPE_STRING))
        return;
    bundle_text() = g_variant_get_string(variant, nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
}
