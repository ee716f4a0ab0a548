#include "src/main/dispatch.h"
#include "tests/unit/invoke_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kavlo {
namespace {

TEST(Dispatcher, HoldsTheHandledNamesWithWhereTheyRun)
{
    auto table = command_table();
    EXPECT_EQ(table.size(), 27u);
    auto inline_count = std::ranges::count(table, Runs::Inline, &Command::runs);
    EXPECT_EQ(inline_count, 10);
    EXPECT_EQ(table.size() - inline_count, 17u);
    // An add-on chunk and install are only placed in order on the main thread; their work runs elsewhere.
    EXPECT_EQ(find_command("kavlo_tolvex_chunk")->runs, Runs::Placed);
    EXPECT_EQ(find_command("kavlo_tolvex_install")->runs, Runs::PlacedBlocking);
    // Speech waits for child programs, so it runs off the main thread, in the order of the calls.
    for (const char* name : { "tts_available", "tts_speak", "tts_stop" })
        EXPECT_EQ(find_command(name)->runs, Runs::Ordered) << name;
    for (const auto& command : table)
        EXPECT_EQ(command.place != nullptr, command.runs == Runs::Placed || command.runs == Runs::PlacedBlocking)
            << command.name;
    for (const char* name : { "kavlo_open_window", "kavlo_window_ctl", "kavlo_rd_info", "kavlo_signin_mint",
             "kavlo_signin_state", "kavlo_tolvex_install", "kavlo_tolvex_installed" }) {
        SCOPED_TRACE(name);
        ASSERT_NE(find_command(name), nullptr);
        EXPECT_NE(find_command(name)->runs, Runs::Inline);
    }
}

TEST(Dispatcher, MatchesNamesExactly)
{
    struct Case {
        std::string_view name;
        bool found;
    };
    constexpr Case cases[] = {
        { "tts_speak", true },
        { "TTS_SPEAK", false },
        { "tts_speak ", false },
        { "tts_spea", false },
        { "tts_speakx", false },
        { "", false },
        { "qimo_devtools", false },
        { "qimo_private_window", false },
        { "qimo_set_options", false },
        { std::string_view("tts_speak\0", 10), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_command(c.name) != nullptr, c.found);
    }
}

TEST(Dispatcher, UnknownNameIsHandedBackUnanswered)
{
    EXPECT_FALSE(invoke_handler(kavlo::testing::invoke_of("qimo_devtools", fw::Json())));
}

}
}
