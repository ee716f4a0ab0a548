#include "framework/call_limits.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']')
{
    return std::string(depth, open) + std::string(depth, close);
}

TEST(CallLimits, DepthCountsBracketsOutsideStringsOnly)
{
    struct Case {
        std::string text;
        std::optional<std::size_t> depth;
    } cases[] = {
        { "{}", 1 },
        { "7", 0 },
        { R"({"a":[1,{"b":[]}]})", 4 },
        { nested(128), 128 },
        { nested(129), std::nullopt },
        { "[" + nested(64, '{', '}') + "," + nested(100) + "]", 101 },
        // Brackets inside strings, escaped quotes included, are text.
        { R"({"a":"[[[[\"[[[[","b":[]})", 2 },
        { "\"" + std::string(500, '[') + "\"", 0 },
        // Stray closers do not lower the count below zero or hide later depth.
        { "]]]]" + nested(129), std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(json_depth_within(c.text, kMaxCallDepth), c.depth);
    }
}

TEST(CallLimits, BodiesOutOfBoundsGetTheirText)
{
    const std::string big_text(kMaxCallBytes - 40, 'A');
    struct Case {
        std::string body;
        std::optional<std::string> problem;
        std::string command = "kavlo_update_chunk";
    } cases[] = {
        { R"({"data":"x"})", std::nullopt },
        { "{\"a\":" + nested(200) + "}", std::string(kCallTooDeep) },
        { nested(1'000'000), std::string(kCallTooDeep) },
        // A chunk just under the bound passes; its raw text is not looked into.
        { "@\"data\"\n{}\n" + big_text, std::nullopt },
        { "@\"data\"\n{}\n" + nested(1000), std::nullopt },
        { "@\"data\"\n{\"x\":" + nested(200) + "}\nQUJD", std::string(kCallTooDeep) },
        { "@\"data\"\n{}\n" + big_text + std::string(100, 'A'), std::string(kCallTooLarge) },
        { std::string(32u << 20, ' '), std::string(kCallTooLarge) },
        // The command name counts towards the bound.
        { "{}", std::string(kCallTooLarge), std::string(kMaxCallBytes, 'k') },
        { "@\"data\"\n{}\n" + big_text, std::string(kCallTooLarge), std::string(100, 'k') },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        EXPECT_EQ(call_problem(c.command, c.body), c.problem);
    }
}

}
}
