// The page channel's UI side (calls that the web-process module sends to the view, answered with a
// reply), the road of one call (bounds, caller, permission, handler) and events to pages.
#include "framework/acl.h"
#include "framework/app_impl.h"
#include "framework/call_body.h"
#include "framework/call_limits.h"

namespace fw {

void detail::settle(PendingReply& pending, Answer result)
{
    std::call_once(pending.settled, [&] {
        if (!pending.deliver)
            return;
        auto deliver = std::move(pending.deliver);
        auto run = [deliver = std::move(deliver), result = std::move(result)]() mutable { deliver(std::move(result)); };
        if (pending.on_main && pending.on_main())
            run();
        else if (pending.post)
            (void)pending.post(std::move(run));
    });
}

namespace {

std::shared_ptr<detail::PendingReply> make_pending(AppImpl& impl, std::move_only_function<void(Answer)> deliver)
{
    auto pending = std::make_shared<detail::PendingReply>();
    pending->deliver = std::move(deliver);
    pending->post = [&impl](std::move_only_function<void()> fn) { return impl.post(std::move(fn)); };
    pending->on_main = [&impl] { return impl.on_main(); };
    return pending;
}

constexpr std::string_view kLocalScheme = "shell:";

struct CallRequest {
    std::string command;
    std::string_view body;         // see call_body.h; in the message it came in
    std::shared_ptr<const void> keep; // holds the bytes `body` points into
    std::string document;          // the address of the calling document, as its web process saw it
};

// The calling document counts only while it is the one the view shows: a document being replaced,
// or one the web process reports otherwise than the view's own loads, calls nothing.
bool caller_is_showing(const WindowEntry& caller, std::string_view document)
{
    auto showing = caller.document.showing();
    if (!showing)
        return false;
    // The application's own pages are one local origin.
    bool local = document.starts_with(kLocalScheme);
    if (local || showing->starts_with(kLocalScheme))
        return local && showing->starts_with(kLocalScheme);
    auto origin = tuple_origin(document);
    return origin && origin == tuple_origin(*showing);
}

// Bounds, then who calls and whether the table admits it, then who answers.
void handle_call(AppImpl& impl, WindowEntry& caller, CallRequest request, std::shared_ptr<detail::PendingReply> pending)
{
    if (auto problem = call_problem(request.command, request.body)) {
        detail::settle(*pending, std::unexpected(std::move(*problem)));
        return;
    }
    CallOrigin origin { request.document.starts_with(kLocalScheme), request.document };
    if (!caller_is_showing(caller, request.document)
        || admitting_entries(impl.context.authority, request.command, caller.label, caller.label, origin).empty()) {
        detail::settle(*pending, std::unexpected(not_allowed_text(request.command)));
        return;
    }
    if (request.command.starts_with("plugin:")) {
        auto arguments = read_call_arguments(std::string(request.body), 0);
        if (!arguments.not_text.empty())
            detail::settle(*pending, std::unexpected(not_text_error(request.command, arguments.not_text.front())));
        else
            detail::settle(*pending, run_core_command(impl, caller, request.command, arguments.args));
        return;
    }
    // A chunk's megabytes are read where they arrived: no copy, no fresh pages for them.
    auto parts = read_call_parts(request.body, 0);
    Invoke call;
    call.command = request.command;
    call.args = std::move(parts.args);
    call.raw_payload = parts.raw;
    call.not_text = std::move(parts.not_text);
    if (parts.large) {
        call.large = std::move(parts.large);
        call.large->keep = std::move(request.keep);
    }
    call.window_label = caller.label;
    call.app = impl.app;
    call.responder = Responder(pending);
    if (!impl.handler(std::move(call)))
        detail::settle(*pending, std::unexpected(command_not_found_text(request.command)));
}

// ---- the page channel ------------------------------------------------------------------------

// Every byte of a byte-string value, NUL bytes included.
std::string_view byte_view(GVariant* bytes)
{
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
    return data ? std::string_view(data, size) : std::string_view();
}

// A call as the web-process module sends it: (document address, command bytes, body bytes), all
// built by native code there. Anything else is answered without a look inside.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data)
{
    auto& entry = *static_cast<WindowEntry*>(data);
    auto reply = [message](bool ok, const std::string& text) {
        // An error text may carry any bytes (a path, say); the page gets valid UTF-8.
        GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
        webkit_user_message_send_reply(message, webkit_user_message_new("reply", g_variant_new("(bs)", ok, valid.get())));
    };
    const char* name = webkit_user_message_get_name(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!name || std::string_view(name) != "call" || !parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sayay)"))) {
        reply(false, "not a call");
        return TRUE;
    }
    const char* document = nullptr;
    GVariant* command = nullptr;
    GVariant* bytes = nullptr;
    g_variant_get(parameters, "(&s@ay@ay)", &document, &command, &bytes);
    std::shared_ptr<GVariant> keep(bytes, g_variant_unref);
    CallRequest call { std::string(byte_view(command)), byte_view(bytes), std::move(keep), document };
    g_variant_unref(command);
    g_object_ref(message);
    auto pending = make_pending(*entry.owner, [message, reply](Answer answer) {
        if (answer)
            reply(true, to_page_json(*answer));
        else
            reply(false, answer.error());
        g_object_unref(message);
    });
    handle_call(*entry.owner, entry, std::move(call), std::move(pending));
    return TRUE;
}

}

void attach_ipc(WindowEntry& entry)
{
    g_signal_connect(entry.view, "user-message-received", G_CALLBACK(on_user_message), &entry);
}

void deliver_event(WindowEntry& entry, std::string_view event, const std::string& payload_json)
{
    auto it = entry.event_listeners.find(event);
    if (it == entry.event_listeners.end() || it->second.empty())
        return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    std::string name(event);
    g_variant_builder_add(&builder, "{sv}", "e", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&builder, "{sv}", "p", g_variant_new_string(payload_json.c_str()));
    // Arguments travel as data; no script text is built from them.
    static constexpr char body[] = "const ipc = window.__SHELL_IPC__; if (ipc && ipc.__event) ipc.__event(e, p);";
    webkit_web_view_call_async_javascript_function(entry.view, body, -1, g_variant_builder_end(&builder), nullptr,
        nullptr, nullptr, nullptr, nullptr);
}

void broadcast_event(AppImpl& impl, std::string_view event, const std::string& payload_json)
{
    for (auto& [label, entry] : impl.windows)
        deliver_event(*entry, event, payload_json);
}

}
