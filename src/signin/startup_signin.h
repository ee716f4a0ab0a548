#pragma once
#include <string>
#include <string_view>

namespace kavlo {

// Decides the main window's first address: the session hand-off address when the shared record
// yields a ticket, else the panel URL. Never fails.
[[nodiscard]] std::string startup_signin(std::string_view panel_url);

// Whether shared sign-in is on (KAVLO_SHARED_SIGNIN is not "0" after trimming).
[[nodiscard]] bool shared_signin_enabled();

}
