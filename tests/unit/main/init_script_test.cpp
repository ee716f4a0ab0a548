#include "src/main/init_script.h"

#include "tests/unit/shared-signin/test_support.h"

#include "src/main/process.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace kavlo {
namespace {

TEST(QuotedLiteral, EscapesWhatAScriptStringNeeds)
{
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        { "https://panel.kavlo.ir/app/training?standalone=1&sv=1.0.0.10",
            "\"https://panel.kavlo.ir/app/training?standalone=1&sv=1.0.0.10\"" },
        { "", "\"\"" },
        { "a\"b\\c", "\"a\\\"b\\\\c\"" },
        { std::string_view("\0\t\n\r", 4), "\"\\0\\t\\n\\r\"" },
        { "a b", "\"a b\"" },
        { "\xC2\xA0", "\"\\u{a0}\"" },
        { "\xE2\x80\xA8</script>", "\"\\u{2028}</script>\"" },
        { "\x1b", "\"\\u{1b}\"" },
        { "e\xCC\x81", "\"e\\u{301}\"" },
        { "کاولو", "\"کاولو\"" },
        { "\xE2\x80\x8C", "\"\\u{200c}\"" },
        // NUL before a digit: "\01" would be the octal escape of U+0001.
        { std::string_view("x\0" "1", 3), "\"x\\x001\"" },
        { std::string_view("\0" "9\0" "a\0", 5), "\"\\x009\\0a\\0\"" },
        // Grapheme extenders that are not non-spacing or enclosing marks: an emoji skin tone (Sk), a
        // Bengali vowel sign (Mc), a half-width sound mark (Lm); a spacing mark that extends nothing stays.
        { "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBB", "\"\xF0\x9F\x91\x8D\\u{1f3fb}\"" },
        { "\xE0\xA6\x95\xE0\xA6\xBE", "\"\xE0\xA6\x95\\u{9be}\"" },
        { "\xEF\xBD\xB6\xEF\xBE\x9E", "\"\xEF\xBD\xB6\\u{ff9e}\"" },
        { "\xE0\xA4\x95\xE0\xA4\x83", "\"\xE0\xA4\x95\xE0\xA4\x83\"" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(quoted_script_literal(c.in), c.out);
    }
}

// Whether node reads the literal back as the text, in strict code, where a legacy octal escape is
// an error; nlohmann-json writes the text it is compared with.
bool reads_back(const std::string& text)
{
    kavlo::testing::TempDir dir;
    std::filesystem::path script = dir.path() / "literal.js";
    std::ofstream(script, std::ios::binary) << "'use strict';\nprocess.stdout.write(String(("
                                            << quoted_script_literal(text) << ") === " << nlohmann::json(text).dump()
                                            << "));\n";
    process::Options capture;
    capture.out = process::Stream::Capture;
    capture.err = process::Stream::Capture;
    auto finished = process::run({ "node", script.string() }, capture);
    if (!finished) {
        ADD_FAILURE() << "node: " << finished.error();
        return false;
    }
    EXPECT_EQ(finished->exit_code, 0) << finished->err;
    return finished->out == "true";
}

TEST(QuotedLiteral, ReadsBackAsTheSameText)
{
    // Every scalar value once, with a digit after every 64th, NUL first.
    std::string every;
    char utf8[8];
    for (gunichar c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        every.append(utf8, static_cast<std::size_t>(g_unichar_to_utf8(c, utf8)));
        if (c % 64 == 0)
            every += '7';
    }
    const std::string cases[] = {
        std::string("x\0" "1", 3),
        std::string("\0" "0\0" "8\0", 5),
        "https://panel.kavlo.ir/app/training?standalone=1&sv=1.0.0.10",
        "a\"b\\c\\u{41}\\x41\\0",
        every,
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_TRUE(reads_back(text));
    }
}

TEST(BootLanguage, TakesTheFirstTwoLetterPiece)
{
    struct Case {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        std::string_view expected;
    };
    const Case cases[] = {
        { nullptr, nullptr, "fa_IR.UTF-8", "fa" },
        { "C.UTF-8", nullptr, "en_US.UTF-8", "en" },
        { "fas_IR", nullptr, "de_DE", "de" },
        { nullptr, "DE@euro", "fa_IR", "de" },
        { nullptr, nullptr, nullptr, "" },
        { "", "", "", "" },
        { "POSIX", nullptr, nullptr, "" },
        { "\xff", nullptr, "en", "en" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lc_all ? c.lc_all : "-") + "/" + (c.lc_messages ? c.lc_messages : "-") + "/"
            + (c.lang ? c.lang : "-"));
        auto value = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
        signin_test::EnvOverride env;
        env.set("LC_ALL", value(c.lc_all));
        env.set("LC_MESSAGES", value(c.lc_messages));
        env.set("LANG", value(c.lang));
        EXPECT_EQ(boot_language(), c.expected);
    }
}

TEST(InitScript, PrefixesThePageScripts)
{
    std::string script = main_window_init_script("https://panel.kavlo.ir/a\"b", "fa");
    EXPECT_TRUE(script.starts_with("window.__KV_PANEL_URL=\"https://panel.kavlo.ir/a\\\"b\";\nwindow.__KV_BOOT_LANG=\"fa\";\n"));
    EXPECT_TRUE(script.ends_with(page_scripts_text()));
    std::string other = new_window_init_script("https://panel.kavlo.ir/x");
    EXPECT_EQ(other, "window.__KV_PANEL_URL=\"https://panel.kavlo.ir/x\";\n" + std::string(page_scripts_text()));
    EXPECT_EQ(other.find("__KV_BOOT_LANG"), std::string::npos);
}

}
}
