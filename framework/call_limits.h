#pragma once
// Bounds on one page call, checked before anything parses or walks it. Shared by the web-process
// module (which refuses early) and the UI side (which trusts no web process).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fw {

// Large enough for the installer chunks (2 MiB as base64, about 2.8 MB), small enough that no
// message can hold the main thread for long.
inline constexpr std::size_t kMaxCallBytes = 16u << 20;
inline constexpr std::size_t kMaxCallDepth = 128;

inline constexpr std::string_view kCallTooLarge = "the call is larger than 16 MiB";
inline constexpr std::string_view kCallTooDeep = "the call's arguments nest deeper than 128 levels";

// Nesting depth of the JSON text, or none once it passes `limit`; one pass, no recursion, strings
// skipped. Text that is no JSON at all is left to the parser.
[[nodiscard]] std::optional<std::size_t> json_depth_within(std::string_view text, std::size_t limit);

// The refusal for a call (its command name and its body, see call_body.h for the body's two shapes),
// or none when it is in bounds and its name can be a command's. A name with a NUL or a lone
// surrogate (call_text.h) is no command's: it is answered as not found, as a whole, before any
// table sees it.
[[nodiscard]] std::optional<std::string> call_problem(std::string_view command, std::string_view body);

}
