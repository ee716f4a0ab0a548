#include "framework/app.h"

#include "framework/app_impl.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <variant>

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
        // A new document starts without the listeners of the previous one.
        entry->event_listeners.clear();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        entry->document.load_finished();
    }
}

GRef<GdkPixbuf> icon_pixbuf(const WindowIcon& icon)
{
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4 || icon.width == 0)
        return nullptr;
    return GRef<GdkPixbuf>(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
        static_cast<int>(icon.width), static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
}

void add_top_frame_script(WebKitUserContentManager* manager, const std::string& source)
{
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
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

WindowEntry* AppImpl::find(std::string_view label)
{
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

WindowEntry* AppImpl::find(WebKitWebView* view)
{
    for (auto& [label, entry] : windows)
        if (entry->view == view)
            return entry.get();
    return nullptr;
}

bool AppImpl::post(std::move_only_function<void()> fn)
{
    if (!loop_running)
        return false;
    using Fn = std::move_only_function<void()>;
    // Always queued: invoking on the default context could run the function on the calling thread
    // whenever that thread can acquire the context.
    g_idle_add_full(G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Fn*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
    return true;
}

App::App(std::unique_ptr<AppImpl> impl)
    : impl_(std::move(impl))
{
    impl_->app = this;
}

App::~App() = default;

std::expected<void, std::string> App::create_window(const WindowOptions& options)
{
    auto made = impl_->on_main_wait<std::monostate>([this, options]() -> std::expected<std::monostate, std::string> {
        auto created = create_window_now(*impl_, options);
        if (!created)
            return std::unexpected(created.error());
        return std::monostate {};
    });
    if (!made)
        return std::unexpected(made.error());
    return {};
}

std::expected<bool, std::string> App::open_or_present_window(const WindowOptions& options)
{
    return impl_->on_main_wait<bool>([this, options]() -> std::expected<bool, std::string> {
        if (WindowEntry* entry = impl_->find(options.label)) {
            apply_request(*entry, WindowRequest::Show);
            apply_request(*entry, WindowRequest::Focus);
            return false;
        }
        auto created = create_window_now(*impl_, options);
        if (!created)
            return std::unexpected(created.error());
        return true;
    });
}

std::expected<void, std::string> App::request(std::string_view label, WindowRequest what)
{
    std::string name(label);
    auto run = [this, name, what] {
        if (WindowEntry* entry = impl_->find(name))
            apply_request(*entry, what);
    };
    return impl_->run_or_post(std::move(run));
}

std::expected<void, std::string> App::set_inner_size(std::string_view label, double width, double height)
{
    std::string name(label);
    auto run = [this, name, width, height] {
        if (WindowEntry* entry = impl_->find(name)) {
            entry->requested_size = std::pair(static_cast<int>(width), static_cast<int>(height));
            gtk_window_resize(entry->window, static_cast<int>(width), static_cast<int>(height));
        }
    };
    return impl_->run_or_post(std::move(run));
}

namespace {

// An address of the labelled window's view, read on the main thread.
std::expected<std::string, std::string> read_address(AppImpl& impl, std::string_view label,
    std::optional<std::string> (*read)(const WindowEntry&), const char* none)
{
    return impl.on_main_wait<std::string>([&impl, name = std::string(label), read, none]() -> std::expected<std::string, std::string> {
        WindowEntry* entry = impl.find(name);
        if (!entry)
            return std::unexpected("no window labelled `" + name + "`");
        if (auto address = read(*entry))
            return std::move(*address);
        return std::unexpected(std::string(none));
    });
}

}

std::expected<std::string, std::string> App::current_url(std::string_view label)
{
    auto loading = [](const WindowEntry& entry) -> std::optional<std::string> {
        const char* uri = webkit_web_view_get_uri(entry.view);
        return uri ? std::optional<std::string>(uri) : std::nullopt;
    };
    return read_address(*impl_, label, loading, "the web view shows no address");
}

std::expected<std::string, std::string> App::document_url(std::string_view label)
{
    auto showing = [](const WindowEntry& entry) { return entry.document.showing(); };
    return read_address(*impl_, label, showing, "the web view shows no settled document");
}

namespace {

struct ClearThenLoad {
    AppImpl* impl;
    GRef<WebKitWebView> view;
    std::optional<std::string> url;
};

void on_website_data_cleared(GObject* manager, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<ClearThenLoad> job(static_cast<ClearThenLoad*>(data));
    GError* raw = nullptr;
    if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &raw)) {
        GErrorPtr error(raw);
        std::fprintf(stderr, "clearing the website data failed: %s\n", error->message);
    }
    // The window may have closed while the data was being cleared.
    if (job->url && job->impl->find(job->view.get()))
        webkit_web_view_load_uri(job->view.get(), job->url->c_str());
}

}

std::expected<void, std::string> App::clear_website_data(std::string_view label, std::optional<std::string> then_load)
{
    std::string name(label);
    auto run = [this, name, url = std::move(then_load)]() mutable {
        WindowEntry* entry = impl_->find(name);
        if (!entry)
            return;
        WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(entry->view);
        auto job = std::make_unique<ClearThenLoad>(
            impl_.get(), GRef<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(entry->view))), std::move(url));
        webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, on_website_data_cleared, job.release());
    };
    return impl_->run_or_post(std::move(run));
}

void App::enable_webrtc_and_media(std::string_view label)
{
    std::string name(label);
    impl_->post([this, name] {
        WindowEntry* entry = impl_->find(name);
        if (!entry)
            return;
        if (WebKitSettings* settings = webkit_web_view_get_settings(entry->view)) {
            webkit_settings_set_enable_webrtc(settings, TRUE);
            webkit_settings_set_enable_media_stream(settings, TRUE);
        }
    });
}

void App::set_permission_policy(std::string_view label, PermissionPolicy policy)
{
    std::string name(label);
    impl_->post([this, name, policy = std::move(policy)]() mutable {
        if (WindowEntry* entry = impl_->find(name))
            entry->permission_policy = std::move(policy);
    });
}

void App::on_focus_change(std::string_view label, std::function<void(bool)> listener)
{
    (void)impl_->run_or_post([this, name = std::string(label), listener = std::move(listener)]() mutable {
        if (WindowEntry* entry = impl_->find(name))
            entry->focus_listeners.push_back(std::move(listener));
    });
}

namespace {

std::expected<void, std::string> emit_text(AppImpl& impl, std::string_view event, std::string body)
{
    return impl.run_or_post([&impl, name = std::string(event), body = std::move(body)] { broadcast_event(impl, name, body); });
}

}

std::expected<void, std::string> App::emit(std::string_view event, const Json& payload)
{
    return emit_text(*impl_, event, to_page_json(payload));
}

std::expected<void, std::string> App::emit(std::string_view event, const OrderedJson& payload)
{
    return emit_text(*impl_, event, to_page_json(payload));
}

std::expected<void, std::string> App::request_exit(int code)
{
    if (!impl_->post([this, code] {
            impl_->exit_code = code;
            gtk_main_quit();
        }))
        return std::unexpected(std::string("the main loop is gone"));
    return {};
}

void App::spawn(std::move_only_function<void()> task) { impl_->runtime.spawn(std::move(task)); }
void App::spawn_blocking(std::move_only_function<void()> task) { impl_->runtime.spawn_blocking(std::move(task)); }
const Context& App::context() const { return impl_->context; }

namespace {

// The web-process module lives in a folder beside the executable; without it no page could call.
std::expected<std::string, std::string> page_channel_directory()
{
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected("cannot find the executable: " + error.message());
    auto folder = exe.parent_path() / KAVLO_PAGE_CHANNEL_FOLDER;
    if (!std::filesystem::is_regular_file(folder / KAVLO_PAGE_CHANNEL_FILE, error))
        return std::unexpected("the page channel module is missing: " + (folder / KAVLO_PAGE_CHANNEL_FILE).string());
    return folder.string();
}

}

std::expected<std::unique_ptr<App>, std::string> build_app(Context context, SetupFn setup, InvokeHandler handler)
{
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("cannot start GTK (no display?)"));
    auto impl = std::make_unique<AppImpl>();
    impl->main_thread = std::this_thread::get_id();
    impl->setup = std::move(setup);
    impl->handler = std::move(handler);
    auto modules = page_channel_directory();
    if (!modules)
        return std::unexpected(modules.error());
    impl->context = std::move(context);
    if (auto icon = icon_pixbuf(impl->context.default_icon))
        gtk_window_set_default_icon(icon.get());
    impl->web_context = webkit_web_context_get_default();
    // Before the first web process starts: each one loads the module and receives the bundle.
    webkit_web_context_set_web_extensions_directory(impl->web_context, modules->c_str());
    std::string bundle(impl->context.page_api_bundle);
    webkit_web_context_set_web_extensions_initialization_user_data(impl->web_context, g_variant_new_string(bundle.c_str()));
    register_asset_scheme(*impl);
    return std::make_unique<App>(std::move(impl));
}

void run(std::unique_ptr<App> app)
{
    AppImpl& impl = app->impl();
    impl.loop_running = true;
    // The setup step runs once the loop is ready; a failed setup is fatal.
    g_idle_add_full(G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<AppImpl*>(data);
            if (auto done = self->setup(*self->app); !done) {
                std::fprintf(stderr, "error while running the application setup: %s\n", done.error().c_str());
                std::abort();
            }
            return G_SOURCE_REMOVE;
        },
        &impl, nullptr);
    gtk_main();
    impl.loop_running = false;
    cleanup_before_exit();
    std::_Exit(impl.exit_code);
}

void cleanup_before_exit()
{
    std::fflush(nullptr);
}

}
