/* The floor the shell is measured against: one window, one web view, nothing else.
 *
 *   bare_webview URL
 *
 * The page can call back two ways, both answering with what it sent:
 *   window.webkit.messageHandlers.ipc.postMessage(value)  → resolves with value
 *   fetch("ipc://localhost/", {method: "POST", body})     → answers body
 *   fetch("ipc://localhost/null", {method: "POST", body}) → reads body, answers "null" (as a command
 *                                                           without a result does)
 * Prints "load-finished <monotonic seconds> <uri>" on every finished load; SIGTERM or SIGINT ends it.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <stdio.h>

/* The value goes back through the reply object rather than as the signal's result. Returning TRUE
   tells WebKit that the reply has been dealt with here. */
static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
    gpointer data)
{
    (void)manager;
    (void)data;
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

/* Gathers the whole body in memory and gives the caller a reference to release. A request without
   a body gives empty bytes, never NULL, so the caller needs no test for it. */
static GBytes* read_body(WebKitURISchemeRequest* request)
{
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream)
        return g_bytes_new(NULL, 0);
    GOutputStream* sink = g_memory_output_stream_new_resizable();
    /* Closing the sink is needed as well as closing the source: the bytes can be stolen only from
       a closed memory stream. */
    g_output_stream_splice(sink, stream, G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET,
        NULL, NULL);
    GBytes* body = g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(sink));
    g_object_unref(sink);
    g_object_unref(stream);
    return body;
}

/* Answers each request in full before returning. The body's bytes pass to a stream, the stream to
   a response and the response to the request; each holder takes its own reference, so the local
   ones are dropped along the way. */
static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data)
{
    (void)data;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    /* OPTIONS is the browser's CORS preflight. It gets an empty 204 answer and its body is not
       read. */
    gboolean preflight = method && g_str_equal(method, "OPTIONS");
    GBytes* body = preflight ? g_bytes_new(NULL, 0) : read_body(request);
    if (!preflight && g_str_equal(webkit_uri_scheme_request_get_path(request), "/null")) {
        /* The posted body is dropped only after it was read to the end, so the cost of receiving
           it stays in the measurement. */
        g_bytes_unref(body);
        body = g_bytes_new_static("null", 4);
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)g_bytes_get_size(body));
    g_object_unref(stream);
    g_bytes_unref(body);
    webkit_uri_scheme_response_set_status(response, preflight ? 204 : 200, NULL);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = in ? soup_message_headers_get_one(in, "Origin") : NULL;
    SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    /* The scheme is registered as CORS-enabled, so a page from another origin can read the answer
       only if this header names its origin. */
    if (origin)
        soup_message_headers_append(out, "Access-Control-Allow-Origin", origin);
    /* The response takes over the header object, so it is not freed here. */
    webkit_uri_scheme_response_set_http_headers(response, out);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    (void)data;
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    /* GLib's clock counts microseconds: 2500000 prints as 2.500000. The flush matters when stdout
       is a pipe, where the line would otherwise wait in the buffer. */
    printf("load-finished %.6f %s\n", (double)g_get_monotonic_time() / 1e6, webkit_web_view_get_uri(view));
    fflush(stdout);
}

static gboolean on_signal(gpointer data)
{
    (void)data;
    /* GLib runs this from the main loop, not inside the signal handler, so GTK may be called. */
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_request, NULL, NULL);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    /* Without this, an https page's fetch to ipc: would be blocked as mixed content. */
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "ipc", NULL);
    /* The signal's detail after "::" must equal the handler name registered above. */
    g_signal_connect(manager, "script-message-with-reply-received::ipc", G_CALLBACK(on_message), NULL);

    /* Both properties can be set only at construction, hence g_object_new. The view keeps its own
       reference to the manager. */
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
        "user-content-manager", manager, NULL));
    g_object_unref(manager);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_unix_signal_add(SIGTERM, on_signal, NULL);
    g_unix_signal_add(SIGINT, on_signal, NULL);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_window_maximize(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
