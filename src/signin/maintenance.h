#pragma once
#include <string>
#include <vector>

namespace kavlo {

// Runs "--kavlo-signin-state" or "--kavlo-signout" when present anywhere in args (ending the
// process); returns when neither is present.
void run_maintenance_mode(const std::vector<std::string>& args);

}
