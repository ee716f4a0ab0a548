#include "src/main/startup.h"

#include "tests/unit/shared-signin/test_support.h"
#include "tests/unit/signin/signin_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace kavlo {
namespace {

TEST(PanelOverride, AcceptsOnlyHttpsOnThePanelHost)
{
    using enum OverrideRefusal;
    struct Case {
        std::string_view arg;
        std::optional<OverrideRefusal> refusal;
    };
    constexpr Case cases[] = {
        { "https://panel.kavlo.ir/app/other?x=1", std::nullopt },
        { "https://PANEL.kavlo.ir/app/x", std::nullopt },
        { "HTTPS://panel.kavlo.ir/app/x", std::nullopt },
        { "https://panel.kavlo.ir:8443/app/x", std::nullopt },
        { "  https://panel.kavlo.ir/app/x  ", std::nullopt },
        { "https://user:pw@panel.kavlo.ir/", std::nullopt },
        { "https://panel.kavlo.ir.", NotThePanelHost },
        { "http://panel.kavlo.ir/app/x", NotHttps },
        { "http://127.0.0.1:8765/", NotHttps },
        { "file:///etc/passwd", NotHttps },
        { "https://a.panel.kavlo.ir/", NotThePanelHost },
        { "https://app.kavlo.ir/app/training", NotThePanelHost },
        { "https://kavlo.ir/", NotThePanelHost },
        { "panel.kavlo.ir/app/x", NotAnAddress },
        { "/app/training", NotAnAddress },
        { "--kavlo-signout", NotAnAddress },
        { "", NotAnAddress },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        auto accepted = accept_panel_override(c.arg);
        ASSERT_EQ(accepted.has_value(), !c.refusal);
        if (accepted)
            EXPECT_EQ(*accepted, c.arg) << "kept exactly as typed";
        else
            EXPECT_EQ(accepted.error(), *c.refusal);
    }
}

TEST(PanelOverride, OnlyTheFirstArgumentCounts)
{
    const std::string fallback = "https://panel.kavlo.ir/app/training?standalone=1&sv=1.0.0.10";
    signin_shell_test::StderrCapture quiet;
    EXPECT_EQ(choose_panel_url({ "shell" }), fallback);
    EXPECT_EQ(choose_panel_url({ "shell", "https://panel.kavlo.ir/app/x" }), "https://panel.kavlo.ir/app/x");
    EXPECT_EQ(choose_panel_url({ "shell", "nonsense", "https://panel.kavlo.ir/app/x" }), fallback);
    EXPECT_EQ(choose_panel_url({ "shell", "http://panel.kavlo.ir/app/x" }), fallback);
}

TEST(PanelOverride, ARefusedArgumentIsReportedOnOneLine)
{
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::string tail
        = " (only an https address on panel.kavlo.ir is taken); the default panel address is used\n";
    const Case cases[] = {
        { { "shell" }, "" },
        { { "shell", "https://panel.kavlo.ir/app/x" }, "" },
        { { "shell", "http://127.0.0.1:8765/" },
            "address argument \"http://127.0.0.1:8765/\" refused: its scheme is not https" + tail },
        { { "shell", "https://app.kavlo.ir/", "ignored" },
            "address argument \"https://app.kavlo.ir/\" refused: its host is not panel.kavlo.ir" + tail },
        { { "shell", "panel\n.kavlo.ir" },
            "address argument \"panel\\n.kavlo.ir\" refused: it is not an absolute address" + tail },
        { { "shell", "nonsense", "https://panel.kavlo.ir/app/x" },
            "address argument \"nonsense\" refused: it is not an absolute address" + tail },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        signin_shell_test::StderrCapture log;
        (void)choose_panel_url(c.args);
        EXPECT_EQ(log.take(), c.line);
    }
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
