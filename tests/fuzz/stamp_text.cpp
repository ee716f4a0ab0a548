// The sign-out stamp reader and the text helpers, UTF-8 validity checked against GLib.
#include "fuzz_support.h"
#include "shared-signin/stamp.h"
#include "shared-signin/text.h"

#include <glib.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::as_text(data, size);
    if (auto stamp = shared_signin::parse_signed_out_at(text)) {
        // The same stamp goes in for both arguments, so the result has to move past it. At
        // INT64_MAX no larger value exists, and only there may it stay equal.
        auto next = shared_signin::next_signed_out_at(*stamp, *stamp);
        fuzz::require(next > *stamp || *stamp == INT64_MAX, "a new stamp is newer");
    }

    auto trimmed = shared_signin::trim_unicode_space(text);
    // The result is a view, so its pointers must stay inside the input's own buffer.
    fuzz::require(
        trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size(),
        "trimming gives a part of the text");

    bool valid = shared_signin::is_valid_utf8(text);
    // GLib's length-taking check refuses any NUL byte, although NUL is valid UTF-8, so such input
    // is not compared.
    if (text.find('\0') == std::string_view::npos)
        fuzz::require(valid == static_cast<bool>(g_utf8_validate_len(text.data(), text.size(), nullptr)),
            "GLib agrees");
    auto repaired = shared_signin::to_valid_utf8(text);
    fuzz::require(shared_signin::is_valid_utf8(repaired), "repaired text is UTF-8");
    fuzz::require(!valid || repaired == text, "valid text stays");
    fuzz::require(shared_signin::ascii_lower(text).size() == text.size(), "lower case keeps the length");
    return 0;
}
