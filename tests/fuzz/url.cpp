// The URL parser: what it accepts writes back to itself, and its host and origin hold together.
#include "weburl/url.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto url = weburl::parse_url(fuzz::as_text(data, size));
    if (!url)
        return 0;
    // Parsing may rewrite the input, but its output must be a fixed point: a second pass changes
    // neither href nor origin.
    auto again = weburl::parse_url(url->href);
    fuzz::require(again.has_value(), "a written-back address parses");
    fuzz::require(again->href == url->href, "writing back is stable");
    fuzz::require(again->origin() == url->origin(), "the origin survives writing back");
    fuzz::require(weburl::origin_of(url->href) == url->origin(), "origin_of agrees with origin");
    // Other characters must have been escaped or converted by now.
    for (unsigned char c : url->href)
        fuzz::require(c >= 0x20 && c < 0x7F, "a written address is printable ASCII");
    // A blob address takes its origin from the address inside its path, so its own scheme and host
    // do not spell that origin.
    if (auto origin = url->origin(); origin && url->scheme != "blob") {
        fuzz::require(url->host && !url->host->empty(), "a tuple origin has a host");
        fuzz::require(
            origin->starts_with(url->scheme + "://" + *url->host), "the origin holds scheme and host");
    }
    return 0;
}
