#pragma once
// Signing the user out of every application of the maker at once.
#include <expected>

#include "shared-signin/store.h"

namespace shared_signin {

enum class SignOutFailure {
    Busy,    // the device lock was not taken, or was taken from us before the entry was deleted
    NoVault, // the keyring could not be read or the entry not deleted
    NoStamp, // the entry is gone, but the sign-out stamp could not be written: nobody else learns of it
};

struct SignedOut {
    bool had_record; // a valid record existed before
};

// Under the device lock: reads the record, tells the panel server (outcome ignored), deletes the
// entry and advances the sign-out stamp.
[[nodiscard]] std::expected<SignedOut, SignOutFailure> sign_out_shared(SigninStore const& store);

}
