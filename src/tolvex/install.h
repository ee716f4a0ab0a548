#pragma once
// Installing a downloaded add-on (an AppImage into ~/Applications, or a Debian package through the
// elevation tool), and dropping an add-on download. These block; the command runs them on the
// blocking pool.
#include "framework/invoke.h"
#include "src/main/download_slot.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavlo::tolvex {

// Takes the path out of the slot (it is idle afterwards, whatever happens); the counts stay. With
// `answered` (the begin's answer), only when that is the download open: else nothing is taken.
[[nodiscard]] DownloadSlot take_download(
    GuardedSlot& slot, const std::optional<std::string>& answered = std::nullopt);
// Checks a taken download's file against its counts and installs it. The file is removed whenever
// the install did not use it up: one that did not arrive whole ("incomplete download") or that could
// not be installed is of no use to anyone once out of the slot.
[[nodiscard]] fw::Answer install_taken(const DownloadSlot& taken, std::string_view kind);
// Both at once.
[[nodiscard]] fw::Answer install_download(GuardedSlot& slot, std::string_view kind);

// {"exit":0,"path":…} for an AppImage, {"exit":code} for a Debian package (-1 after a signal).
[[nodiscard]] fw::Answer install_package(const std::filesystem::path& download, std::string_view kind);

// Drops the open download, removes its file and zeroes the counts; with `answered`, only when that
// is the download open.
void cancel_download(GuardedSlot& slot, const std::optional<std::string>& answered = std::nullopt);

}
