#pragma once
// The shared record's entry in the desktop keyring (Secret Service over the session bus), looked up
// by the attributes service and username. Every call looks the entry up anew over the process's one
// connection to the service, within a few seconds (an unlock prompt may stay open longer).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shared-signin/record.h"

namespace shared_signin {

struct StoreIdentity {
    std::string service;
    std::string account;
};

// ("ir.kavlo.desktop.signin", "shared"): the entry every application of the maker shares.
[[nodiscard]] StoreIdentity signin_store_identity();

// The entry's secret as text; nothing when there is no entry; an error text when the keyring fails or
// the secret is not UTF-8.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_keyring_secret(StoreIdentity const& entry);

// A valid record, or nothing when the entry is absent, unreadable or not a valid record; an error text
// only when the keyring itself fails.
[[nodiscard]] std::expected<std::optional<SharedRecord>, std::string> load_shared_record(StoreIdentity const& entry);

// Sets the entry's secret, replacing an existing one (also one another application created).
[[nodiscard]] std::expected<void, std::string> store_shared_record(StoreIdentity const& entry, std::string_view json);

// Removes the entry; an absent entry counts as success.
[[nodiscard]] std::expected<void, std::string> delete_shared_record(StoreIdentity const& entry);

}
