#include "src/main/commands.h"

#include "tests/unit/speech/fake_programs.h"
#include "tests/unit/invoke_support.h"

#include <gtest/gtest.h>

namespace {

fw::Invoke speak_call(fw::Json args) { return kavlo::testing::invoke_of("tts_speak", std::move(args)); }

TEST(SpeechCommands, ArgumentErrorsRunNothing)
{
    program_test::ProgramDir programs;
    programs.add_recording("which");
    programs.add_recording("spd-say");
    signin_test::EnvOverride env;
    env.set("PATH", programs.path().string());
    struct Case {
        fw::Json args;
        std::string_view key;
    };
    const Case cases[] = {
        { fw::Json::object(), "text" },
        { { { "text", nullptr } }, "text" },
        { { { "text", 12 } }, "text" },
        { { { "text", "hi" }, { "lang", 1 } }, "lang" },
        { { { "text", "hi" }, { "lang", "fa" }, { "rate", "1.5" } }, "rate" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto invoke = speak_call(c.args);
        auto answer = kavlo::tts_speak(invoke);
        ASSERT_FALSE(answer.has_value());
        auto expected = c.key == "text" ? fw::arg_string(invoke, c.key).error()
            : c.key == "lang"           ? fw::arg_opt_string(invoke, c.key).error()
                                        : fw::arg_opt_number(invoke, c.key).error();
        EXPECT_EQ(answer.error(), expected);
    }
    auto raw = speak_call(fw::Json::object());
    raw.raw_payload = true;
    EXPECT_EQ(kavlo::tts_speak(raw).error(), fw::arg_string(raw, "text").error());
    EXPECT_TRUE(programs.calls().empty());
}

TEST(SpeechCommands, NullOptionalsMeanAbsent)
{
    program_test::ProgramDir programs;
    programs.add_recording("which");
    programs.add_recording("spd-say");
    signin_test::EnvOverride env;
    env.set("PATH", programs.path().string());
    auto invoke = speak_call({ { "text", "hi" }, { "lang", nullptr }, { "rate", nullptr } });
    auto answer = kavlo::tts_speak(invoke);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->is_null());
    ASSERT_TRUE(programs.wait_for_calls(3));
    EXPECT_EQ(programs.calls().back(), (program_test::Call { "spd-say", "-r", "0", "--", "hi" }));
}

}
