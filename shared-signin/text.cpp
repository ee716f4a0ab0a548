#include "shared-signin/text.h"

#include "weburl/url.h"

#include <cstdint>
#include <cstdlib>

namespace shared_signin {
namespace {

// Decodes one UTF-8 scalar at text[i]; returns its length, 0 when the sequence is invalid.
std::size_t decode_one(std::string_view text, std::size_t i, char32_t& out)
{
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    unsigned char c = b(0);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
        out = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > text.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    out = cp;
    return len;
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length in bytes of the scalar that ends at text[end-1], 0 when invalid.
std::size_t last_scalar(std::string_view text, std::size_t end, char32_t& out)
{
    std::size_t start = end;
    for (std::size_t n = 0; n < 4 && start > 0; ++n) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80)
            break;
    }
    std::size_t len = decode_one(text, start, out);
    return start + len == end ? len : 0;
}

}

std::string_view trim_unicode_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        std::size_t len = decode_one(text, begin, c);
        if (len == 0 || !is_white_space(c))
            break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        char32_t c;
        std::size_t len = last_scalar(text, end, c);
        if (len == 0 || !is_white_space(c))
            break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        std::size_t len = decode_one(text, i, c);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c;
        std::size_t len = decode_one(bytes, i, c);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string ascii_lower(std::string_view text)
{
    return weburl::ascii_lower(text);
}

std::optional<std::string> env_text(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

}
