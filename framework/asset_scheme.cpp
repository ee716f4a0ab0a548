// The application's own pages: the embedded assets under the "shell" scheme.
#include "framework/app_impl.h"

#include <libsoup/soup.h>

namespace fw {
namespace {

void finish(WebKitURISchemeRequest* request, const char* content_type, const std::vector<std::uint8_t>& body)
{
    // The bytes are copied here, so `body` may go away before the stream is read; the stream holds
    // its own reference, which lets this one be dropped at once.
    auto* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes ownership of `headers`, so unlike the stream and the response they are
    // not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto& impl = *static_cast<AppImpl*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/")
        path = "/index.html";
    // With no asset store the lookup yields none as well, so it ends in the same not-found error
    // as an unknown path.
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
    // The type is guessed from both name and content; when it maps to no MIME type, the asset goes
    // out as plain binary.
    finish(request, mime ? mime.get() : "application/octet-stream", *bytes);
}

}

void register_asset_scheme(AppImpl& impl)
{
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web_context);
    // `impl` is passed as a bare pointer with no destroy callback, so it must outlive every
    // request for this scheme, and its web_context must be set before this runs.
    webkit_web_context_register_uri_scheme(impl.web_context, "shell", on_asset_request, &impl, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, "shell");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "shell");
}

}
