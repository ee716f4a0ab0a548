/*
 * Expects bytes that are not valid UTF-8 to come out of the JSON dump as U+FFFD.
 */
#include "framework/json.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

TEST(PageJson, BytesThatAreNotUtf8BecomeReplacementCharacters)
{
    const std::string replacement = "\xef\xbf\xbd";
    Json answer = { { "home", "/home/u\xff" }, { "name", "\xd8\xb3" } };
    EXPECT_EQ(to_page_json(answer), "{\"home\":\"/home/u" + replacement + "\",\"name\":\"\xd8\xb3\"}");
    // A lone lead byte; "z" must stay ahead of "a".
    OrderedJson ordered = { { "z", "\xc3" }, { "a", 1 } };
    EXPECT_EQ(to_page_json(ordered), "{\"z\":\"" + replacement + "\",\"a\":1}");
}

}
}
