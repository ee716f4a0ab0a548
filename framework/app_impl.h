#pragma once
// Framework-internal: the state behind fw::App. Windows and web views are touched on the main
// thread only; other threads reach them through post().
#include "framework/app.h"
#include "framework/document_listeners.h"
#include "framework/gref.h"
#include "framework/ipc_reply.h"
#include "framework/runtime.h"
#include "framework/showing_document.h"
#include "framework/web_process_recovery.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace fw {

struct AppImpl;

struct WindowEntry {
    AppImpl* owner = nullptr;
    std::string label;
    GtkWindow* window = nullptr;         // owned by GTK until destroyed
    WebKitWebView* view = nullptr;
    ShowingDocument document;            // of the view's top frame
    std::vector<std::function<void(bool)>> focus_listeners;
    PermissionPolicy permission_policy;
    DocumentListeners event_listeners;
    std::optional<std::pair<int, int>> requested_size;  // the last size asked for, not yet applied
    std::pair<int, int> min_size { 0, 0 };
    WebProcessRecovery recovery;         // of the view's web process
};

struct AppImpl {
    App* app = nullptr;
    Context context;
    SetupFn setup;
    InvokeHandler handler;
    WebKitWebContext* web_context = nullptr;
    std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;
    std::thread::id main_thread;
    std::atomic<bool> loop_running { false };
    std::atomic<int> exit_code { 0 };
    Runtime runtime;

    WindowEntry* find(std::string_view label);
    WindowEntry* find(WebKitWebView* view);
    bool post(std::move_only_function<void()> fn);
    bool on_main() const { return std::this_thread::get_id() == main_thread; }

    // Runs fn at once on the main thread, else hands it to the main loop without waiting.
    std::expected<void, std::string> run_or_post(std::move_only_function<void()> fn)
    {
        if (on_main()) {
            fn();
            return {};
        }
        if (!post(std::move(fn)))
            return std::unexpected(std::string("the main loop is gone"));
        return {};
    }

    // Runs fn on the main thread and waits for its result; fails when the loop is gone.
    template <class T> std::expected<T, std::string> on_main_wait(std::move_only_function<std::expected<T, std::string>()> fn)
    {
        if (on_main())
            return fn();
        auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
        auto future = promise->get_future();
        struct Job {
            std::shared_ptr<std::promise<std::expected<T, std::string>>> promise;
            std::move_only_function<std::expected<T, std::string>()> fn;
            bool done = false;
            Job(decltype(promise) p, decltype(fn) f) : promise(std::move(p)), fn(std::move(f)) { }
            Job(Job&& o) noexcept : promise(std::move(o.promise)), fn(std::move(o.fn)), done(std::exchange(o.done, true)) { }
            void operator()()
            {
                done = true;
                promise->set_value(fn());
            }
            ~Job()
            {
                if (!done && promise)
                    promise->set_value(std::unexpected(std::string("the main loop is gone")));
            }
        };
        if (!post(Job(promise, std::move(fn))))
            return std::unexpected(std::string("the main loop is gone"));
        return future.get();
    }
};

// window.cpp
std::expected<void, std::string> create_window_now(AppImpl& impl, const WindowOptions& options);
void apply_request(WindowEntry& entry, WindowRequest what);

// asset_scheme.cpp
void register_asset_scheme(AppImpl& impl);

// ipc.cpp: calls from the web-process module of the entry's view.
void attach_ipc(WindowEntry& entry);
void deliver_event(WindowEntry& entry, std::string_view event, const std::string& payload_json);
// To every window whose page listens for the event.
void broadcast_event(AppImpl& impl, std::string_view event, const std::string& payload_json);

// web_process_end.cpp: reports and recovers from the end of the view's web process.
void watch_web_process(WindowEntry& entry);

// core_commands.cpp: the framework's own command groups ("plugin:<group>|<name>"), main thread;
// `document` is the calling document's realm id.
Answer run_core_command(AppImpl& impl, WindowEntry& caller, std::uint64_t document, std::string_view key, const Json& args);

}
