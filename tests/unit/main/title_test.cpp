#include "src/main/title.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kavlo {
namespace {

constexpr const char* kPersian = "آموزش و مهارت\u200Cافزایی";
constexpr const char* kEnglish = "Training & Onboarding";

struct Env {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
};

void apply(const Env& env)
{
    auto set = [](const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    set("LANGUAGE", env.language);
    set("LC_ALL", env.lc_all);
    set("LC_MESSAGES", env.lc_messages);
    set("LANG", env.lang);
}

TEST(InterfaceTitle, FollowsTheLocaleVariables)
{
    struct Case {
        Env env;
        const char* title;
    };
    const Case cases[] = {
        { { nullptr, nullptr, nullptr, nullptr }, kEnglish },
        { { nullptr, nullptr, nullptr, "fa_IR.UTF-8" }, kPersian },
        { { nullptr, nullptr, nullptr, "FA_IR" }, kPersian },
        { { nullptr, nullptr, nullptr, "fa@latin" }, kPersian },
        { { nullptr, nullptr, nullptr, "per_IR" }, kPersian },
        { { nullptr, nullptr, nullptr, "prs_AF" }, kPersian },
        { { nullptr, nullptr, nullptr, "ps_AF" }, kEnglish },
        { { nullptr, " \t", nullptr, "fa_IR.UTF-8" }, kPersian },
        { { nullptr, "en_US.UTF-8", nullptr, "fa_IR.UTF-8" }, kEnglish },
        { { "fa", nullptr, nullptr, "C" }, kEnglish },
        { { "fa", nullptr, nullptr, "POSIX" }, kEnglish },
        { { "fa", nullptr, nullptr, "C.UTF-8" }, kEnglish },
        { { "fa", nullptr, nullptr, "c" }, kPersian },
        { { nullptr, nullptr, nullptr, "c" }, kEnglish },
        { { "fa", nullptr, nullptr, nullptr }, kEnglish },
        { { "fa:en", nullptr, nullptr, "en_US.UTF-8" }, kPersian },
        { { "en:fa", nullptr, nullptr, "en_US.UTF-8" }, kEnglish },
        { { ":fa", nullptr, nullptr, "en_US.UTF-8" }, kPersian },
        { { ":::", nullptr, nullptr, "fa_IR.UTF-8" }, kPersian },
        { { nullptr, nullptr, nullptr, "_fa" }, kEnglish },
        { { "fa", nullptr, nullptr, "_fa" }, kPersian },
        { { nullptr, nullptr, "fa_IR", "en_US" }, kPersian },
        { { nullptr, "\xff\xfe", nullptr, "fa_IR" }, kPersian },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("LANGUAGE=") + (c.env.language ? c.env.language : "-") + " LC_ALL="
            + (c.env.lc_all ? c.env.lc_all : "-") + " LC_MESSAGES=" + (c.env.lc_messages ? c.env.lc_messages : "-")
            + " LANG=" + (c.env.lang ? c.env.lang : "-"));
        apply(c.env);
        EXPECT_EQ(ui_title_for_locale(), c.title);
    }
}

TEST(InterfaceTitle, PersianTitleHoldsTheZeroWidthNonJoiner)
{
    std::string title = kPersian;
    EXPECT_EQ(title.size(), 39u);
    EXPECT_NE(title.find("\xE2\x80\x8C"), std::string::npos);
}

}
}
