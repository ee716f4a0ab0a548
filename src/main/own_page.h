#pragma once
#include "framework/invoke.h"

#include <string_view>

namespace kavlo {

// True when the address parses, is https on the default panel URL's host (port, path and query are
// not compared) and the window is "main".
[[nodiscard]] bool is_own_page_address(std::string_view current_url, std::string_view window_label);

// The same for a call, re-reading the document the calling web view shows now.
[[nodiscard]] bool is_own_page(const fw::Invoke& call);

}
