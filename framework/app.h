#pragma once
// The application: GTK main loop, windows by label (each with exactly one web view), the IPC entry,
// managed states, events and the async runtime. Methods are safe from any thread unless marked
// "main thread"; requests from other threads are posted to the main loop.
#include "framework/context.h"
#include "framework/invoke.h"

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace fw {

// The framework never intercepts file drops: they reach the page as web drag-and-drop events.
struct WindowOptions {
    std::string label;
    std::string url;                  // an absolute address, or a path of the embedded assets
    bool external = true;             // false: url is an embedded page served under the app scheme
    std::string title;
    double width = 800, height = 600; // logical pixels
    std::optional<std::pair<double, double>> min_size;
    bool maximized = false;
    bool visible = true;
    bool focused = true;
    std::string init_script;          // top frame, at document start, after the page API bundle
    // Navigations to addresses of a scheme the engine shows no document for (mailto:, another
    // program's scheme) are left instead of loaded, so the page stays instead of an error page.
    bool keep_page_on_unshowable = false;
};

enum class WindowRequest { Show, Focus, Close, Maximize, Unmaximize, FullscreenOn, FullscreenOff,
    DecorationsOn, DecorationsOff, Center };

enum class PermissionKind { Geolocation, UserMedia, Other };
// Decides a permission request from the address of the document showing at the time of the request
// (the empty text when none is settled).
using PermissionPolicy = std::function<bool(PermissionKind, std::string_view top_level_uri)>;

class App;
using SetupFn = std::function<std::expected<void, std::string>(App&)>;
// Returns false when it does not serve the command; the framework then answers command-not-found.
using InvokeHandler = std::function<bool(Invoke)>;

struct AppImpl;

class App {
public:
    explicit App(std::unique_ptr<AppImpl> impl);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Managed state, registered by type on the main thread before the first window exists.
    template <class T> void manage(T&& value)
    {
        states_.emplace(std::type_index(typeid(std::decay_t<T>)), std::make_shared<std::decay_t<T>>(std::forward<T>(value)));
    }
    template <class T> [[nodiscard]] T* state() const
    {
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    // Creates a window with its web view; from another thread it waits for the main loop.
    std::expected<void, std::string> create_window(const WindowOptions& options);
    // In one main-loop step: brings the window of that label to the front (false), or creates it (true).
    std::expected<bool, std::string> open_or_present_window(const WindowOptions& options);

    // Hands a request to the main loop; fails only when the loop or the window is gone.
    std::expected<void, std::string> request(std::string_view label, WindowRequest what);
    std::expected<void, std::string> set_inner_size(std::string_view label, double width, double height);

    // The address the web view's top frame has now, which turns to a new address as soon as a load
    // starts (waits for the main loop off the main thread).
    std::expected<std::string, std::string> current_url(std::string_view label);
    // The address of the document the top frame shows, the last one committed (a load under way has
    // not replaced it yet); an error before the first document. Judging who a page is goes by this one.
    std::expected<std::string, std::string> document_url(std::string_view label);
    // Clears every kind of website data of the web view's context, whatever its age, and only then
    // loads `then_load`: a page loaded before the clearing ends would still meet the old data.
    std::expected<void, std::string> clear_website_data(std::string_view label, std::optional<std::string> then_load);

    // Main-thread hooks for one window's web view (the first two queued, the listener added at once on
    // the main thread; ignored when the loop is gone).
    void enable_webrtc_and_media(std::string_view label);
    void set_permission_policy(std::string_view label, PermissionPolicy policy);
    void on_focus_change(std::string_view label, std::function<void(bool focused)> listener);

    // Sends an event to every web view that listens for it; the ordered form keeps its key order.
    std::expected<void, std::string> emit(std::string_view event, const Json& payload);
    std::expected<void, std::string> emit(std::string_view event, const OrderedJson& payload);

    std::expected<void, std::string> request_exit(int code);

    // The async runtime: a worker pool for command tasks and a pool for blocking work, and one queue
    // on the latter whose tasks run one at a time in the order they were handed in.
    void spawn(std::move_only_function<void()> task);
    void spawn_blocking(std::move_only_function<void()> task);
    void spawn_ordered(std::move_only_function<void()> task);

    [[nodiscard]] const Context& context() const;
    AppImpl& impl() { return *impl_; }

private:
    std::unique_ptr<AppImpl> impl_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// Builds the application: GTK, the web context with the asset scheme and the web-process module
// that carries page calls (from web-extensions/ beside the executable).
std::expected<std::unique_ptr<App>, std::string> build_app(Context context, SetupFn setup, InvokeHandler handler);

// Runs the main loop; the process ends with the loop's exit status.
[[noreturn]] void run(std::unique_ptr<App> app);

// Clean-up before the process ends without its main loop.
void cleanup_before_exit();

}
