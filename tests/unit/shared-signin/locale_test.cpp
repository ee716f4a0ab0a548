/*
 * Checks which locale strings is_persian_locale takes as Persian, with one table of values and
 * expected answers.
 */
#include "shared-signin/locale.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SharedSigninLocale, RecognisesPersianLanguageCodes)
{
    struct Case {
        std::string_view value;
        bool persian;
    };
    // The whole language code must match, in any letter case: "fa_IR" gives "fa", but "fab" is
    // another code and "_fa" has an empty one. Space around the value is ignored, including the
    // non-ASCII U+00A0 and U+3000.
    constexpr Case cases[] = {
        { "fa_IR.UTF-8", true },
        { "FA_IR", true },
        { "fa@latin", true },
        { "fa", true },
        { "fas", true },
        { "per_IR", true },
        { "pes", true },
        { "prs_AF", true },
        { "Fa-IR", true },
        { " \t fa_IR \n", true },
        { "\xC2\xA0" "fa\xE3\x80\x80", true },
        { "ps_AF", false },
        { "fr_FR", false },
        { "en_US.UTF-8", false },
        { "fab", false },
        { "f", false },
        { "_fa", false },
        { ".fa", false },
        { "@fa", false },
        { "-fa", false },
        { "", false },
        { "   ", false },
        { "C", false },
        { "POSIX", false },
        { "f\xC3\xA1", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        EXPECT_EQ(shared_signin::is_persian_locale(c.value), c.persian);
    }
}

}
