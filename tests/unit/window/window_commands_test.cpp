#include "src/main/commands.h"
#include "tests/unit/invoke_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A call as the dispatcher hands it over, without an application: every case here is answered
// before a window would be touched.
fw::Invoke call(std::string command, fw::Json args) { return kavlo::testing::invoke_of(std::move(command), std::move(args), "main"); }

std::string error_of(fw::Answer const& answer) { return answer ? "(success)" : answer.error(); }

TEST(WindowCommands, RefuseAddressesWithTheirOwnTexts)
{
    struct Case {
        std::string_view url;
        std::string open_window, open_app_window;
    };
    const Case cases[] = {
        { "http://panel.kavlo.ir/app/x", "kavlo_open_window: foreign host refused", "foreign host refused" },
        { "https://a.panel.kavlo.ir/", "kavlo_open_window: foreign host refused", "foreign host refused" },
        { "/app/training", "kavlo_open_window: bad address", "bad address" },
        { "not an address", "kavlo_open_window: bad address", "bad address" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto window = call("kavlo_open_window", { { "url", c.url }, { "label", "x" } });
        EXPECT_EQ(error_of(kavlo::kavlo_open_window(window)), c.open_window);
        auto instance = call("kavlo_open_app_window", { { "url", c.url } });
        EXPECT_EQ(error_of(kavlo::kavlo_open_app_window(instance)), c.open_app_window);
    }
}

TEST(WindowCommands, ArgumentErrorsComeBeforeAnyWork)
{
    struct Case {
        std::string_view command;
        fw::Json args;
        std::string_view key;
    };
    const Case cases[] = {
        { "kavlo_window_ctl", fw::Json::object(), "op" },
        { "kavlo_window_ctl", { { "op", "size" }, { "width", "800" } }, "width" },
        { "kavlo_window_ctl", { { "op", "nonsense" }, { "height", true } }, "height" },
        { "kavlo_open_window", { { "url", 5 } }, "url" },
        { "kavlo_open_window", { { "url", "http://foreign/" }, { "height", "1" } }, "height" },
        { "kavlo_open_window", { { "url", "https://panel.kavlo.ir/" }, { "label", 7 } }, "label" },
        { "kavlo_open_window", { { "url", "https://panel.kavlo.ir/" }, { "title", false } }, "title" },
        { "kavlo_open_app_window", fw::Json::object(), "url" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto invoke = call(std::string(c.command), c.args);
        auto expected = c.key == "url" || c.key == "op" ? fw::arg_string(invoke, c.key).error()
            : c.key == "label" || c.key == "title"     ? fw::arg_opt_string(invoke, c.key).error()
                                                       : fw::arg_opt_number(invoke, c.key).error();
        auto handler = c.command == "kavlo_window_ctl" ? kavlo::kavlo_window_ctl
            : c.command == "kavlo_open_window"         ? kavlo::kavlo_open_window
                                                       : kavlo::kavlo_open_app_window;
        EXPECT_EQ(error_of(handler(invoke)), expected);
    }
}

TEST(WindowCommands, TitleWithANulIsAnArgumentError)
{
    using namespace std::string_literals;
    const std::string refused
        = "invalid argument `title` of command kavlo_open_window: a NUL character cannot be part of a title";
    // Answered before the address is looked at, and long before a window would be built.
    for (std::string_view url : { "https://panel.kavlo.ir/app/training", "http://foreign/" }) {
        for (std::string title : { "ab\0cd"s, "\0"s, "ab\0"s }) {
            SCOPED_TRACE(std::string(url) + " " + fw::Json(title).dump());
            auto invoke = call("kavlo_open_window", { { "url", url }, { "label", "w-nul" }, { "title", title } });
            EXPECT_EQ(error_of(kavlo::kavlo_open_window(invoke)), refused);
        }
    }
}

TEST(WindowCommands, UnknownOpSendsNothing)
{
    for (std::string_view op : { "Size", "full-screen", "minimize", "" }) {
        SCOPED_TRACE(op);
        auto invoke = call("kavlo_window_ctl", { { "op", op }, { "width", 1 } });
        EXPECT_EQ(error_of(kavlo::kavlo_window_ctl(invoke)), "kavlo_window_ctl: unknown op");
    }
}

}
