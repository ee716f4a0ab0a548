#pragma once
// Starting an installed add-on by its path.
#include "framework/invoke.h"

#include <expected>
#include <string>
#include <string_view>

namespace kavlo::tolvex {

// True when the Unicode lower-case form of the text contains "kavlo" or the Persian "کاولو".
[[nodiscard]] bool names_product(std::string_view path);

// The path without outer double quotes, resolved to the file it names (no "..", no links), when both
// the text and that file's path name the product and it exists; else "not a Kavlo program" or
// "not installed".
[[nodiscard]] std::expected<std::string, std::string> check_launch_path(std::string_view path);

// Checks the path and starts it without arguments or waiting; null, or the error text.
[[nodiscard]] fw::Answer launch_program(std::string_view path);

}
