#pragma once
// Starting the downloaded update installer, and the shell's exit shortly after.
#include "framework/invoke.h"
#include "src/main/download_slot.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kavlo {

// The command line for the installer, chosen by its file name (ASCII case ignored).
[[nodiscard]] std::vector<std::string> installer_command(const std::filesystem::path& installer);

// Checks the open update download against its counts, starts the installer without waiting and then
// calls `started` (the real command schedules the exit there). Answers the installer's path as
// text. The slot is only read.
[[nodiscard]] fw::Answer start_update_installer(GuardedSlot& slot, const std::function<void()>& started);

// The exit thread's body: after `delay`, asks the main loop to end with code 0 (`request_exit` says
// whether it could); when the loop is gone, runs the framework's clean-up and ends the process, code 0.
void exit_after_installer(const std::function<bool()>& request_exit, std::chrono::milliseconds delay);

// Asks the app to exit with code 0 after 900 ms, from a thread of its own. A thread that cannot be
// created ends the process.
void exit_after_installer_soon(fw::App& app);

}
