#include "weburl/url.h"

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>
#include <vector>

namespace weburl {
namespace {

// The parser reads scalar values: each ill-formed UTF-8 sequence (its maximal part) becomes U+FFFD.
std::string to_scalar_values(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char c, EncodeSet set)
{
    if (c < 0x20 || c > 0x7E)
        return true;
    auto any_of
        = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return any_of(" \"<>`");
    case EncodeSet::Query:
        return any_of(" \"#<>");
    case EncodeSet::SpecialQuery:
        return any_of(" \"#<>'");
    case EncodeSet::Path:
        return any_of(" \"#<>?`{}^");
    case EncodeSet::Userinfo:
        return any_of(" \"#<>?`{}/:;=@[\\]^|");
    }
    return true;
}

void append_encoded(std::string& out, std::string_view bytes, EncodeSet set)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (in_encode_set(c, set)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0
            && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

bool is_forbidden_host_char(char c)
{
    return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

bool is_forbidden_domain_char(char c)
{
    auto u = static_cast<unsigned char>(c);
    return is_forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(sep, start);
        parts.push_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal. Values beyond 2^32 are clamped, as
// any of them is refused later anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part)
{
    if (part.empty())
        return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = hex_value(c);
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
        if (value > (std::uint64_t { 1 } << 40))
            value = std::uint64_t { 1 } << 40;
    }
    return value;
}

bool ends_in_number(std::string_view host)
{
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (char c : last)
        all_digits = all_digits && is_ascii_digit(c);
    return all_digits || parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host)
{
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::unexpected("IPv4 address with too many parts");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n)
            return std::unexpected("bad IPv4 number");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::unexpected("IPv4 part out of range");
    std::uint64_t limit = std::uint64_t { 1 } << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::unexpected("IPv4 address out of range");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift)
            out += '.';
    }
    return out;
}

std::expected<std::string, std::string> parse_ipv6(std::string_view in)
{
    std::array<std::uint16_t, 8> pieces {};
    int index = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t k) { return k < in.size() ? in[k] : '\0'; };
    auto fail = [](const char* why) { return std::unexpected(std::string("bad IPv6 address: ") + why); };
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return fail("lone leading colon");
        p += 2;
        compress = ++index;
    }
    while (p < in.size()) {
        if (index == 8)
            return fail("too many pieces");
        if (in[p] == ':') {
            if (compress >= 0)
                return fail("two compressions");
            ++p;
            compress = ++index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && hex_value(at(p)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return fail("empty IPv4 part");
            p -= static_cast<std::size_t>(length);
            if (index > 6)
                return fail("IPv4 part too late");
            int numbers_seen = 0;
            while (p < in.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (in[p] == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return fail("bad IPv4 part");
                }
                if (!is_ascii_digit(at(p)))
                    return fail("bad IPv4 part");
                while (is_ascii_digit(at(p))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return fail("leading zero in IPv4 part");
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255)
                        return fail("IPv4 part out of range");
                    ++p;
                }
                pieces[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(
                    pieces[static_cast<std::size_t>(index)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++index;
            }
            if (numbers_seen != 4)
                return fail("short IPv4 part");
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (p >= in.size())
                return fail("trailing colon");
        } else if (p < in.size()) {
            return fail("unexpected character");
        }
        pieces[static_cast<std::size_t>(index++)] = static_cast<std::uint16_t>(value);
    }
    if (compress >= 0) {
        int swaps = index - compress;
        index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[static_cast<std::size_t>(index)],
                pieces[static_cast<std::size_t>(compress + swaps - 1)]);
            --index;
            --swaps;
        }
    } else if (index != 8) {
        return fail("too few pieces");
    }

    // Serialise: the first longest run of two or more zero pieces becomes "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0)
            ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[static_cast<std::size_t>(i)] == 0)
            continue;
        ignore0 = false;
        if (i == best) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        unsigned v = pieces[static_cast<std::size_t>(i)];
        std::string piece;
        do {
            piece.insert(piece.begin(), hex[v & 0xF]);
            v >>= 4;
        } while (v);
        out += piece;
        if (i != 7)
            out += ':';
    }
    return out + "]";
}

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS 46 as the URL rules set it: nontransitional, CheckBidi and CheckJoiners on, CheckHyphens and
// VerifyDnsLength off. The converter is immutable once open, so one serves every thread.
const UIDNA* uts46()
{
    static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(
            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
        return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? opened : nullptr);
    }();
    return idna.get();
}

// The errors that only CheckHyphens and VerifyDnsLength would count.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
    | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
    | UIDNA_ERROR_HYPHEN_3_4;

bool has_ace_label(std::string_view domain)
{
    for (auto label : split(domain, '.'))
        if (label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--")
            return true;
    return false;
}

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain)
{
    bool ascii = true;
    for (char c : domain)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii && !has_ace_label(domain))
        return ascii_lower(domain);
    const UIDNA* idna = uts46();
    if (!idna)
        return std::unexpected("no IDNA converter");
    std::string out(domain.size() * 4 + 16, '\0');
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        std::int32_t length
            = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0)
            return std::unexpected("host name cannot be converted to ASCII");
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special)
{
    if (input.starts_with('[')) {
        if (!input.ends_with(']'))
            return std::unexpected("unclosed IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (char c : input)
            if (is_forbidden_host_char(c))
                return std::unexpected("forbidden character in host");
        std::string out;
        append_encoded(out, input, EncodeSet::C0Control);
        return out;
    }
    // Decode first, so that "%00" and a raw NUL meet the same checks as every other byte.
    std::string decoded = percent_decode(input);
    auto ascii = domain_to_ascii(decoded);
    if (!ascii)
        return ascii;
    if (ascii->empty())
        return std::unexpected("empty host");
    for (char c : *ascii)
        if (is_forbidden_domain_char(c))
            return std::unexpected("forbidden character in host");
    if (ends_in_number(*ascii))
        return parse_ipv4(*ascii);
    return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }

bool is_double_dot(std::string_view s)
{
    std::string lower = ascii_lower(s);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

bool is_windows_drive_letter(std::string_view s, bool normalized_only)
{
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

struct Parser {
    std::string in;
    std::size_t p = 0;
    Url url;
    bool special = false;
    bool opaque_path = false;
    std::vector<std::string> segments;

    [[nodiscard]] char at(std::size_t k) const { return k < in.size() ? in[k] : '\0'; }
    [[nodiscard]] bool eof() const { return p >= in.size(); }
    [[nodiscard]] bool is_slash(char c) const { return c == '/' || (special && c == '\\'); }

    std::expected<void, std::string> run()
    {
        // Scheme.
        std::size_t colon = 0;
        if (!is_ascii_alpha(at(0)))
            return std::unexpected("no scheme");
        while (colon < in.size()
            && (is_ascii_alpha(in[colon]) || is_ascii_digit(in[colon]) || in[colon] == '+' || in[colon] == '-'
                || in[colon] == '.'))
            ++colon;
        if (at(colon) != ':')
            return std::unexpected("no scheme");
        url.scheme = ascii_lower(std::string_view(in).substr(0, colon));
        special = is_special(url.scheme);
        p = colon + 1;

        if (url.scheme == "file") {
            url.host = std::string();
            if (is_slash(at(p)) && is_slash(at(p + 1))) {
                p += 2;
                std::size_t end = p;
                while (end < in.size() && !is_slash(in[end]) && in[end] != '?' && in[end] != '#')
                    ++end;
                std::string_view buffer = std::string_view(in).substr(p, end - p);
                if (is_windows_drive_letter(buffer, false)) {
                    // "file://C:/x" names a drive, not a host.
                } else {
                    if (!buffer.empty()) {
                        auto host = parse_host(buffer, true);
                        if (!host)
                            return std::unexpected(host.error());
                        url.host = *host == "localhost" ? std::string() : *host;
                    }
                    p = end;
                }
            }
            return path_start();
        }
        if (special) {
            while (is_slash(at(p)))
                ++p;
            auto authority = parse_authority();
            if (!authority)
                return authority;
            return path_start();
        }
        if (at(p) == '/' && at(p + 1) == '/') {
            p += 2;
            auto authority = parse_authority();
            if (!authority)
                return authority;
            return path_start();
        }
        if (at(p) == '/')
            return path_start();
        opaque_path = true;
        std::size_t end = p;
        while (end < in.size() && in[end] != '?' && in[end] != '#')
            ++end;
        append_encoded(url.path, std::string_view(in).substr(p, end - p), EncodeSet::C0Control);
        p = end;
        query_and_fragment();
        return {};
    }

    std::expected<void, std::string> parse_authority()
    {
        std::size_t end = p;
        while (end < in.size() && !is_slash(in[end]) && in[end] != '?' && in[end] != '#')
            ++end;
        std::string_view authority = std::string_view(in).substr(p, end - p);
        p = end;
        std::size_t at_sign = authority.rfind('@');
        if (at_sign != std::string_view::npos) {
            std::string userinfo;
            for (char c : authority.substr(0, at_sign)) {
                if (c == '@')
                    userinfo += "%40";
                else
                    userinfo += c;
            }
            std::size_t sep = userinfo.find(':');
            append_encoded(url.username, std::string_view(userinfo).substr(0, sep), EncodeSet::Userinfo);
            if (sep != std::string::npos)
                append_encoded(url.password, std::string_view(userinfo).substr(sep + 1), EncodeSet::Userinfo);
            authority.remove_prefix(at_sign + 1);
            if (authority.empty())
                return std::unexpected("credentials without a host");
        }
        // The port starts at the first colon outside brackets.
        std::size_t port_at = std::string_view::npos;
        bool in_brackets = false;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[')
                in_brackets = true;
            else if (authority[i] == ']')
                in_brackets = false;
            else if (authority[i] == ':' && !in_brackets) {
                port_at = i;
                break;
            }
        }
        std::string_view host_text = authority.substr(0, port_at);
        if (host_text.empty()) {
            if (special || port_at != std::string_view::npos || !url.username.empty()
                || !url.password.empty())
                return std::unexpected("empty host");
            url.host = std::string();
            return {};
        }
        auto host = parse_host(host_text, special);
        if (!host)
            return std::unexpected(host.error());
        url.host = *host;
        if (port_at == std::string_view::npos)
            return {};
        std::string_view port_text = authority.substr(port_at + 1);
        std::uint32_t port = 0;
        for (char c : port_text) {
            if (!is_ascii_digit(c))
                return std::unexpected("bad port");
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535)
                return std::unexpected("port out of range");
        }
        if (!port_text.empty() && default_port(url.scheme) != port)
            url.port = static_cast<std::uint16_t>(port);
        return {};
    }

    std::expected<void, std::string> path_start()
    {
        if (!special) {
            if (eof() || at(p) == '?' || at(p) == '#') {
                query_and_fragment();
                return {};
            }
            if (at(p) == '/')
                ++p;
        } else if (is_slash(at(p))) {
            ++p;
        }
        std::string buffer;
        for (;;) {
            char c = at(p);
            bool end = eof() || c == '?' || c == '#';
            if (end || is_slash(c)) {
                if (is_double_dot(buffer)) {
                    bool keep_drive = url.scheme == "file" && segments.size() == 1
                        && is_windows_drive_letter(segments[0], true);
                    if (!segments.empty() && !keep_drive)
                        segments.pop_back();
                    if (!is_slash(c))
                        segments.emplace_back();
                } else if (is_single_dot(buffer)) {
                    if (!is_slash(c))
                        segments.emplace_back();
                } else {
                    if (url.scheme == "file" && segments.empty() && is_windows_drive_letter(buffer, false))
                        buffer[1] = ':';
                    segments.push_back(buffer);
                }
                buffer.clear();
                if (end)
                    break;
                ++p;
                continue;
            }
            append_encoded(buffer, std::string_view(&in[p], 1), EncodeSet::Path);
            ++p;
        }
        for (auto const& segment : segments)
            url.path += "/" + segment;
        query_and_fragment();
        return {};
    }

    void query_and_fragment()
    {
        if (at(p) == '?') {
            std::size_t end = in.find('#', p);
            url.query = std::string();
            append_encoded(*url.query,
                std::string_view(in).substr(p + 1, end == std::string::npos ? end : end - p - 1),
                special ? EncodeSet::SpecialQuery : EncodeSet::Query);
            p = end == std::string::npos ? in.size() : end;
        }
        if (at(p) == '#') {
            url.fragment = std::string();
            append_encoded(*url.fragment, std::string_view(in).substr(p + 1), EncodeSet::Fragment);
            p = in.size();
        }
    }

    void serialise()
    {
        std::string& h = url.href;
        h = url.scheme + ":";
        if (url.host) {
            h += "//";
            if (!url.username.empty() || !url.password.empty()) {
                h += url.username;
                if (!url.password.empty())
                    h += ":" + url.password;
                h += "@";
            }
            h += *url.host;
            if (url.port)
                h += ":" + std::to_string(*url.port);
        } else if (!opaque_path && segments.size() > 1 && segments[0].empty()) {
            h += "/.";
        }
        h += url.path;
        if (url.query)
            h += "?" + *url.query;
        if (url.fragment)
            h += "#" + *url.fragment;
    }
};

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}

std::optional<std::string> Url::origin() const
{
    // A blob address carries the origin of the address it was made from.
    if (scheme == "blob") {
        auto inner = parse_url(path);
        if (inner && (inner->scheme == "https" || inner->scheme == "http"))
            return inner->origin();
        return std::nullopt;
    }
    if (!default_port(scheme) || !host)
        return std::nullopt;
    std::string out = scheme + "://" + *host;
    if (port)
        out += ":" + std::to_string(*port);
    return out;
}

std::expected<Url, std::string> parse_url(std::string_view input)
{
    while (!input.empty() && is_c0_or_space(input.front()))
        input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back()))
        input.remove_suffix(1);
    Parser parser;
    for (char c : to_scalar_values(input))
        if (c != '\t' && c != '\n' && c != '\r')
            parser.in += c;
    auto done = parser.run();
    if (!done)
        return std::unexpected("invalid URL: " + done.error());
    parser.serialise();
    return std::move(parser.url);
}

std::optional<std::string> origin_of(std::string_view input)
{
    auto url = parse_url(input);
    if (!url)
        return std::nullopt;
    return url->origin();
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}
