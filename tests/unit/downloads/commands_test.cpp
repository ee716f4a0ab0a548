/*
 * Calls the download command handlers directly with hand-built invocations and checks which
 * failure or answer comes out. The invocations carry no registered state, so a handler that needs
 * the download slot must fail on that before it reads an argument. Launching and listing go
 * without the slot and depend on their arguments and the home folder.
 */
#include "src/main/commands.h"

#include "tests/unit/downloads/test_support.h"
#include "tests/unit/invoke_support.h"

#include <gtest/gtest.h>

namespace kavlo {
namespace {

TEST(DownloadCommands, SlotIsReadBeforeThePageArguments)
{
    using Handler = fw::Answer (*)(fw::Invoke&);
    struct Case {
        const char* command;
        Handler handler;
    };
    const Case cases[] = {
        { "kavlo_update_begin", kavlo_update_begin },
        { "kavlo_update_chunk", kavlo_update_chunk },
        { "kavlo_update_install", kavlo_update_install },
        { "kavlo_tolvex_begin", kavlo_tolvex_begin },
        { "kavlo_tolvex_chunk", kavlo_tolvex_chunk },
        { "kavlo_tolvex_cancel", kavlo_tolvex_cancel },
        { "kavlo_tolvex_install", kavlo_tolvex_install },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // No app, so no registered state; the bad arguments are never looked at.
        auto call = kavlo::testing::invoke_of(c.command, fw::Json { { "filename", 1 }, { "total", "x" }, { "kind", 2 } });
        auto answer = c.handler(call);
        ASSERT_FALSE(answer.has_value());
        // The arguments have wrong types too, so getting the missing-state text proves the order
        // of the two checks.
        EXPECT_EQ(answer.error(), fw::state_missing_text(c.command, "slot"));
    }
}

TEST(DownloadCommands, LaunchAndListNeedNoState)
{
    auto missing = kavlo::testing::invoke_of("kavlo_tolvex_launch", fw::Json::object());
    // The expected text comes from the argument reader itself, so the test does not fix its
    // wording.
    EXPECT_EQ(kavlo_tolvex_launch(missing).error(), fw::arg_string(missing, "path").error());
    auto foreign = kavlo::testing::invoke_of("kavlo_tolvex_launch", fw::Json { { "path", "/bin/sh" } });
    EXPECT_EQ(kavlo_tolvex_launch(foreign).error(), "not a Kavlo program");

    testing::TempDir home;
    testing::ScopedEnv home_env("HOME", home.path().string());
    auto list = kavlo::testing::invoke_of("kavlo_tolvex_installed", fw::Json::object());
    auto answer = kavlo_tolvex_installed(list);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->dump(), "[]");
}

}
}
