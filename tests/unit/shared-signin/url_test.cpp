/*
 * Checks the text functions that build the session hand-off address: percent-encoding of one
 * component, reduction of any address to a local path, and the two parameters joined to the base.
 */
#include "shared-signin/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(SharedSigninUrl, PercentEncodesComponents)
{
    EXPECT_EQ(shared_signin::percent_encode_component("a b/c?d=e&f"), "a%20b%2Fc%3Fd%3De%26f");
    EXPECT_EQ(shared_signin::percent_encode_component("AZaz09-._~"), "AZaz09-._~");
    // Encoding works byte by byte, so one two-byte UTF-8 character becomes two escapes.
    EXPECT_EQ(shared_signin::percent_encode_component("\xC3\xA9+%"), "%C3%A9%2B%25");
    EXPECT_EQ(shared_signin::percent_encode_component(""), "");
}

TEST(SharedSigninUrl, NormalisesTheNextPath)
{
    struct Case {
        std::string_view input, expected;
    };
    constexpr Case cases[] = {
        { "", "/" },
        { "   ", "/" },
        { "https://panel.kavlo.ir/app/training?standalone=1", "/app/training?standalone=1" },
        { "?x=1", "/?x=1" },
        { "#top", "/#top" },
        { "app/training", "/training" },
        { "//other/x", "/other/x" },
        { "///", "/" },
        { "x://y", "/" },
        { " /app/x \n", "/app/x" },
        { "https://h?q", "/?q" },
        { "https://h#f/g", "/#f/g" },
        { "a://b://c/d", "/c/d" },
        { "https://h////x", "/x" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        EXPECT_EQ(shared_signin::normalize_next_path(c.input), c.expected);
    }
}

TEST(SharedSigninUrl, BuildsTheSessionHandOffAddress)
{
    EXPECT_EQ(shared_signin::session_url("https://panel.kavlo.ir", "abcDEF0123456789", "/"),
        "https://panel.kavlo.ir/api/sso/session?ticket=abcDEF0123456789&next=%2F");
    // The whole next value is encoded, so its own & and = can't start further parameters of the
    // outer address.
    EXPECT_EQ(shared_signin::session_url("https://p", "t+/=", "/app/training?standalone=1&sv=1.0.0.10"),
        "https://p/api/sso/session?ticket=t%2B%2F%3D&next=%2Fapp%2Ftraining%3Fstandalone%3D1%26sv%3D1.0.0.10");
}

}
