#include "shared-signin/url.h"

#include "shared-signin/text.h"

namespace shared_signin {
namespace {

bool is_unreserved(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

}

std::string percent_encode_component(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(ch)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string session_url(std::string_view base, std::string_view ticket, std::string_view next_path)
{
    return std::string(base) + "/api/sso/session?ticket=" + percent_encode_component(ticket)
        + "&next=" + percent_encode_component(next_path);
}

std::string normalize_next_path(std::string_view text)
{
    text = trim_unicode_space(text);
    if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos)
        text.remove_prefix(scheme_end + 3);
    std::size_t first = text.find_first_of("/?#");
    std::string out;
    if (first == std::string_view::npos)
        out = "/";
    else if (text[first] == '/')
        out = text.substr(first);
    else
        out = "/" + std::string(text.substr(first));
    while (out.size() >= 2 && out.starts_with("//"))
        out.erase(0, 1);
    return out.empty() ? "/" : out;
}

}
