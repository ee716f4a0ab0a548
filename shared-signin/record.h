#pragma once
// The record every desktop application of the maker shares through the keyring: who is signed in and
// the refresh token that can open a new session. Only valid records exist outside this module.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shared_signin {

struct SharedRecord {
    std::uint8_t v = 1;
    std::string user_id;
    std::string refresh_token;
    std::uint64_t updated_at = 0; // milliseconds since the Unix epoch
};

// Wall-clock milliseconds since the Unix epoch; 0 when the clock is before the epoch.
[[nodiscard]] std::uint64_t now_ms();

[[nodiscard]] bool is_valid_user_id(std::string_view user_id);
[[nodiscard]] bool is_valid_refresh_token(std::string_view refresh_token);

// A record stamped with now_ms(), or nothing when either text breaks the record's rules.
[[nodiscard]] std::optional<SharedRecord> new_shared_record(std::string_view user_id, std::string_view refresh_token);

// Compact JSON with the keys in the order v, user_id, refresh_token, updated_at.
[[nodiscard]] std::string shared_record_to_json(SharedRecord const& record);

// Reads a stored secret (object or array form); nothing when it is unreadable or not a valid record.
[[nodiscard]] std::optional<SharedRecord> parse_shared_record(std::string_view secret);

}
