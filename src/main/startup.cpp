#include "src/main/startup.h"

#include "shared-signin/url.h"
#include "src/main/panel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kavlo {

std::optional<std::string> accept_panel_override(std::string_view argument)
{
    auto url = shared_signin::parse_url(argument);
    auto panel = shared_signin::parse_url(kDefaultPanelUrl);
    if (!url || !panel || url->scheme != "https" || !url->host || url->host != panel->host)
        return std::nullopt;
    return std::string(argument);
}

std::string choose_panel_url(const std::vector<std::string>& args)
{
    if (args.size() > 1)
        if (auto accepted = accept_panel_override(args[1]))
            return *accepted;
    return std::string(kDefaultPanelUrl);
}

void apply_environment_defaults()
{
    for (const char* name : { "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE" }) {
        if (std::getenv(name))
            continue;
        if (setenv(name, "1", 0) != 0) {
            std::fprintf(stderr, "cannot set %s: %s\n", name, std::strerror(errno));
            std::abort();
        }
    }
}

}
