#include "src/main/init_script.h"

#include "tests/unit/shared-signin/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(quoted_script_literal(c.in), c.out);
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
