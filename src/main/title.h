#pragma once
#include <string>

namespace kavlo {

// The main window's title in the interface language the locale variables choose.
[[nodiscard]] std::string ui_title_for_locale();

}
