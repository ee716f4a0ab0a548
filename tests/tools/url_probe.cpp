// Reads a JSON array of address texts on stdin and prints, for each, what the shell's URL parser makes
// of it, so a test can hold it against the web engine's own parser.
#include "shared-signin/url.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <iterator>

int main()
{
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto texts = nlohmann::json::parse(input, nullptr, false);
    if (!texts.is_array())
        return 2;
    nlohmann::json out = nlohmann::json::array();
    for (const auto& text : texts) {
        auto url = shared_signin::parse_url(text.get<std::string>());
        if (!url) {
            out.push_back({ { "ok", false } });
            continue;
        }
        out.push_back({ { "ok", true }, { "href", url->href }, { "protocol", url->scheme + ":" },
            { "host", url->host.value_or("") + (url->port ? ":" + std::to_string(*url->port) : "") } });
    }
    std::cout << out.dump() << "\n";
}
