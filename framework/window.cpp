// One window with its web view: creation, the engine signals the framework follows, and the
// requests that change it. Main thread only.
#include "framework/app_impl.h"

#include <algorithm>
#include <cstdio>

namespace fw {
namespace {

void on_window_destroy(GtkWidget*, gpointer data);

gboolean on_is_active_changed(GObject* object, GParamSpec*, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    bool focused = gtk_window_is_active(GTK_WINDOW(object));
    // Listeners may register further listeners; iterate over a copy.
    auto listeners = entry->focus_listeners;
    for (auto& listener : listeners)
        listener(focused);
    return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    if (!entry->permission_policy)
        return FALSE;
    PermissionKind kind = PermissionKind::Other;
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request))
        kind = PermissionKind::Geolocation;
    else if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request))
        kind = PermissionKind::UserMedia;
    // The document showing decides, not an address still being loaded.
    if (entry->permission_policy(kind, entry->document.showing().value_or("")))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        entry->document.load_started();
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        entry->document.load_committed(uri ? uri : "");
    } else if (event == WEBKIT_LOAD_FINISHED) {
        entry->document.load_finished();
    }
}

// The schemes of documents the engine shows: the web's own and the application's asset scheme.
bool engine_shows(std::string_view scheme)
{
    for (std::string_view shown : { "http", "https", "file", "data", "about", "blob", "shell" })
        if (scheme == shown)
            return true;
    return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // Lower case; none for an address without a scheme, which the engine resolves itself.
    const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
    if (!scheme || engine_shows(scheme))
        return FALSE;
    // The scheme only: the rest of such an address (a mail's text, say) is the user's business.
    std::fprintf(stderr, "window %s: a %s: address was not loaded, the web view cannot show it\n",
        static_cast<WindowEntry*>(data)->label.c_str(), scheme);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void add_top_frame_script(WebKitUserContentManager* manager, const std::string& source)
{
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

}

std::expected<void, std::string> create_window_now(AppImpl& impl, const WindowOptions& options)
{
    if (impl.find(options.label))
        return std::unexpected("a window labelled `" + options.label + "` already exists");

    auto entry = std::make_unique<WindowEntry>();
    entry->owner = &impl;
    entry->label = options.label;
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The page API is not among these: the web-process module runs it ahead of every script.
    if (!options.init_script.empty())
        add_top_frame_script(manager, options.init_script);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context,
        "user-content-manager", manager, nullptr));
    g_object_unref(manager);
    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    entry->window = window;
    entry->view = view;
    attach_ipc(*entry);
    watch_web_process(*entry);
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(options.width), static_cast<int>(options.height));
    if (options.min_size) {
        GdkGeometry hints {};
        hints.min_width = static_cast<int>(options.min_size->first);
        hints.min_height = static_cast<int>(options.min_size->second);
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        entry->min_size = { hints.min_width, hints.min_height };
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    WindowEntry* raw = entry.get();
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &impl);
    g_object_set_data(G_OBJECT(window), "fw-label", raw);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_is_active_changed), raw);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), raw);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
    if (options.keep_page_on_unshowable)
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    impl.windows.emplace(options.label, std::move(entry));

    if (options.external) {
        webkit_web_view_load_uri(view, options.url.c_str());
    } else {
        std::string local = "shell://localhost" + (options.url.starts_with('/') ? options.url : "/" + options.url);
        webkit_web_view_load_uri(view, local.c_str());
    }
    if (options.maximized)
        gtk_window_maximize(window);
    if (options.visible) {
        gtk_widget_show_all(GTK_WIDGET(window));
        if (options.focused) {
            gtk_window_present(window);
            gtk_widget_grab_focus(GTK_WIDGET(view));
        }
    } else {
        gtk_widget_show(GTK_WIDGET(view));
    }
    return {};
}

namespace {

void on_window_destroy(GtkWidget* widget, gpointer data)
{
    auto* impl = static_cast<AppImpl*>(data);
    auto* entry = static_cast<WindowEntry*>(g_object_get_data(G_OBJECT(widget), "fw-label"));
    if (entry) {
        // The view dies with the window: no handler may see the entry after this.
        g_signal_handlers_disconnect_by_data(entry->view, entry);
        g_signal_handlers_disconnect_by_data(entry->window, entry);
        impl->windows.erase(entry->label);
    }
    if (impl->windows.empty() && impl->loop_running)
        gtk_main_quit();
}

}

void apply_request(WindowEntry& entry, WindowRequest what)
{
    GtkWindow* w = entry.window;
    switch (what) {
    case WindowRequest::Show:
        gtk_widget_show(GTK_WIDGET(w));
        break;
    case WindowRequest::Focus:
        gtk_window_present(w);
        gtk_widget_grab_focus(GTK_WIDGET(entry.view));
        break;
    case WindowRequest::Close:
        gtk_window_close(w);
        break;
    case WindowRequest::Maximize:
        gtk_window_maximize(w);
        break;
    case WindowRequest::Unmaximize:
        gtk_window_unmaximize(w);
        break;
    case WindowRequest::FullscreenOn:
        gtk_window_fullscreen(w);
        break;
    case WindowRequest::FullscreenOff:
        gtk_window_unfullscreen(w);
        break;
    case WindowRequest::DecorationsOn:
        gtk_window_set_decorated(w, TRUE);
        break;
    case WindowRequest::DecorationsOff:
        gtk_window_set_decorated(w, FALSE);
        break;
    case WindowRequest::Center: {
        // The size asked for may not be applied yet; the minimum size still bounds it.
        int width = 0, height = 0;
        if (entry.requested_size)
            std::tie(width, height) = *entry.requested_size;
        else
            gtk_window_get_size(w, &width, &height);
        width = std::max(width, entry.min_size.first);
        height = std::max(height, entry.min_size.second);
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w));
        GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                         : gdk_display_get_primary_monitor(display);
        if (!monitor)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor)
            break;
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        break;
    }
    }
}

}
