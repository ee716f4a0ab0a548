// Loaded by the engine into each of its web processes. In the main frame's main world only, it runs
// the page API bundle with one native function that carries a call to the UI process, tagged with
// the address of the document that frame shows at the moment of the call. Sub-frames get nothing,
// and nothing page script can read ever admits a call: the UI side judges the tag.
#include "framework/call_limits.h"

#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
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

void answer(JSCValue* done, bool ok, const char* text)
{
    JSCValue* result = jsc_value_function_call(done, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, text, G_TYPE_NONE);
    if (result)
        g_object_unref(result);
    jsc_context_clear_exception(jsc_value_get_context(done));
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* done = static_cast<JSCValue*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
        gboolean ok = FALSE;
        const char* text = nullptr;
        g_variant_get(parameters, "(b&s)", &ok, &text);
        answer(done, ok, text);
    } else {
        answer(done, false, error ? error->message : "the shell gave no answer");
    }
    if (error)
        g_error_free(error);
    if (reply)
        g_object_unref(reply);
    g_object_unref(done);
}

// The native behind the bundle: (command, body, done). `done(ok, text)` gets the answer as JSON text
// or the error text.
void on_call(JSCValue* command, JSCValue* body, JSCValue* done, gpointer data)
{
    auto* channel = static_cast<Channel*>(data);
    if (!jsc_value_is_string(command) || !jsc_value_is_string(body) || !jsc_value_is_function(done))
        return;
    WebKitFrame* frame = channel->page ? channel->frame : nullptr;
    const char* uri = frame ? webkit_frame_get_uri(frame) : nullptr;
    if (!uri || document_count(frame) != channel->document) {
        answer(done, false, "the calling document is no longer showing");
        return;
    }
    // As bytes, NUL characters included; megabytes of text then need no UTF-8 check on either side
    // (the engine made it, and the UI side parses its JSON part anyway).
    GBytes* body_bytes = jsc_value_to_string_as_bytes(body);
    char* command_text = jsc_value_to_string(command);
    if (std::strlen(command_text) + g_bytes_get_size(body_bytes) > fw::kMaxCallBytes) {
        g_bytes_unref(body_bytes);
        g_free(command_text);
        answer(done, false, std::string(fw::kCallTooLarge).c_str());
        return;
    }
    GVariant* parts[] = { g_variant_new_string(uri), g_variant_new_take_string(command_text),
        g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, body_bytes, TRUE) };
    g_bytes_unref(body_bytes);
    WebKitUserMessage* message = webkit_user_message_new("call", g_variant_new_tuple(parts, 3));
    webkit_web_page_send_message_to_view(channel->page, message, nullptr, on_reply, g_object_ref(done));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer)
{
    if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame))
        return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    const std::string& bundle = bundle_text();
    JSCValue* install = jsc_context_evaluate_with_source_uri(context, bundle.data(), static_cast<gssize>(bundle.size()),
        "shell-api.js", 1);
    if (install && jsc_value_is_function(install)) {
        auto* channel = new Channel;
        watch(channel->page, page);
        watch(channel->frame, frame);
        channel->document = document_count(frame) + 1;
        JSCValue* native = jsc_value_new_function(context, nullptr, G_CALLBACK(on_call), channel, free_channel,
            G_TYPE_NONE, 3, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
        // True when the bundle installed itself; a window cleared again for the same document
        // (document.open) keeps the first installation, and its native stays the valid one.
        JSCValue* installed = jsc_value_function_call(install, JSC_TYPE_VALUE, native, G_TYPE_NONE);
        if (installed && jsc_value_is_boolean(installed) && jsc_value_to_boolean(installed))
            g_object_set_qdata(G_OBJECT(frame), document_count_key(), reinterpret_cast<gpointer>(channel->document));
        if (installed)
            g_object_unref(installed);
        g_object_unref(native);
    }
    if (install)
        g_object_unref(install);
    jsc_context_clear_exception(context);
    g_object_unref(context);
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
