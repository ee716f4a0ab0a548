#include "src/main/speech.h"

#include "tests/unit/speech/fake_programs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using program_test::Call;
using program_test::ProgramDir;

const Call kProbe = { "which", "spd-say" };
const Call kCancel = { "spd-say", "-C" };

// "which" and "spd-say" stand-ins alone on the search path; the speaking run also records whether
// its standard output and error lead to /dev/null.
struct SpeechFixture {
    ProgramDir programs;
    signin_test::EnvOverride env;
    kavlo::speech::Speaker speaker;

    explicit SpeechFixture(bool with_speech_program = true)
    {
        programs.add_recording("which", "[ -x '" + programs.path().string() + "/'\"$1\" ]\n");
        if (with_speech_program)
            install_speech_program();
        env.set("PATH", programs.path().string());
    }

    void install_speech_program() const
    {
        programs.add_script("spd-say",
            "if [ \"$1\" != -C ]; then\n"
            "  [ /proc/$$/fd/1 -ef /dev/null ] && [ /proc/$$/fd/2 -ef /dev/null ] && set -- \"$@\" '(quiet)'\n"
            "fi\n"
                + programs.record_line("spd-say"));
    }
    void remove_speech_program() const { std::filesystem::remove(programs.path() / "spd-say"); }
};

// A Persian text of `count` letters, two bytes each.
std::string persian_letters(std::size_t count)
{
    static const std::string letters[] = { "\xda\xa9", "\xd8\xa7", "\xd9\x88", "\xd9\x84" }; // ک ا و ل
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += letters[i % 4];
    return out;
}

TEST(SpeechRate, IsComputedInSinglePrecision)
{
    struct Case {
        std::optional<double> rate;
        int n;
    };
    const Case cases[] = {
        { std::nullopt, 0 }, { 1.0, 0 }, { 1.5, 50 }, { 0.5, -50 }, { 2.0, 100 }, { 3.0, 100 }, { 1000.0, 100 },
        { 0.1, -90 }, { 0.0, -90 }, { -4.0, -90 }, { 1.234, 23 }, { 1.235, 24 }, { 1.005, 0 }, { 1.995, 100 },
        { 0.995, 0 }, { 0.994, -1 }, { 1e300, 100 }, { -1e300, -90 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.rate ? std::to_string(*c.rate) : "absent");
        EXPECT_EQ(kavlo::speech::rate_value(c.rate), c.n);
    }
}

TEST(SpeechLanguage, KeepsThePartBeforeTheRegion)
{
    struct Case {
        std::string_view lang, part;
    };
    const Case cases[] = {
        { "fa-IR", "fa" }, { "pt_BR", "pt" }, { "en", "en" }, { "", "" }, { "-IR", "" }, { "zh_Hant-TW", "zh" },
        { "de-CH_x", "de" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.lang);
        EXPECT_EQ(kavlo::speech::language_part(c.lang), c.part);
    }
}

TEST(SpeechText, CutsByScalarValuesNotBytes)
{
    struct Case {
        std::string text;
        std::size_t count;
        std::string prefix;
    };
    const Case cases[] = {
        { persian_letters(1000), 400, persian_letters(400) },
        { persian_letters(3), 400, persian_letters(3) },
        { "ab\xf0\x9f\x99\x82" "cd", 3, "ab\xf0\x9f\x99\x82" },
        { "abc", 3, "abc" },
        { "abc", 0, "" },
        { "", 400, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 12));
        EXPECT_EQ(kavlo::speech::first_scalars(c.text, c.count), c.prefix);
    }
}

TEST(SpeechArguments, PutTheTextAfterTheEndOfOptions)
{
    EXPECT_EQ(kavlo::speech::speak_argv(-50, std::nullopt, "-x"), (Call { "spd-say", "-r", "-50", "--", "-x" }));
    EXPECT_EQ(kavlo::speech::speak_argv(0, "pt_BR", "hi"), (Call { "spd-say", "-r", "0", "-l", "pt", "--", "hi" }));
    EXPECT_EQ(kavlo::speech::speak_argv(100, "", "hi"), (Call { "spd-say", "-r", "100", "-l", "", "--", "hi" }));
}

TEST(SpeechSpeak, ProbesCancelsThenSpeaksQuietlyWithoutWaiting)
{
    struct Case {
        std::string text;
        std::optional<std::string> lang;
        std::optional<double> rate;
        Call spoken;
    };
    const Case cases[] = {
        { "salam", "fa-IR", 1.5, { "spd-say", "-r", "50", "-l", "fa", "--", "salam", "(quiet)" } },
        { "-C", std::nullopt, std::nullopt, { "spd-say", "-r", "0", "--", "-C", "(quiet)" } },
        { "--help me", "", 0.5, { "spd-say", "-r", "-50", "-l", "", "--", "--help me", "(quiet)" } },
        { persian_letters(1000), "fa", 2.0, { "spd-say", "-r", "100", "-l", "fa", "--", persian_letters(400), "(quiet)" } },
        { "  two\nlines  ", std::nullopt, 1.235, { "spd-say", "-r", "24", "--", "  two\nlines  ", "(quiet)" } },
        // The longest language, and letters beyond ASCII, pass.
        { "hi", std::string(kavlo::speech::kMaxLangBytes, 'a'), std::nullopt,
            { "spd-say", "-r", "0", "-l", std::string(kavlo::speech::kMaxLangBytes, 'a'), "--", "hi", "(quiet)" } },
        { "hi", "\xd9\x81\xd8\xa7-IR", std::nullopt, { "spd-say", "-r", "0", "-l", "\xd9\x81\xd8\xa7", "--", "hi", "(quiet)" } },
        // A NUL beyond the cut never reaches the program.
        { std::string(400, 'a') + std::string("\0tail", 5), std::nullopt, std::nullopt,
            { "spd-say", "-r", "0", "--", std::string(400, 'a'), "(quiet)" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 12));
        SpeechFixture fixture;
        ASSERT_TRUE(kavlo::speech::speak(fixture.speaker, c.text, c.lang, c.rate).has_value());
        ASSERT_TRUE(fixture.programs.wait_for_calls(3));
        EXPECT_EQ(fixture.programs.calls(), (std::vector<Call> { kProbe, kCancel, c.spoken }));
    }
}

TEST(SpeechSpeak, BlankPrefixRunsNoSpeechProgramAtAll)
{
    const std::string cases[] = {
        "",
        " \n\t\r\n  ",
        "\xe2\x80\x83\xc2\xa0", // em space, no-break space
        std::string(400, ' ') + "words after the cut",
    };
    for (auto const& text : cases) {
        SCOPED_TRACE(text.size());
        SpeechFixture fixture;
        EXPECT_TRUE(kavlo::speech::speak(fixture.speaker, text, "fa", std::nullopt).has_value());
        EXPECT_EQ(fixture.programs.calls(), (std::vector<Call> { kProbe }));
    }
}

TEST(SpeechSpeak, NulCharacterInTheTextFailsToStartAfterTheCancel)
{
    SpeechFixture fixture;
    auto spoken = kavlo::speech::speak(fixture.speaker, std::string("say\0this", 8), std::nullopt, std::nullopt);
    ASSERT_FALSE(spoken.has_value());
    EXPECT_EQ(spoken.error(), "Invalid argument (os error 22)");
    EXPECT_EQ(fixture.programs.calls(), (std::vector<Call> { kProbe, kCancel }));
}

TEST(SpeechSpeak, RefusedLanguageRunsNothing)
{
    const std::string invalid = "Invalid argument (os error 22)";
    const std::string too_long = "Argument list too long (os error 7)";
    struct Case {
        std::string_view name;
        std::string lang;
        std::string error;
    };
    const Case cases[] = {
        { "a service command after a line break", "en\r\nSET all RATE 100", invalid },
        { "a line feed in the region", "fa-IR\nQUIT", invalid },
        { "NUL", std::string("f\0a-IR", 6), invalid },
        { "tab", "fa\t", invalid },
        { "DEL", "fa\x7f", invalid },
        { "C1 next line", "fa-\xc2\x85", invalid },
        { "200,000 bytes", std::string(200000, 'a'), too_long },
        { "one byte over the bound", std::string(kavlo::speech::kMaxLangBytes + 1, 'a'), too_long },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechFixture fixture;
        auto spoken = kavlo::speech::speak(fixture.speaker, "say this", c.lang, std::nullopt);
        ASSERT_FALSE(spoken.has_value());
        EXPECT_EQ(spoken.error(), c.error);
        EXPECT_EQ(fixture.programs.calls(), std::vector<Call> {});
    }
}

TEST(SpeechSpeak, WithoutTheSpeechProgramNothingRuns)
{
    SpeechFixture fixture(false);
    auto spoken = kavlo::speech::speak(fixture.speaker, "salam", std::nullopt, std::nullopt);
    ASSERT_FALSE(spoken.has_value());
    EXPECT_EQ(spoken.error(), "no tts backend");
    kavlo::speech::stop(fixture.speaker);
    kavlo::speech::TtsCache cache;
    EXPECT_FALSE(kavlo::speech::tts_available(cache));
    EXPECT_EQ(fixture.programs.calls(), (std::vector<Call> { kProbe, kProbe, kProbe }));
}

TEST(SpeechSpeak, WithoutAnyProbeProgramThereIsNoBackend)
{
    signin_test::TempDir empty;
    signin_test::EnvOverride env;
    env.set("PATH", empty.path().string());
    EXPECT_EQ(kavlo::speech::find_tts_backend(), std::nullopt);
    kavlo::speech::Speaker speaker;
    auto spoken = kavlo::speech::speak(speaker, "salam", std::nullopt, std::nullopt);
    ASSERT_FALSE(spoken.has_value());
    EXPECT_EQ(spoken.error(), "no tts backend");
}

TEST(SpeechStop, CancelsAndWaits)
{
    SpeechFixture fixture;
    kavlo::speech::stop(fixture.speaker);
    EXPECT_EQ(fixture.programs.calls(), (std::vector<Call> { kProbe, kCancel }));
}

TEST(SpeechAvailability, KeepsItsFirstAnswerWhileSpeakingProbesAfresh)
{
    SpeechFixture fixture(false);
    kavlo::speech::TtsCache cache;
    EXPECT_FALSE(kavlo::speech::tts_available(cache));
    fixture.install_speech_program();
    EXPECT_FALSE(kavlo::speech::tts_available(cache));
    ASSERT_TRUE(kavlo::speech::speak(fixture.speaker, "now", std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(fixture.programs.wait_for_calls(4));
    EXPECT_EQ(fixture.programs.calls(),
        (std::vector<Call> { kProbe, kProbe, kCancel, { "spd-say", "-r", "0", "--", "now", "(quiet)" } }));

    kavlo::speech::TtsCache present;
    EXPECT_TRUE(kavlo::speech::tts_available(present));
    fixture.remove_speech_program();
    EXPECT_TRUE(kavlo::speech::tts_available(present));
}

}
