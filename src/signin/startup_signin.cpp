#include "src/signin/startup_signin.h"

namespace kavlo {

std::string startup_signin(std::string_view panel_url) { return std::string(panel_url); }

bool shared_signin_enabled() { return false; }

}
