#pragma once
#include <string_view>

namespace shared_signin {

// True when the language code of a locale value (before "-", ".", "@" or "_") is Persian.
[[nodiscard]] bool is_persian_locale(std::string_view value);

}
