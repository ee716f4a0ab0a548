#include "src/main/startup.h"

#include "shared-signin/url.h"
#include "src/main/init_script.h"
#include "src/main/panel.h"
#include "src/main/window_rules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kavlo {

std::expected<std::string, OverrideRefusal> accept_panel_override(std::string_view argument)
{
    auto checked = window::check_panel_address(kDefaultPanelUrl, argument);
    if (checked)
        return std::string(argument);
    if (checked.error() != window::AddressRefusal::ForeignHost)
        return std::unexpected(OverrideRefusal::NotAnAddress);
    // The panel check folds a wrong scheme into a wrong host; the message tells them apart.
    auto address = shared_signin::parse_url(argument);
    if (address && address->scheme != "https")
        return std::unexpected(OverrideRefusal::NotHttps);
    return std::unexpected(OverrideRefusal::NotThePanelHost);
}

std::string override_refusal_line(std::string_view argument, OverrideRefusal why)
{
    const char* rule = "";
    switch (why) {
    case OverrideRefusal::NotAnAddress:
        rule = "it is not an absolute address";
        break;
    case OverrideRefusal::NotHttps:
        rule = "its scheme is not https";
        break;
    case OverrideRefusal::NotThePanelHost:
        rule = "its host is not " KAVLO_PANEL_HOST;
        break;
    }
    return "address argument " + quoted_script_literal(argument) + " refused: " + rule
        + " (only an https address on " KAVLO_PANEL_HOST " is taken); the default panel address is used\n";
}

std::string choose_panel_url(const std::vector<std::string>& args)
{
    if (args.size() > 1) {
        auto accepted = accept_panel_override(args[1]);
        if (accepted)
            return std::move(*accepted);
        std::fputs(override_refusal_line(args[1], accepted.error()).c_str(), stderr);
    }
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
