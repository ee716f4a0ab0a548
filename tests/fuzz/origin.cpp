// Origins and the permission check's matching. Input: a host pattern line, then an address.
#include "framework/acl.h"
#include "fuzz_support.h"
#include "weburl/url.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Without a line feed the whole input is the pattern and the address is empty.
    auto [pattern_host, address] = fuzz::split_line(fuzz::as_text(data, size));
    fuzz::require(fw::glob_match(pattern_host, pattern_host), "a pattern matches its own text");
    fuzz::require(fw::glob_match("*", address), "a lone star matches anything");

    auto origin = fw::tuple_origin(address);
    auto url = weburl::parse_url(address);
    // Addresses with the shell scheme are left out of this comparison. For others both functions
    // must agree, and text that does not parse must have no origin.
    if (!url || url->scheme != "shell")
        fuzz::require(origin == (url ? url->origin() : std::nullopt), "one origin function");

    fw::UrlPattern pattern { "https", std::string(pattern_host), "" };
    if (fw::url_pattern_match(pattern, address)) {
        // This stops the run when url is empty, so the two checks after it can dereference url.
        fuzz::require(url && url->scheme == "https" && !url->port, "a match is https on the default port");
        fuzz::require(origin == "https://" + *url->host, "a match has the matched host's origin");
        fuzz::require(fw::glob_match(pattern_host, *url->host), "a match is a host glob match");
    }
    return 0;
}
