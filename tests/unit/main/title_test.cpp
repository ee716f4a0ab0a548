#include "src/main/title.h"

#include "tests/unit/shared-signin/test_support.h"

#include <gtest/gtest.h>

#include <optional>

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

// The variables stay set until `guard` goes, so no case leaks into later tests.
void apply(const Env& env, signin_test::EnvOverride& guard)
{
    auto value = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
    guard.set("LANGUAGE", value(env.language));
    guard.set("LC_ALL", value(env.lc_all));
    guard.set("LC_MESSAGES", value(env.lc_messages));
    guard.set("LANG", value(env.lang));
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
        signin_test::EnvOverride guard;
        apply(c.env, guard);
        EXPECT_EQ(ui_title_for_locale(), c.title);
    }
}

TEST(InterfaceTitle, PersianTitleHoldsTheZeroWidthNonJoiner)
{
    signin_test::EnvOverride guard;
    apply({ nullptr, nullptr, nullptr, "fa_IR.UTF-8" }, guard);
    std::string title = ui_title_for_locale();
    EXPECT_EQ(title.size(), 39u);
    EXPECT_NE(title.find("\xE2\x80\x8C"), std::string::npos);
}

}
}
