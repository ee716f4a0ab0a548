#include "src/signin/watcher.h"

#include "shared-signin/shared_dir.h"
#include "shared-signin/stamp.h"
#include "shared-signin/url.h"
#include "src/signin/last_seen_stamp.h"
#include "src/signin/signin_log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace kavlo {
namespace {

constexpr std::chrono::milliseconds kWatchPeriod { 1500 };

void signin_watch_loop(WatchedWindow window, std::string panel_url)
{
    do
        std::this_thread::sleep_for(kWatchPeriod);
    while (check_signed_out_elsewhere(window, panel_url));
}

}

std::optional<std::int64_t> take_newer_signout_stamp(const std::filesystem::path& shared_dir)
{
    std::int64_t stamp = shared_signin::read_signed_out_at(shared_dir);
    std::int64_t seen = LAST_SEEN_STAMP.load();
    while (stamp > seen) {
        if (LAST_SEEN_STAMP.compare_exchange_weak(seen, stamp))
            return stamp;
    }
    return std::nullopt;
}

WatchedWindow watched_window(fw::App& app, std::string label)
{
    // The App lives until the process ends, so the detached watcher thread may keep a reference to it.
    return {
        [&app, label](std::optional<std::string> then_load) { return app.clear_website_data(label, std::move(then_load)); },
        [&app, label] { return app.current_url(label); },
    };
}

bool check_signed_out_elsewhere(const WatchedWindow& window, const std::string& panel_url)
{
    if (take_newer_signout_stamp(shared_signin::shared_signin_dir())) {
        signin_log("signed out elsewhere: clearing this app's cookies and showing the sign-in wall");
        auto url = shared_signin::parse_url(panel_url);
        auto posted = window.clear_website_data(url ? std::optional(url->href) : std::nullopt);
        if (url)
            return posted.has_value();
    }
    // Liveness: the address can be read only while the window and the main loop exist.
    auto current = window.current_url();
    return current && shared_signin::parse_url(*current).has_value();
}

void start_signout_watcher(fw::App& app, std::string_view main_label, std::string_view panel_url)
{
    std::string label(main_label);
    std::string url(panel_url);
    app.on_focus_change(label, [window = watched_window(app, label), url](bool focused) {
        if (focused)
            (void)check_signed_out_elsewhere(window, url);
    });
    try {
        std::thread(signin_watch_loop, watched_window(app, label), std::move(url)).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "failed to start the sign-out watcher thread: %s\n", error.what());
        std::abort();
    }
}

}
