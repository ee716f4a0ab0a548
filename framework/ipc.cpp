// The IPC transports (a POST on the "ipc" scheme, and the "ipc" script-message channel with reply),
// the embedded-asset scheme, and the road of one call: key, caller, permission, handler.
#include "framework/acl.h"
#include "framework/app_impl.h"
#include "framework/call_body.h"

#include <algorithm>
#include <optional>

#include <jsc/jsc.h>
#include <libsoup/soup.h>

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

constexpr std::string_view kBadKey = "invalid invoke key";

std::shared_ptr<detail::PendingReply> make_pending(AppImpl& impl, std::move_only_function<void(Answer)> deliver)
{
    auto pending = std::make_shared<detail::PendingReply>();
    pending->deliver = std::move(deliver);
    pending->post = [&impl](std::move_only_function<void()> fn) { return impl.post(std::move(fn)); };
    pending->on_main = [&impl] { return impl.on_main(); };
    return pending;
}

struct CallRequest {
    std::string command;
    Json args;
    bool raw = false;
};

// Everything after the key check: who calls, whether the table admits it, and who answers.
void handle_call(AppImpl& impl, WindowEntry& caller, CallRequest request, std::shared_ptr<detail::PendingReply> pending)
{
    // The engine's address of the calling view, read now: never a value from the message.
    const char* uri = webkit_web_view_get_uri(caller.view);
    std::string current = uri ? uri : "";
    CallOrigin origin { current.starts_with("shell:"), current };
    auto admitted = admitting_entries(impl.context.authority, request.command, caller.label, caller.label, origin);
    if (admitted.empty()) {
        detail::settle(*pending, std::unexpected(not_allowed_text(request.command)));
        return;
    }
    if (request.command.starts_with("plugin:")) {
        detail::settle(*pending, run_core_command(impl, caller, request.command, request.args));
        return;
    }
    Invoke call;
    call.command = request.command;
    call.args = std::move(request.args);
    call.raw_payload = request.raw;
    call.window_label = caller.label;
    call.app = impl.app;
    call.responder = Responder(pending);
    if (!impl.handler(std::move(call)))
        detail::settle(*pending, std::unexpected(command_not_found_text(request.command)));
}

// ---- scheme transport -------------------------------------------------------------------------

// None when the body could not be read whole.
std::optional<std::string> read_body(WebKitURISchemeRequest* request, SoupMessageHeaders* headers)
{
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream)
        return body;
    // When the engine announces the size, one buffer of that size is enough; else it grows by doubling.
    goffset announced = headers ? soup_message_headers_get_content_length(headers) : 0;
    std::size_t expected = announced > 0 ? static_cast<std::size_t>(announced) : 0;
    // Read straight into the string. Once it is full, a small probe tells the end from more data,
    // so a body of the expected size is never copied to a larger buffer just to meet its end.
    std::size_t filled = 0;
    body.resize(std::max<std::size_t>(expected, 65536));
    char probe[4096];
    bool failed = false;
    for (;;) {
        char* into = filled < body.size() ? body.data() + filled : probe;
        std::size_t room = filled < body.size() ? body.size() - filled : sizeof probe;
        gssize n = g_input_stream_read(stream, into, room, nullptr, nullptr);
        failed = n < 0;
        if (n <= 0)
            break;
        if (into == probe) {
            body.resize(filled);
            body.append(probe, static_cast<std::size_t>(n));
            body.resize(std::max(body.size() * 2, body.size() + sizeof probe));
        }
        filled += static_cast<std::size_t>(n);
    }
    body.resize(filled);
    g_object_unref(stream);
    if (failed || (expected > 0 && filled != expected))
        return std::nullopt;
    return body;
}

void finish(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type, std::string body, const std::string& allow_origin)
{
    auto* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!allow_origin.empty())
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void on_ipc_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto& impl = *static_cast<AppImpl*>(data);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    std::string allow_origin = origin_header ? origin_header : "";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string_view(method) == "OPTIONS") {
        finish(request, 204, "text/plain", "", allow_origin);
        return;
    }
    WindowEntry* caller = impl.find(webkit_uri_scheme_request_get_web_view(request));
    if (!caller || !method || std::string_view(method) != "POST") {
        finish(request, 400, "text/plain", std::string(kBadKey), allow_origin);
        return;
    }
    auto read = read_body(request, headers);
    if (!read) {
        // A cut-off body must not reach a command as if it were the whole call.
        finish(request, 400, "text/plain", "the call's body did not arrive whole", allow_origin);
        return;
    }
    std::string body = std::move(*read);
    // body: key "\n" command "\n" arguments
    auto first = body.find('\n');
    auto second = first == std::string::npos ? std::string::npos : body.find('\n', first + 1);
    const char* uri = webkit_web_view_get_uri(caller->view);
    // A frame of another origin than the top document must not call, key or not.
    auto caller_origin = uri ? tuple_origin(uri) : std::nullopt;
    bool same_origin = caller_origin && origin_header && caller_origin == tuple_origin(origin_header);
    if (second == std::string::npos || !same_origin || !keys_equal(std::string_view(body).substr(0, first), impl.invoke_key)) {
        finish(request, 400, "text/plain", std::string(kBadKey), allow_origin);
        return;
    }
    CallRequest call;
    call.command = body.substr(first + 1, second - first - 1);
    auto arguments = read_call_arguments(std::move(body), second + 1);
    call.args = std::move(arguments.args);
    call.raw = arguments.raw;
    g_object_ref(request);
    auto pending = make_pending(impl, [request, allow_origin](Answer answer) {
        if (answer)
            finish(request, 200, "application/json", to_page_json(*answer), allow_origin);
        else
            finish(request, 400, "text/plain", answer.error(), allow_origin);
        g_object_unref(request);
    });
    handle_call(impl, *caller, std::move(call), std::move(pending));
}

// ---- script-message transport -----------------------------------------------------------------

gboolean on_script_message_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto& entry = *static_cast<WindowEntry*>(data);
    auto& impl = *entry.owner;
    GCharPtr text(jsc_value_to_json(value, 0));
    Json message = text ? Json::parse(text.get(), nullptr, false) : Json();
    auto key = message.is_object() ? message.find("key") : Json::iterator();
    if (!message.is_object() || key == message.end() || !key->is_string()
        || !keys_equal(key->get_ref<const std::string&>(), impl.invoke_key)
        || !message.contains("cmd") || !message["cmd"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, std::string(kBadKey).c_str());
        return TRUE;
    }
    CallRequest call;
    call.command = message["cmd"].get<std::string>();
    call.args = message.contains("args") ? std::move(message["args"]) : Json::object();
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    auto pending = make_pending(impl, [reply, context](Answer answer) {
        if (answer) {
            std::string json = to_page_json(*answer);
            JSCValue* result = jsc_value_new_from_json(context, json.c_str());
            webkit_script_message_reply_return_value(reply, result);
            g_object_unref(result);
        } else {
            webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
    handle_call(impl, entry, std::move(call), std::move(pending));
    return TRUE;
}

// ---- embedded assets --------------------------------------------------------------------------

void on_asset_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto& impl = *static_cast<AppImpl*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/")
        path = "/index.html";
    auto bytes = impl.context.assets ? impl.context.assets->get(path) : std::nullopt;
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    gboolean uncertain = FALSE;
    GCharPtr type(g_content_type_guess(path.c_str(), bytes->data(), bytes->size(), &uncertain));
    GCharPtr mime(g_content_type_get_mime_type(type.get()));
    finish(request, 200, mime ? mime.get() : "application/octet-stream", std::string(bytes->begin(), bytes->end()), "");
}

}

void register_ipc(AppImpl& impl)
{
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web_context);
    webkit_web_context_register_uri_scheme(impl.web_context, "ipc", on_ipc_scheme_request, &impl, nullptr);
    // https pages may fetch it only when it counts as secure and answers CORS.
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    webkit_web_context_register_uri_scheme(impl.web_context, "shell", on_asset_request, &impl, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, "shell");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "shell");
}

void attach_ipc(WindowEntry& entry, WebKitUserContentManager* manager)
{
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "ipc", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::ipc", G_CALLBACK(on_script_message_with_reply), &entry);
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
