#pragma once
// Text of a page call across the process boundary. The engine's strings are UTF-16 and may hold NUL
// characters and lone surrogates; a call carries them as bytes that keep both, so that the UI side
// can refuse a lone surrogate where it reads text, instead of the text being cut short on the way.
#include <cstddef>
#include <string>
#include <string_view>

namespace fw {

// Appends the UTF-8 of the characters, NUL included; a lone surrogate is written as the three bytes
// its code point would take, which no UTF-8 reader accepts. Inline: the web-process module, which
// links nothing of the framework, uses it too.
inline void append_page_text(std::string& out, std::u16string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

inline std::string page_text_bytes(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    append_page_text(out, text);
    return out;
}

// Whether the bytes are UTF-8 without surrogate code points; NUL characters are text like any other.
[[nodiscard]] bool is_page_text(std::string_view bytes);

// Whether the bytes can be a command name: text without NUL characters.
[[nodiscard]] bool is_command_text(std::string_view bytes);

// The bytes for an answer that names them: every invalid sequence and every NUL as U+FFFD.
[[nodiscard]] std::string shown_text(std::string_view bytes);

}
