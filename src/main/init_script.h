#pragma once
// The one script every page of a shell window receives at document start.
#include <string>
#include <string_view>

namespace kavlo {

// The desktop bridge, the launcher scope guard and the installer bridge, joined in that order.
[[nodiscard]] std::string_view page_scripts_text();

// A double-quoted script literal: quote and backslash escaped, NUL/tab/LF/CR as \0 \t \n \r (NUL as
// \x00 before a digit), every other non-printable or grapheme-extending character as \u{hex}.
[[nodiscard]] std::string quoted_script_literal(std::string_view text);

// Two lower-case bytes from LC_ALL, LC_MESSAGES, LANG (the first that gives one), else empty.
[[nodiscard]] std::string boot_language();

[[nodiscard]] std::string main_window_init_script(std::string_view panel_url, std::string_view boot_lang);
[[nodiscard]] std::string new_window_init_script(std::string_view panel_url);

}
