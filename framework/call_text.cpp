#include "framework/call_text.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace fw {

namespace {

// Length of the ASCII run the bytes begin with, eight at a time: a chunk is megabytes of base64,
// and this pass is all it costs.
std::size_t ascii_prefix(std::string_view bytes)
{
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + at, 8);
        if (word & 0x8080808080808080ull)
            break;
    }
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80)
        ++at;
    return at;
}

}

bool is_page_text(std::string_view bytes)
{
    bytes.remove_prefix(ascii_prefix(bytes));
    // GLib's check refuses surrogates and overlong forms, and NUL bytes too, so it sees the pieces
    // between them.
    while (!bytes.empty()) {
        std::string_view piece = bytes.substr(0, bytes.find('\0'));
        if (!g_utf8_validate_len(piece.data(), piece.size(), nullptr))
            return false;
        bytes.remove_prefix(std::min(bytes.size(), piece.size() + 1));
    }
    return true;
}

bool is_command_text(std::string_view bytes)
{
    return bytes.find('\0') == std::string_view::npos && is_page_text(bytes);
}

std::string shown_text(std::string_view bytes)
{
    std::string shown;
    for (std::size_t at = 0; at <= bytes.size();) {
        std::string_view piece = bytes.substr(at, bytes.find('\0', at) - at);
        gchar* valid = g_utf8_make_valid(piece.data(), static_cast<gssize>(piece.size()));
        shown += valid;
        g_free(valid);
        at += piece.size() + 1;
        if (at <= bytes.size())
            shown += "\xEF\xBF\xBD";
    }
    return shown;
}

}
