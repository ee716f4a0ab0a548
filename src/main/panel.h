#pragma once
// The panel server's addresses, constants of the build.
#include <string_view>

namespace kavlo {

inline constexpr std::string_view kPanelBase = "https://" KAVLO_PANEL_HOST;
inline constexpr std::string_view kDefaultPanelUrl = "https://" KAVLO_PANEL_HOST KAVLO_PANEL_PATH;

}
