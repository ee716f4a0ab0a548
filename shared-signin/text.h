#pragma once
// Small text helpers shared by the sign-in library and the shell: Unicode white space and UTF-8.
#include <string>
#include <optional>
#include <string_view>

namespace shared_signin {

// Trims characters with the Unicode White_Space property at both ends (input taken as UTF-8;
// invalid sequences are kept as they are and stop the trimming).
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

[[nodiscard]] bool is_valid_utf8(std::string_view text);
// Replaces every invalid UTF-8 sequence by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

[[nodiscard]] std::string ascii_lower(std::string_view text);

// The value of an environment variable when set and valid UTF-8.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

}
