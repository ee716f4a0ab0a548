#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo {

// The rule an address argument broke, in the order it is checked.
enum class OverrideRefusal { NotAnAddress, NotHttps, NotThePanelHost };

// The first argument becomes the panel URL, exactly as typed, when it parses as an absolute https
// address on the default panel URL's host.
[[nodiscard]] std::expected<std::string, OverrideRefusal> accept_panel_override(std::string_view argument);

// One line (with its line feed) naming the refused argument, quoted so that it stays one line, and
// the rule it broke.
[[nodiscard]] std::string override_refusal_line(std::string_view argument, OverrideRefusal why);

// The panel URL of the process; a refused first argument is reported on standard error.
[[nodiscard]] std::string choose_panel_url(const std::vector<std::string>& args);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER and WEBKIT_DISABLE_COMPOSITING_MODE to "1" where unset.
void apply_environment_defaults();

}
