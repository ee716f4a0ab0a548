#include "src/main/window_rules.h"

#include "src/main/init_script.h"
#include "src/main/panel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kavlo::window::AddressRefusal;
using kavlo::window::Size;
using kavlo::window::WindowOp;
using fw::WindowRequest;

TEST(WindowAddress, AcceptsOnlyHttpsOnThePanelHost)
{
    struct Case {
        std::string_view url;
        std::optional<AddressRefusal> refusal;
        std::string_view href;
    };
    const Case cases[] = {
        { "https://panel.kavlo.ir/app/game?x=1#top", {}, "https://panel.kavlo.ir/app/game?x=1#top" },
        { "HTTPS://PANEL.KAVLO.IR:8443/App/Game", {}, "https://panel.kavlo.ir:8443/App/Game" },
        { "https://panel.kavlo.ir:443", {}, "https://panel.kavlo.ir/" },
        { "https://user:pw@panel.kavlo.ir/x", {}, "https://user:pw@panel.kavlo.ir/x" },
        { "https://evil.example@panel.kavlo.ir/", {}, "https://evil.example@panel.kavlo.ir/" },
        { "  https://panel.kavlo.ir/a b ", {}, "https://panel.kavlo.ir/a%20b" },
        { "http://panel.kavlo.ir/app/game", AddressRefusal::ForeignHost, "" },
        { "wss://panel.kavlo.ir/", AddressRefusal::ForeignHost, "" },
        { "https://a.panel.kavlo.ir/", AddressRefusal::ForeignHost, "" },
        { "https://panel.kavlo.ir./", AddressRefusal::ForeignHost, "" },
        { "https://panel.kavlo.ir.evil.example/", AddressRefusal::ForeignHost, "" },
        { "https://panel.kavlo.ir@evil.example/", AddressRefusal::ForeignHost, "" },
        { "https://evil.example/#https://panel.kavlo.ir/", AddressRefusal::ForeignHost, "" },
        { "https://kavlo.ir/", AddressRefusal::ForeignHost, "" },
        { "file:///etc/passwd", AddressRefusal::ForeignHost, "" },
        { "javascript:alert(1)", AddressRefusal::ForeignHost, "" },
        { "/app/game", AddressRefusal::BadAddress, "" },
        { "panel.kavlo.ir/app/game", AddressRefusal::BadAddress, "" },
        { "https://", AddressRefusal::BadAddress, "" },
        { "https://panel.kavlo.ir:99999/", AddressRefusal::BadAddress, "" },
        { "", AddressRefusal::BadAddress, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto checked = kavlo::window::check_panel_address(kavlo::kDefaultPanelUrl, c.url);
        if (c.refusal) {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), *c.refusal);
        } else {
            ASSERT_TRUE(checked.has_value());
            EXPECT_EQ(checked->href, c.href);
            EXPECT_EQ(checked->panel_href, kavlo::kDefaultPanelUrl);
        }
    }
}

TEST(WindowAddress, UnparsablePanelAddressComesFirst)
{
    auto checked = kavlo::window::check_panel_address("no address", "not one either");
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), AddressRefusal::NoPanelAddress);
}

TEST(WindowLabel, KeepsAsciiLettersDigitsDashAndUnderscore)
{
    const std::string valid60 = "kavlo-battle-" + std::string(47, 'x');
    struct Case {
        std::optional<std::string> label;
        std::string cleaned;
    };
    const Case cases[] = {
        { std::nullopt, "kavlo-game" },
        { "kavlo-battle-7", "kavlo-battle-7" },
        { "My Game! #1 (test)", "MyGame1test" },
        { "a.b/c:d e_f-g", "abcde_f-g" },
        { "...!!! ", "kavlo-game" },
        { "", "kavlo-game" },
        { "\xd8\xa8\xd8\xa7\xd8\xb2\xdb\x8c", "kavlo-game" },           // بازی
        { "\xd8\xa8\xd8\xa7\xd8\xb2\xdb\x8c-2", "-2" },
        { "caf\xc3\xa9 \xef\xbc\xa1", "caf" },                          // é and a full-width A dropped
        { valid60, valid60.substr(0, 48) },
        { std::string(48, 'a') + "!!b", std::string(48, 'a') },
        { std::string(40, '.') + std::string(50, 'z'), std::string(48, 'z') },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label.value_or("(absent)"));
        EXPECT_EQ(kavlo::window::clean_window_label(c.label), c.cleaned);
    }
}

TEST(WindowSize, TakesDefaultsThenClamps)
{
    using kavlo::window::kNewWindowBounds;
    using kavlo::window::kResizeBounds;
    struct Case {
        bool new_window;
        std::optional<double> width, height;
        Size size;
    };
    const Case cases[] = {
        { false, {}, {}, { 1280, 800 } },
        { false, 100, 5000, { 320, 4320 } },
        { false, 0, 0, { 320, 240 } },
        { false, -5, 1e9, { 320, 4320 } },
        { false, 1000.5, 700.25, { 1000.5, 700.25 } },
        { false, 9000, {}, { 7680, 800 } },
        { true, {}, {}, { 1280, 800 } },
        { true, 0, 0, { 480, 360 } },
        { true, 320, 240, { 480, 360 } },
        { true, 7681, 4321, { 7680, 4320 } },
        { true, 640.5, {}, { 640.5, 800 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.new_window ? "new " : "resize ") + std::to_string(c.width.value_or(-1)) + "x"
            + std::to_string(c.height.value_or(-1)));
        auto size = kavlo::window::bounded_size(c.new_window ? kNewWindowBounds : kResizeBounds, c.width, c.height);
        EXPECT_EQ(size, c.size);
    }
}

TEST(WindowTitle, DefaultsToTheProductWordOnlyWhenAbsent)
{
    EXPECT_EQ(kavlo::window::default_window_title(std::nullopt), "\xda\xa9\xd8\xa7\xd9\x88\xd9\x84\xd9\x88");
    EXPECT_EQ(kavlo::window::default_window_title(std::nullopt).size(), 10u);
    EXPECT_EQ(kavlo::window::default_window_title(""), "");
    EXPECT_EQ(kavlo::window::default_window_title("Game"), "Game");
}

TEST(WindowPageScript, SetsThePanelAddressThenThePageScripts)
{
    auto checked = kavlo::window::check_panel_address(kavlo::kDefaultPanelUrl, "https://panel.kavlo.ir/");
    ASSERT_TRUE(checked.has_value());
    std::string script = kavlo::new_window_init_script(checked->panel_href);
    EXPECT_EQ(script,
        "window.__KV_PANEL_URL=\"https://panel.kavlo.ir/app/training?standalone=1&sv=1.0.0.10\";\n"
            + std::string(kavlo::page_scripts_text()));
    EXPECT_EQ(script.find("__KV_BOOT_LANG"), std::string::npos);
}

TEST(WindowOps, NamesAreExact)
{
    struct Case {
        std::string_view name;
        std::optional<WindowOp> op;
    };
    const Case cases[] = {
        { "size", WindowOp::Size }, { "close", WindowOp::Close }, { "front", WindowOp::Front },
        { "framed", WindowOp::Framed }, { "frameless", WindowOp::Frameless }, { "maximize", WindowOp::Maximize },
        { "fullscreen", WindowOp::Fullscreen }, { "Size", {} }, { "FULLSCREEN", {} }, { "full-screen", {} },
        { "fullScreen", {} }, { "minimize", {} }, { "hide", {} }, { "size ", {} }, { "", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kavlo::window::parse_window_op(c.name), c.op);
    }
}

// Records the requests an op sends and fails those it is told to.
struct RecordingWindow {
    std::vector<std::string> sent;
    std::vector<std::string> failing;

    std::expected<void, std::string> note(std::string what)
    {
        sent.push_back(what);
        if (std::find(failing.begin(), failing.end(), what) != failing.end())
            return std::unexpected("window gone: " + what);
        return {};
    }
    kavlo::window::WindowPort port()
    {
        return { [this](WindowRequest r) { return note(name(r)); },
            [this](double w, double h) { return note("size " + std::to_string(int(w)) + "x" + std::to_string(int(h))); } };
    }
    static std::string name(WindowRequest r)
    {
        switch (r) {
        case WindowRequest::Show: return "show";
        case WindowRequest::Focus: return "focus";
        case WindowRequest::Close: return "close";
        case WindowRequest::Maximize: return "maximize";
        case WindowRequest::Unmaximize: return "unmaximize";
        case WindowRequest::FullscreenOn: return "fullscreen on";
        case WindowRequest::FullscreenOff: return "fullscreen off";
        case WindowRequest::DecorationsOn: return "decorations on";
        case WindowRequest::DecorationsOff: return "decorations off";
        case WindowRequest::Center: return "center";
        }
        return "?";
    }
};

TEST(WindowOps, SendTheirRequestsInOrderAndReportOnlyTheirOwnFailure)
{
    struct Case {
        std::string_view name;
        WindowOp op;
        std::optional<double> width, height;
        std::vector<std::string> failing;
        std::vector<std::string> sent;
        std::string error; // empty: success
    };
    const std::vector<std::string> sized = { "fullscreen off", "unmaximize", "size 1280x800", "center" };
    const Case cases[] = {
        { "size by default", WindowOp::Size, {}, {}, {}, sized, "" },
        { "size clamped", WindowOp::Size, 100, 5000, {}, { "fullscreen off", "unmaximize", "size 320x4320", "center" }, "" },
        { "size ignores the others", WindowOp::Size, {}, {}, { "fullscreen off", "unmaximize", "center" }, sized, "" },
        { "size fails", WindowOp::Size, {}, {}, { "size 1280x800" }, { "fullscreen off", "unmaximize", "size 1280x800" },
            "window gone: size 1280x800" },
        { "front", WindowOp::Front, {}, {}, { "show" }, { "show", "focus" }, "" },
        { "front fails", WindowOp::Front, {}, {}, { "focus" }, { "show", "focus" }, "window gone: focus" },
        { "close", WindowOp::Close, 1, 1, { "close" }, { "close" }, "window gone: close" },
        { "framed", WindowOp::Framed, {}, {}, {}, { "decorations on" }, "" },
        { "frameless", WindowOp::Frameless, {}, {}, {}, { "decorations off" }, "" },
        { "maximize", WindowOp::Maximize, {}, {}, {}, { "maximize" }, "" },
        { "fullscreen", WindowOp::Fullscreen, {}, {}, { "fullscreen on" }, { "fullscreen on" }, "window gone: fullscreen on" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingWindow window { {}, c.failing };
        auto done = kavlo::window::apply_window_op(c.op, c.width, c.height, window.port());
        EXPECT_EQ(window.sent, c.sent);
        if (c.error.empty())
            EXPECT_TRUE(done.has_value());
        else
            EXPECT_EQ(done.error(), c.error);
    }
}

}
