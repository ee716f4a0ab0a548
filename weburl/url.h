#pragma once
// Addresses by the WHATWG URL rules (the subset of the standard the shell needs: absolute URLs, hosts
// lower-cased and converted by UTS 46), and their origins.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace weburl {

struct Url {
    std::string scheme; // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host; // serialised host: lower-case ASCII domain, IPv4 dotted, [IPv6]
    std::optional<std::uint16_t> port; // absent for the scheme's default port
    std::string path; // serialised path, e.g. "/app/x"
    std::optional<std::string> query; // without "?"
    std::optional<std::string> fragment; // without "#"
    std::string href; // the whole serialised address

    // The serialised tuple origin "scheme://host[:port]"; none for an opaque origin, which equals
    // no other origin (not even its own serialisation "null").
    [[nodiscard]] std::optional<std::string> origin() const;
};

// Parses an absolute address; the error names why it failed.
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view input);

// The origin of an address; none when it does not parse or its origin is opaque.
[[nodiscard]] std::optional<std::string> origin_of(std::string_view input);

// ASCII letters in lower case, every other byte as it is (how schemes and ASCII hosts compare).
[[nodiscard]] std::string ascii_lower(std::string_view text);

}
