#pragma once
// The blocking work behind the sign-in commands. Each call gets a sign-in store of its own (shared
// directory, keyring entry, HTTP client, panel server base), takes the device lock for its change of
// the shared record and writes one log line.
#include "shared-signin/store.h"
#include "src/signin/signin_failure.h"

#include <expected>
#include <string_view>

namespace kavlo {

// Turns the page's access token into a ticket, the ticket into a session, and stores its record.
// The token is checked for blankness only; it is sent exactly as given.
[[nodiscard]] std::expected<void, SigninFailure> mint_shared_record(
    const shared_signin::SigninStore& store, std::string_view access_token);

// Turns a one-time ticket into a session and stores its record; the ticket is sent as given.
[[nodiscard]] std::expected<void, SigninFailure> adopt_shared_record(
    const shared_signin::SigninStore& store, std::string_view ticket);

// Signs out everywhere; true when a valid record was removed.
[[nodiscard]] std::expected<bool, SigninFailure> forget_shared_record(const shared_signin::SigninStore& store);

// Whether the keyring holds a valid record; read without the lock, any failure counts as absent.
[[nodiscard]] bool shared_record_present(const shared_signin::StoreIdentity& entry);

}
