#pragma once
#include "framework/app.h"

#include <string_view>

namespace kavlo {

// Watches for a sign-out made elsewhere: on focus of the main window and every 1.5 s.
void start_signout_watcher(fw::App& app, std::string_view main_label, std::string_view panel_url);

}
