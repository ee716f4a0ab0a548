#pragma once
// Why a sign-in worker (or a sign-out) failed; its text is the command's error and the
// "--kavlo-signout" failure code.
#include "shared-signin/http.h"
#include "shared-signin/signout.h"

#include <string_view>

namespace kavlo {

enum class SigninFailure {
    Busy,        // the device lock was not taken
    Refused,     // the panel server answered 401 or 403
    NoVault,     // the keyring failed, or the session makes no valid record
    BadToken,    // mint: the access token is blank
    BadTicket,   // share: the ticket is blank
    Unavailable, // the panel server was not reached, or answered another non-2xx status
    BadReply,    // the panel server's reply could not be read
    NoStamp,     // sign-out: the record is gone but the sign-out stamp could not be written
};

[[nodiscard]] std::string_view signin_failure_text(SigninFailure failure);
[[nodiscard]] SigninFailure signin_failure_from(shared_signin::NetFailure failure);
[[nodiscard]] SigninFailure signin_failure_from(shared_signin::SignOutFailure failure);

}
