#pragma once
// The sign-out stamp in the shared directory: milliseconds of the last sign-out made by any of the
// maker's applications. It only grows.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shared_signin {

// The number a stamp text holds: trimmed, an optional sign and decimal digits, in signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> parse_signed_out_at(std::string_view text);

// The stored stamp; 0 when the file is missing or holds anything but a number, or when the directory
// is a link or belongs to another user.
[[nodiscard]] std::int64_t read_signed_out_at(std::filesystem::path const& shared_dir);

// The stamp a new sign-out writes: now, or the stored stamp plus 1 when that is larger.
[[nodiscard]] std::int64_t next_signed_out_at(std::int64_t now, std::int64_t stored);

// Replaces signed-out-at whole (a temporary file renamed over it, so a reader never sees half a number
// and a planted symbolic link is replaced rather than followed); when there is no room for the
// temporary file, rewrites the file in place. Creates the directory when missing.
[[nodiscard]] std::expected<void, std::string> write_signed_out_at(std::filesystem::path const& shared_dir, std::int64_t stamp);

}
