#pragma once
#include "shared-signin/store.h"

#include <string>
#include <string_view>

namespace kavlo {

// Why the start-up sign-in fell back to the panel URL.
enum class StartOutcome { NoRecord, Refused, Offline, Busy, NoVault };

[[nodiscard]] std::string_view start_outcome_text(StartOutcome outcome);

// Decides the main window's first address: the session hand-off address when the shared record
// yields a ticket, else the panel URL. Never fails. Main thread, before the main window exists.
[[nodiscard]] std::string startup_signin(std::string_view panel_url);

// startup_signin with shared sign-in on and the given store: records the sign-out stamp, then, under
// the device lock, rotates the record's refresh token and asks for a ticket. Logs one line.
[[nodiscard]] std::string run_startup_signin(const shared_signin::SigninStore& store, std::string_view panel_url);

}
