#include "src/main/commands.h"

namespace kavlo {

fw::Answer kavlo_update_begin(fw::Invoke&) { return std::unexpected(std::string("kavlo_update_begin: not built yet")); }
fw::Answer kavlo_update_chunk(fw::Invoke&) { return std::unexpected(std::string("kavlo_update_chunk: not built yet")); }
fw::Answer kavlo_update_install(fw::Invoke&) { return std::unexpected(std::string("kavlo_update_install: not built yet")); }

}
