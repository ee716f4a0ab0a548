#pragma once
#include "framework/app.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavlo {

// Watches for a sign-out made elsewhere: on focus of the main window and every 1.5 s. Main thread,
// during setup, after the main window exists.
void start_signout_watcher(fw::App& app, std::string_view main_label, std::string_view panel_url);

// The main window as the sign-out check reaches it: both are requests to the main loop, which fail once
// the window or the loop is gone.
struct WatchedWindow {
    // Clears all website data of the window's web view, then loads the address (when there is one).
    std::function<std::expected<void, std::string>(std::optional<std::string> then_load)> clear_website_data;
    std::function<std::expected<std::string, std::string>()> current_url;
};

[[nodiscard]] WatchedWindow watched_window(fw::App& app, std::string label);

// One check, from the watcher thread or the main thread: on a newer sign-out stamp, clears the
// window's website data and loads the panel URL. False once the window or the main loop is gone.
[[nodiscard]] bool check_signed_out_elsewhere(const WatchedWindow& window, const std::string& panel_url);

// The stamp in shared_dir when it is newer than LAST_SEEN_STAMP, which then moves up to it. Of two
// checks that meet the same new stamp only one gets it, and the value never moves down.
[[nodiscard]] std::optional<std::int64_t> take_newer_signout_stamp(const std::filesystem::path& shared_dir);

}
