#pragma once

namespace shared_signin {

// Shared sign-in is off only when KAVLO_SHARED_SIGNIN, trimmed, is exactly "0". Read afresh each call.
[[nodiscard]] bool shared_signin_enabled();

}
