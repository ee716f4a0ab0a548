#include "src/main/commands.h"

namespace kavlo {

fw::Answer kavlo_rd_info(fw::Invoke&) { return std::unexpected(std::string("kavlo_rd_info: not built yet")); }
fw::Answer kavlo_rd_new_password(fw::Invoke&) { return std::unexpected(std::string("kavlo_rd_new_password: not built yet")); }
fw::Answer kavlo_rd_set_password(fw::Invoke&) { return std::unexpected(std::string("kavlo_rd_set_password: not built yet")); }
fw::Answer kavlo_rd_start(fw::Invoke&) { return std::unexpected(std::string("kavlo_rd_start: not built yet")); }

}
