/*
 * Sets up GTK and the web context, runs the main loop, and lets code on other threads work on the
 * windows. build_app prepares an AppImpl and wraps it in an App; run then owns that App, enters
 * the loop and ends the process. The window methods of App pack copies of their arguments into a
 * closure and hand it to AppImpl, which brings it to the main thread. Windows are looked up by
 * label inside the closure, so one that closed in the meantime counts as absent.
 */
#include "framework/app.h"

#include "framework/app_impl.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <variant>

namespace fw {
namespace {

// Returns null unless the data is exactly four bytes per pixel: 32 x 32 needs 4096. An icon of 0 x
// 0 with no data would pass the size test, hence the test on width. The pixbuf points into
// icon.rgba without copying, so the icon must outlive it.
GRef<GdkPixbuf> icon_pixbuf(const WindowIcon& icon)
{
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4 || icon.width == 0)
        return nullptr;
    return GRef<GdkPixbuf>(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
        static_cast<int>(icon.width), static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
}

}

// The map owns the entry; the returned pointer is good only while the window stays in it. Null
// means no such label.
WindowEntry* AppImpl::find(std::string_view label)
{
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

// Compares addresses only and never looks inside the view, going through every window in turn.
WindowEntry* AppImpl::find(WebKitWebView* view)
{
    for (auto& [label, entry] : windows)
        if (entry->view == view)
            return entry.get();
    return nullptr;
}

// Returns false, and the function never runs, before run() has set loop_running and after the loop
// has ended. True means queued, not done. Posts share one priority, so they run in the order they
// were queued.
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
            // One run per post. Removing the source makes GLib call the notifier below, which
            // frees the closure; it also frees one whose source is destroyed before it ran.
            return G_SOURCE_REMOVE;
        },
        new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
    return true;
}

App::App(std::unique_ptr<AppImpl> impl)
    : impl_(std::move(impl))
{
    // run() hands this pointer to the setup step, so the App must stay at its address; build_app
    // puts it on the heap.
    impl_->app = this;
}

// Defaulted here because deleting AppImpl needs its complete type.
App::~App() = default;

std::expected<void, std::string> App::create_window(const WindowOptions& options)
{
    // on_main_wait hands back a value, so monostate stands for "done" and is dropped below.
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

// True means a new window was made, false that an open one was shown and focused. Lookup and
// creation share one main-thread closure, so they work on the same state of the window map.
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

// An unknown label is not an error: the closure finds nothing and does nothing. The label is
// copied because the caller's text may be gone by the time the closure runs.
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
            // Fractions are cut, not rounded: 800.9 becomes 800. The size is noted in the entry as
            // well as asked of GTK.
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
    // The label is copied, but read and none are carried as plain pointers: read must be a lambda
    // without captures and none a string literal. An unknown label and a missing address give
    // different errors.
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

// The view's own address can already be that of a load still under way; document_url gives that of
// the committed document instead.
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
    auto showing = [](const WindowEntry& entry) { return entry.document.committed(); };
    return read_address(*impl_, label, showing, "the web view shows no document yet");
}

namespace {

// Carries a clear-then-load job through WebKit's asynchronous call. The reference keeps the view
// object alive even if its window closes. impl is a bare pointer, which holds because run() leaves
// through _Exit without destroying AppImpl.
struct ClearThenLoad {
    AppImpl* impl;
    GRef<WebKitWebView> view;
    std::optional<std::string> url;
};

void on_website_data_cleared(GObject* manager, GAsyncResult* result, gpointer data)
{
    // Takes back the job that clear_website_data released, so every path frees it. A failed clear
    // is only logged; the address is loaded all the same.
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

// Success means the work was accepted, not that the data is gone. Without then_load the data is
// cleared and the view stays where it is.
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
        // A time span of 0 means data of any age. Ownership of the job passes to the callback
        // here.
        webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, on_website_data_cleared, job.release());
    };
    return impl_->run_or_post(std::move(run));
}

// Goes through post and ignores its answer, so it applies only while the loop runs, and some time
// after this call returns.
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
        // Replaces the window's earlier policy, whereas on_focus_change adds a listener beside the
        // existing ones.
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

// Both emit overloads turn their payload into text on the calling thread, so the closure holds its
// own string and the caller's payload may go away at once.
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
            // The code is stored before the loop is told to stop, on the thread where run() reads
            // it once gtk_main returns.
            impl_->exit_code = code;
            gtk_main_quit();
        }))
        return std::unexpected(std::string("the main loop is gone"));
    return {};
}

void App::spawn(std::move_only_function<void()> task) { impl_->runtime.spawn(std::move(task)); }
void App::spawn_blocking(std::move_only_function<void()> task) { impl_->runtime.spawn_blocking(std::move(task)); }
void App::spawn_ordered(std::move_only_function<void()> task) { impl_->runtime.spawn_ordered(std::move(task)); }
const Context& App::context() const { return impl_->context; }

namespace {

// The web-process module lives in a folder beside the executable; without it no page could call.
std::expected<std::string, std::string> page_channel_directory()
{
    std::error_code error;
    // The link gives the executable's real path, whatever the working directory or argv[0]. The
    // error_code forms here and below report instead of throwing.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected("cannot find the executable: " + error.message());
    auto folder = exe.parent_path() / KAVLO_PAGE_CHANNEL_FOLDER;
    if (!std::filesystem::is_regular_file(folder / KAVLO_PAGE_CHANNEL_FILE, error))
        return std::unexpected("the page channel module is missing: " + (folder / KAVLO_PAGE_CHANNEL_FILE).string());
    return folder.string();
}

}

// Call it on the thread that will call run(): that thread is recorded as the main one. GTK comes
// first, since the icon and web context need it.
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
    // The context must reach its final place before the icon is made, because the pixbuf borrows
    // the pixels stored there.
    impl->context = std::move(context);
    if (auto icon = icon_pixbuf(impl->context.default_icon))
        gtk_window_set_default_icon(icon.get());
    impl->web_context = webkit_web_context_get_default();
    // Before the first web process starts: each one loads the module and receives the bundle.
    webkit_web_context_set_web_extensions_directory(impl->web_context, modules->c_str());
    // g_variant_new_string needs a terminated string, hence the copy. The variant starts with a
    // floating reference that the web context takes over.
    std::string bundle(impl->context.page_api_bundle);
    webkit_web_context_set_web_extensions_initialization_user_data(impl->web_context, g_variant_new_string(bundle.c_str()));
    register_asset_scheme(*impl);
    return std::make_unique<App>(std::move(impl));
}

// Does not return. The App is never destroyed; it lives until the process ends.
void run(std::unique_ptr<App> app)
{
    AppImpl& impl = app->impl();
    // Set before gtk_main so that the setup step can already post. Setup's high priority puts it
    // ahead of anything posted by other threads in the meantime.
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
    // From here post refuses work instead of queueing it for a loop that no longer turns.
    impl.loop_running = false;
    cleanup_before_exit();
    // _Exit runs no destructors or atexit handlers and does not flush stdio, so
    // cleanup_before_exit has to come first.
    std::_Exit(impl.exit_code);
}

void cleanup_before_exit()
{
    std::fflush(nullptr);
}

}
