#include "src/main/commands.h"

namespace kavlo {

fw::Answer kavlo_tolvex_begin(fw::Invoke&) { return std::unexpected(std::string("kavlo_tolvex_begin: not built yet")); }
fw::Answer kavlo_tolvex_chunk(fw::Invoke&) { return std::unexpected(std::string("kavlo_tolvex_chunk: not built yet")); }
fw::Answer kavlo_tolvex_cancel(fw::Invoke&) { return std::unexpected(std::string("kavlo_tolvex_cancel: not built yet")); }
fw::Answer kavlo_tolvex_install(fw::Invoke&) { return std::unexpected(std::string("kavlo_tolvex_install: not built yet")); }
fw::Answer kavlo_tolvex_installed(fw::Invoke&) { return std::unexpected(std::string("kavlo_tolvex_installed: not built yet")); }
fw::Answer kavlo_tolvex_launch(fw::Invoke&) { return std::unexpected(std::string("kavlo_tolvex_launch: not built yet")); }

}
