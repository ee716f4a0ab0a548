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

void signin_watch_loop(fw::App& app, std::string label, std::string panel_url)
{
    do
        std::this_thread::sleep_for(kWatchPeriod);
    while (check_signed_out_elsewhere(app, label, panel_url));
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

bool check_signed_out_elsewhere(fw::App& app, const std::string& label, const std::string& panel_url)
{
    if (take_newer_signout_stamp(shared_signin::shared_signin_dir())) {
        signin_log("signed out elsewhere: clearing this app's cookies and showing the sign-in wall");
        auto url = shared_signin::parse_url(panel_url);
        auto posted = app.clear_website_data(label, url ? std::optional(url->href) : std::nullopt);
        if (url)
            return posted.has_value();
    }
    // Liveness: the address can be read only while the window and the main loop exist.
    auto current = app.current_url(label);
    return current && shared_signin::parse_url(*current).has_value();
}

void start_signout_watcher(fw::App& app, std::string_view main_label, std::string_view panel_url)
{
    std::string label(main_label);
    std::string url(panel_url);
    app.on_focus_change(label, [&app, label, url](bool focused) {
        if (focused)
            (void)check_signed_out_elsewhere(app, label, url);
    });
    // The App lives until the process ends, so the detached thread may keep a reference to it.
    try {
        std::thread(signin_watch_loop, std::ref(app), std::move(label), std::move(url)).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "failed to start the sign-out watcher thread: %s\n", error.what());
        std::abort();
    }
}

}
