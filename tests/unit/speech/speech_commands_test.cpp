#include "src/main/commands.h"

#include "tests/unit/speech/fake_programs.h"
#include "tests/unit/invoke_support.h"

#include "src/main/speech.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using program_test::Call;

fw::Invoke speak_call(fw::Json args) { return kavlo::testing::invoke_of("tts_speak", std::move(args)); }

fw::Answer speak(std::string_view text)
{
    auto invoke = speak_call({ { "text", text } });
    return kavlo::tts_speak(invoke);
}

fw::Answer stop()
{
    auto invoke = kavlo::testing::invoke_of("tts_stop");
    return kavlo::tts_stop(invoke);
}

// "which" and "spd-say" stand-ins alone on the search path. The speaking run hands its text to the
// speech service only after `delivery` (as the real client does after its connect and handshake);
// the log is what the service would receive. `cancel_tail` is the shell text a cancel runs after
// it is recorded, `which_tail` the probe's after its record.
struct SpeechService {
    program_test::ProgramDir programs;
    signin_test::EnvOverride env;

    explicit SpeechService(std::string const& delivery = "0", std::string const& cancel_tail = "",
        std::string const& which_tail = "")
    {
        programs.add_recording("which", which_tail);
        programs.add_script("spd-say",
            "if [ \"$1\" = -C ]; then\n"
                + programs.record_line("spd-say") + cancel_tail + "\n"
                + "else\n"
                  "  /bin/sleep " + delivery + "\n"
                + programs.record_line("spd-say") + "fi\n");
        env.set("PATH", programs.path().string());
    }

    // The speech program's runs, without the probes.
    [[nodiscard]] std::vector<Call> service_log() const
    {
        auto calls = programs.calls();
        std::erase_if(calls, [](Call const& call) { return call.front() != "spd-say"; });
        return calls;
    }

    // What reached the service after its last cancel.
    [[nodiscard]] std::vector<Call> after_last_cancel() const
    {
        auto log = service_log();
        auto last = std::find(log.rbegin(), log.rend(), Call { "spd-say", "-C" });
        return { last.base(), log.end() };
    }
};

const Call kSaidFirst = { "spd-say", "-r", "0", "--", "first" };
const Call kSaidSecond = { "spd-say", "-r", "0", "--", "second" };

// Longer than any text on its way could take to arrive, were it still on its way.
void let_late_texts_arrive() { std::this_thread::sleep_for(std::chrono::milliseconds(400)); }

TEST(SpeechCommands, ATextStillOnItsWayIsNeverSpokenAfterAStopOrTheNextSpeech)
{
    // Several rounds: the text arrives 20 ms after its run starts, which a stop right after the
    // speech would otherwise come before.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            SpeechService service("0.02");
            ASSERT_TRUE(speak("first").has_value());
            ASSERT_TRUE(stop().has_value());
            let_late_texts_arrive();
            EXPECT_EQ(service.after_last_cancel(), std::vector<Call> {});
            EXPECT_EQ(service.service_log().front(), (Call { "spd-say", "-C" }));
        }
        {
            SpeechService service("0.02");
            ASSERT_TRUE(speak("first").has_value());
            ASSERT_TRUE(speak("second").has_value());
            ASSERT_TRUE(service.programs.wait_for_calls(5));
            let_late_texts_arrive();
            EXPECT_EQ(service.after_last_cancel(), std::vector<Call> { kSaidSecond });
            // The first text either arrived before the second's cancel or never.
            auto log = service.service_log();
            auto first = std::find(log.begin(), log.end(), kSaidFirst);
            EXPECT_TRUE(first == log.end() || first == log.begin() + 1);
        }
    }
}

TEST(SpeechCommands, ACancelOrProbeThatNeverEndsIsEndedAndTheCallGoesOn)
{
    // In place of the program, so that ending it leaves nothing behind.
    const std::string never_ends = "exec /bin/sleep 600\n";
    auto bound = std::chrono::seconds(30);
    {
        SCOPED_TRACE("the cancel never ends");
        SpeechService service("0", never_ends);
        auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(stop().has_value());
        ASSERT_TRUE(speak("second").has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - began, bound);
        ASSERT_TRUE(service.programs.wait_for_calls(5));
        EXPECT_EQ(service.service_log(), (std::vector<Call> { { "spd-say", "-C" }, { "spd-say", "-C" }, kSaidSecond }));
    }
    {
        SCOPED_TRACE("the probe never ends");
        SpeechService service("0", "", never_ends);
        auto began = std::chrono::steady_clock::now();
        kavlo::speech::TtsCache cache;
        EXPECT_FALSE(kavlo::speech::tts_available(cache));
        auto spoken = speak("never");
        ASSERT_FALSE(spoken.has_value());
        EXPECT_EQ(spoken.error(), "no tts backend");
        EXPECT_LT(std::chrono::steady_clock::now() - began, bound);
        EXPECT_EQ(service.service_log(), std::vector<Call> {});
    }
}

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
