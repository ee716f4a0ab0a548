/*
 * Splits a call body into its JSON arguments and one optional large string. A body is either plain
 * JSON, or "@" with the quoted member name, a line feed, one line of JSON, a line feed and then
 * raw text to the end. `read_call_arguments` merges both into one object, while `read_call_parts`
 * keeps the large text apart as a view.
 */
#include "framework/call_body.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

const std::string kPrefix = "key\nkavlo_update_chunk\n";

// Parsing starts at the offset just behind the prefix, so the two lines before it never count as
// arguments.
CallArguments read(const std::string& arguments) { return read_call_arguments(kPrefix + arguments, kPrefix.size()); }

TEST(CallBody, ReadsJsonArgumentsAndOneLargeStringAsItIs)
{
    // The large text keeps every byte, line feeds and JSON-looking parts included.
    const std::string text = "QUJD\n\"}{\\u0041 \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85\n";
    struct Case {
        std::string arguments;
        Json expected;
    } cases[] = {
        { R"({"filename":"a.deb","total":5})", { { "filename", "a.deb" }, { "total", 5 } } },
        { "{}", Json::object() },
        { "@\"data\"\n{}\n" + text, { { "data", text } } },
        { "@\"data\"\n{\"total\":3}\n", { { "total", 3 }, { "data", "" } } },
        // The raw text wins over a member of the same name in the JSON part.
        { "@\"data\"\n{\"data\":\"old\"}\nnew", { { "data", "new" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto read_back = read(c.arguments);
        EXPECT_FALSE(read_back.raw);
        EXPECT_EQ(read_back.args, c.expected);
    }
}

TEST(CallBody, TheLargeStringIsReadWhereItIs)
{
    const std::string body = kPrefix + "@\"data\"\n{\"data\":\"old\",\"total\":3}\nQUJD\n";
    auto parts = read_call_parts(body, kPrefix.size());
    EXPECT_FALSE(parts.raw);
    // The JSON part's own "data" is dropped here, leaving the large text as its only value.
    EXPECT_EQ(parts.args, (Json { { "total", 3 } }));
    ASSERT_TRUE(parts.large);
    EXPECT_EQ(parts.large->name, "data");
    // The final line feed belongs to the text: four letters and one line feed make the 5
    // subtracted below.
    EXPECT_EQ(parts.large->text, "QUJD\n");
    // A view into the body itself, not a copy of it.
    EXPECT_EQ(parts.large->text.data(), body.data() + body.size() - 5);

    EXPECT_FALSE(read_call_parts(kPrefix + R"({"data":"x"})", kPrefix.size()).large);
    EXPECT_TRUE(read_call_parts(kPrefix + "@\"data\"\n{}", kPrefix.size()).raw);
}

TEST(CallBody, UnreadableArgumentsAreNoObject)
{
    // The JSON part ends at the first line feed, so the last entry offers only "{" as JSON.
    for (const std::string arguments : {
             "", "{", "[1,2]x", "@\"data\"", "@\"data\"\n{}", "@data\n{}\nx", "@7\n{}\nx", "@\"data\"\n[1]\nx",
             "@\"data\"\n{\n}\nx" }) {
        SCOPED_TRACE(arguments);
        auto read_back = read(arguments);
        EXPECT_TRUE(read_back.raw);
        EXPECT_EQ(read_back.args, Json::object());
    }
    // An offset of 99 in a 5-byte body is reported as raw, not read.
    EXPECT_TRUE(read_call_arguments("short", 99).raw);
}

}
}
