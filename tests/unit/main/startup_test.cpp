#include "src/main/startup.h"

#include "tests/unit/shared-signin/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace kavlo {
namespace {

TEST(PanelOverride, AcceptsOnlyHttpsOnThePanelHost)
{
    struct Case {
        std::string_view arg;
        bool accepted;
    };
    constexpr Case cases[] = {
        { "https://panel.kavlo.ir/app/other?x=1", true },
        { "https://PANEL.kavlo.ir/app/x", true },
        { "HTTPS://panel.kavlo.ir/app/x", true },
        { "https://panel.kavlo.ir:8443/app/x", true },
        { "  https://panel.kavlo.ir/app/x  ", true },
        { "https://user:pw@panel.kavlo.ir/", true },
        { "https://panel.kavlo.ir.", false },
        { "http://panel.kavlo.ir/app/x", false },
        { "https://a.panel.kavlo.ir/", false },
        { "https://app.kavlo.ir/app/training", false },
        { "https://kavlo.ir/", false },
        { "panel.kavlo.ir/app/x", false },
        { "/app/training", false },
        { "--kavlo-signout", false },
        { "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        auto accepted = accept_panel_override(c.arg);
        ASSERT_EQ(accepted.has_value(), c.accepted);
        if (accepted) {
            EXPECT_EQ(*accepted, c.arg) << "kept exactly as typed";
        }
    }
}

TEST(PanelOverride, OnlyTheFirstArgumentCounts)
{
    const std::string fallback = "https://panel.kavlo.ir/app/training?standalone=1&sv=1.0.0.10";
    EXPECT_EQ(choose_panel_url({ "shell" }), fallback);
    EXPECT_EQ(choose_panel_url({ "shell", "https://panel.kavlo.ir/app/x" }), "https://panel.kavlo.ir/app/x");
    EXPECT_EQ(choose_panel_url({ "shell", "nonsense", "https://panel.kavlo.ir/app/x" }), fallback);
    EXPECT_EQ(choose_panel_url({ "shell", "http://panel.kavlo.ir/app/x" }), fallback);
}

TEST(EnvironmentDefaults, SetsOnlyWhatIsAbsent)
{
    signin_test::EnvOverride env;
    env.set("WEBKIT_DISABLE_DMABUF_RENDERER", "");
    env.set("WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt);
    apply_environment_defaults();
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "");
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
}

}
}
