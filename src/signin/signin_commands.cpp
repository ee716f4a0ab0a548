#include "src/main/commands.h"

namespace kavlo {

fw::Answer kavlo_signin_state(fw::Invoke&) { return std::unexpected(std::string("kavlo_signin_state: not built yet")); }
fw::Answer kavlo_signin_mint(fw::Invoke&) { return std::unexpected(std::string("kavlo_signin_mint: not built yet")); }
fw::Answer kavlo_signin_share(fw::Invoke&) { return std::unexpected(std::string("kavlo_signin_share: not built yet")); }
fw::Answer kavlo_signin_forget(fw::Invoke&) { return std::unexpected(std::string("kavlo_signin_forget: not built yet")); }
fw::Answer kavlo_signin_forget_here(fw::Invoke&) { return std::unexpected(std::string("kavlo_signin_forget_here: not built yet")); }

}
