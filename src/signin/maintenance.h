#pragma once
#include "shared-signin/store.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kavlo {

enum class MaintenanceMode { State, SignOut };

// "--kavlo-signin-state" wins over "--kavlo-signout"; either may stand anywhere, the program's name
// included, and matches only as a whole argument.
[[nodiscard]] std::optional<MaintenanceMode> maintenance_mode(const std::vector<std::string>& args);

struct MaintenanceReport {
    int status = 0;
    std::string out; // for standard output
    std::string err; // for standard error
};

// Runs a mode against the store; the switch KAVLO_SHARED_SIGNIN is not consulted.
[[nodiscard]] MaintenanceReport run_maintenance(MaintenanceMode mode, const shared_signin::SigninStore& store);

// The status a mode ends with when its line could not be written.
inline constexpr int kLineNotWritten = 1;

// Writes the report's lines to the two streams and answers the status to end with: the report's own,
// or kLineNotWritten when a line of a successful mode could not be written.
[[nodiscard]] int report_status_after_writing(const MaintenanceReport& report, std::FILE* out, std::FILE* err);

// Runs "--kavlo-signin-state" or "--kavlo-signout" when present anywhere in args (ending the
// process); returns when neither is present.
void run_maintenance_mode(const std::vector<std::string>& args);

}
