/*
 * Turns a call down by size, then by name, then by nesting depth, so the later scans only meet
 * text of bounded length. The depth scan counts brackets outside strings and builds nothing.
 */
#include "framework/call_limits.h"

#include "framework/call_text.h"
#include "framework/invoke.h"

namespace fw {

std::optional<std::size_t> json_depth_within(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            // With a limit of 2, "[[[" ends at the third bracket (3 > 2) and the rest stays
            // unread.
            if (++depth > limit)
                return std::nullopt;
            deepest = depth > deepest ? depth : deepest;
            break;
        case ']':
        case '}':
            // A stray closer leaves the depth at zero; the unsigned count would otherwise wrap and
            // miscount later nesting.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

std::optional<std::string> call_problem(std::string_view command, std::string_view body)
{
    // The first test keeps the subtraction from wrapping: a 16-byte command leaves 16777200 bytes
    // for the body.
    if (command.size() > kMaxCallBytes || body.size() > kMaxCallBytes - command.size())
        return std::string(kCallTooLarge);
    if (!is_command_text(command))
        return command_not_found_text(shown_text(command));
    // The large-string shape carries JSON only in its first two lines; the rest is plain text.
    std::string_view json = body;
    if (body.starts_with('@')) {
        auto name_end = body.find('\n');
        // If either line feed is missing, the whole body is scanned.
        auto rest_end = name_end == std::string_view::npos ? name_end : body.find('\n', name_end + 1);
        json = body.substr(0, rest_end);
    }
    if (!json_depth_within(json, kMaxCallDepth))
        return std::string(kCallTooDeep);
    return std::nullopt;
}

}
