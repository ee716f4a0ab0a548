#pragma once
// Addresses by the WHATWG URL rules (the subset of the standard the shell needs: absolute URLs of
// special schemes, hosts lower-cased and converted by IDNA), and the panel server's page addresses.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shared_signin {

struct Url {
    std::string scheme;                 // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;    // serialised host: lower-case ASCII domain, IPv4 dotted, [IPv6]
    std::optional<std::uint16_t> port;  // absent for the scheme's default port
    std::string path;                   // serialised path, e.g. "/app/x"
    std::optional<std::string> query;   // without "?"
    std::optional<std::string> fragment;// without "#"
    std::string href;                   // the whole serialised address

    [[nodiscard]] std::string origin() const;   // scheme://host[:port], or "null"
};

// Parses an absolute address; the error names why it failed.
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view input);

// The panel server's session hand-off page: base + "/api/sso/session?ticket=..&next=..".
[[nodiscard]] std::string session_url(std::string_view base, std::string_view ticket, std::string_view next_path);
[[nodiscard]] std::string percent_encode_component(std::string_view text);
[[nodiscard]] std::string normalize_next_path(std::string_view text);

}
