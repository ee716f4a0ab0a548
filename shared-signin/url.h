#pragma once
// The sign-in library's addresses: the URL parser of the shell, and the panel server's page addresses.
#include "weburl/url.h"

#include <string>
#include <string_view>

namespace shared_signin {

using weburl::parse_url;
using weburl::Url;

// The panel server's session hand-off page: base + "/api/sso/session?ticket=..&next=..".
[[nodiscard]] std::string session_url(
    std::string_view base, std::string_view ticket, std::string_view next_path);
[[nodiscard]] std::string percent_encode_component(std::string_view text);
[[nodiscard]] std::string normalize_next_path(std::string_view text);

}
