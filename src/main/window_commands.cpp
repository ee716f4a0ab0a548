#include "src/main/commands.h"

namespace kavlo {

fw::Answer kavlo_window_ctl(fw::Invoke&) { return std::unexpected(std::string("kavlo_window_ctl: not built yet")); }
fw::Answer kavlo_open_window(fw::Invoke&) { return std::unexpected(std::string("kavlo_open_window: not built yet")); }
fw::Answer kavlo_open_app_window(fw::Invoke&) { return std::unexpected(std::string("kavlo_open_app_window: not built yet")); }

}
