#pragma once
// The AppImages in ~/Applications, as the add-on store lists them.
#include "framework/json.h"

#include <string>
#include <string_view>

namespace kavlo::tolvex {

// The first run of digits and dots that holds a dot and starts with a digit, without outer dots:
// "Tool-2.4.1-x86_64.AppImage" gives "2.4.1"; "" when there is none.
[[nodiscard]] std::string version_from_name(std::string_view file_name);

// The file name without its trailing ".AppImage" suffixes (exact case).
[[nodiscard]] std::string program_name(std::string_view file_name);

// [{"key","location","name","version"}…] in directory order; [] when HOME or the folder is missing.
[[nodiscard]] fw::Json list_installed_programs();

}
