#include "src/main/own_page.h"
#include "src/main/setup.h"

#include <gtest/gtest.h>

namespace kavlo {
namespace {

TEST(OwnPage, OnlySchemeHostAndLabelCount)
{
    struct Case {
        std::string_view url;
        std::string_view label;
        bool own;
    };
    constexpr Case cases[] = {
        { "https://panel.kavlo.ir/app/training?standalone=1&sv=1.0.0.10", "main", true },
        { "https://panel.kavlo.ir/other/path?q", "main", true },
        { "https://panel.kavlo.ir:8443/x", "main", true },
        { "https://PANEL.kavlo.ir/x", "main", true },
        { "http://panel.kavlo.ir/x", "main", false },
        { "https://a.panel.kavlo.ir/x", "main", false },
        { "https://app.kavlo.ir/x", "main", false },
        { "https://panel.kavlo.ir/x", "kavlo-battle-1", false },
        { "https://panel.kavlo.ir/x", "private-x", false },
        { "https://panel.kavlo.ir/x", "Main", false },
        { "shell://localhost/index.html", "main", false },
        { "", "main", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " in " + std::string(c.label));
        EXPECT_EQ(is_own_page_address(c.url, c.label), c.own);
    }
}

TEST(PanelPermissions, AllowOnlyLocationAndMediaOnThePanelHost)
{
    using fw::PermissionKind;
    const std::optional<std::string> host = "panel.kavlo.ir";
    struct Case {
        PermissionKind kind;
        std::string_view uri;
        std::optional<std::string> panel_host;
        bool allowed;
    };
    const Case cases[] = {
        { PermissionKind::Geolocation, "https://panel.kavlo.ir/app/training", host, true },
        { PermissionKind::UserMedia, "https://panel.kavlo.ir:444/x", host, true },
        { PermissionKind::UserMedia, "http://panel.kavlo.ir/x", host, true },
        { PermissionKind::Other, "https://panel.kavlo.ir/app/training", host, false },
        { PermissionKind::UserMedia, "https://other.example/", host, false },
        { PermissionKind::Geolocation, "https://x.panel.kavlo.ir/", host, false },
        { PermissionKind::Geolocation, "", host, false },
        { PermissionKind::Geolocation, "https://panel.kavlo.ir/", std::nullopt, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(allow_panel_permission(c.kind, c.uri, c.panel_host), c.allowed);
    }
}

}
}
