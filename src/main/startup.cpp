#include "src/main/startup.h"

#include "src/main/panel.h"
#include "src/main/window_rules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kavlo {

std::optional<std::string> accept_panel_override(std::string_view argument)
{
    if (!window::check_panel_address(kDefaultPanelUrl, argument))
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
