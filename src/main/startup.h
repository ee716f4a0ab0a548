#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo {

// The first argument becomes the panel URL, exactly as typed, when it parses as an absolute https
// address on the default panel URL's host.
[[nodiscard]] std::optional<std::string> accept_panel_override(std::string_view argument);
[[nodiscard]] std::string choose_panel_url(const std::vector<std::string>& args);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER and WEBKIT_DISABLE_COMPOSITING_MODE to "1" where unset.
void apply_environment_defaults();

}
