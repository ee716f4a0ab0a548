/*
 * Checks how shared records are built, written as JSON and read back. The builder and the reader
 * apply the same limits to user id and token. The reader is lenient about layout, field order and
 * unknown fields, but strict about the type, range and single occurrence of the known ones, and it
 * answers malformed input with no record.
 */
#include "shared-signin/record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using shared_signin::parse_shared_record;

const std::string kToken = "abcdefghijklmnop"; // 16 bytes

TEST(SharedSigninRecord, BuildsOnlyValidRecords)
{
    struct Case {
        std::string user_id, token;
        bool built;
    };
    // A user id has 1 to 64 characters from ASCII letters, digits, "_" and "-"; a token has 16 to
    // 4096 bytes. The last four tokens are 15 good letters plus one bad character, 16 bytes in
    // all, so the character and not the length gets them refused.
    const Case cases[] = {
        { "u-1_A", kToken, true },
        { std::string(64, 'a'), kToken, true },
        { std::string(65, 'a'), kToken, false },
        { "", kToken, false },
        { "a.b", kToken, false },
        { "a b", kToken, false },
        { "\xC3\xA9", kToken, false },
        { "u", std::string(15, 'x'), false },
        { "u", std::string(4096, 'x'), true },
        { "u", std::string(4097, 'x'), false },
        { "u", "AZaz09+-./=_~~~~", true },
        { "u", "abcdefghijklmno,", false },
        { "u", "abcdefghijklmno ", false },
        { "u", "abcdefghijklmno:", false },
        { "u", "abcdefghijklmno\"", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.user_id.substr(0, 20) + " / " + c.token.substr(0, 20));
        // Taken before the build so that updated_at can be held between two clock readings; its
        // exact value cannot be known.
        auto before = shared_signin::now_ms();
        auto record = shared_signin::new_shared_record(c.user_id, c.token);
        ASSERT_EQ(record.has_value(), c.built);
        if (!record)
            continue;
        EXPECT_EQ(record->v, 1);
        EXPECT_EQ(record->user_id, c.user_id);
        EXPECT_EQ(record->refresh_token, c.token);
        EXPECT_GE(record->updated_at, before);
        EXPECT_LE(record->updated_at, shared_signin::now_ms());
    }
}

TEST(SharedSigninRecord, WritesCompactJsonInFieldOrderAndReadsItBack)
{
    // The token contains "/", which some JSON writers escape as "\/", and the time is too large
    // for 32 bits; both must come through unchanged.
    shared_signin::SharedRecord record { 1, "user_42", "tok/en+~" + kToken, 1712345678901 };
    std::string json = shared_signin::shared_record_to_json(record);
    // Compares the exact text, so an added space or a changed field order fails here even though
    // the reader would accept it.
    EXPECT_EQ(json, R"({"v":1,"user_id":"user_42","refresh_token":"tok/en+~abcdefghijklmnop","updated_at":1712345678901})");
    auto back = parse_shared_record(json);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->v, record.v);
    EXPECT_EQ(back->user_id, record.user_id);
    EXPECT_EQ(back->refresh_token, record.refresh_token);
    EXPECT_EQ(back->updated_at, record.updated_at);
}

TEST(SharedSigninRecord, ReaderAcceptsTheObjectAndArrayForms)
{
    struct Case {
        std::string secret;
        std::uint64_t updated_at;
    };
    const std::string t = "\"" + kToken + "\"";
    const Case cases[] = {
        { R"({"v":1,"user_id":"u","refresh_token":)" + t + R"(,"updated_at":5})", 5 },
        { R"({"updated_at":7,"refresh_token":)" + t + R"(,"user_id":"u","v":1})", 7 },
        { R"({"v":1,"user_id":"u","refresh_token":)" + t + "}", 0 },
        { " \t\r\n{\"v\":1,\"user_id\":\"u\",\"refresh_token\":" + t + "}\n\n ", 0 },
        { R"({"v":1,"user_id":"u","refresh_token":)" + t + R"(,"extra":{"a":[1,{"v":2}]},"more":null})", 0 },
        { R"({"v":1,"user_id":"u","refresh_token":)" + t + R"(,"extra":1,"extra":2})", 0 },
        { R"({"v":1,"user_id":"\u0075","refresh_token":)" + t + "}", 0 },
        { R"({"v":1,"user_id":"u","refresh_token":)" + t + R"(,"updated_at":18446744073709551615})",
            18446744073709551615ull },
        { R"([1,"u",)" + t + "]", 0 },
        { R"([1,"u",)" + t + ",9]", 9 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.secret);
        auto record = parse_shared_record(c.secret);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->user_id, "u");
        EXPECT_EQ(record->refresh_token, kToken);
        EXPECT_EQ(record->updated_at, c.updated_at);
    }
}

TEST(SharedSigninRecord, ReaderRefusesMalformedSecrets)
{
    const std::string t = "\"" + kToken + "\"";
    // Completes an object that has only its version written: "{\"v\":0" plus this tail is a full
    // record whose single fault is the version.
    const std::string good_tail = R"(,"user_id":"u","refresh_token":)" + t + "}";
    const std::string cases[] = {
        "",
        "not json",
        "null",
        "true",
        "1",
        "\"text\"",
        "{}",
        "[]",
        "{\"v\":2" + good_tail,
        "{\"v\":0" + good_tail,
        "{\"v\":256" + good_tail,
        "{\"v\":-1" + good_tail,
        "{\"v\":1.0" + good_tail,
        "{\"v\":1e0" + good_tail,
        "{\"v\":\"1\"" + good_tail,
        "{\"v\":true" + good_tail,
        "{\"v\":null" + good_tail,
        R"({"user_id":"u","refresh_token":)" + t + "}",
        R"({"v":1,"refresh_token":)" + t + "}",
        R"({"v":1,"user_id":"u"})",
        R"({"v":1,"user_id":5,"refresh_token":)" + t + "}",
        R"({"v":1,"user_id":"u","refresh_token":["x"]})",
        R"({"v":1,"user_id":"u","refresh_token":)" + t + R"(,"updated_at":-1})",
        R"({"v":1,"user_id":"u","refresh_token":)" + t + R"(,"updated_at":1.5})",
        R"({"v":1,"user_id":"u","refresh_token":)" + t + R"(,"updated_at":"5"})",
        R"({"v":1,"user_id":"u","refresh_token":)" + t + R"(,"updated_at":18446744073709551616})",
        R"({"v":1,"user_id":"u","refresh_token":)" + t + R"(,"updated_at":null})",
        R"({"v":1,"v":1,"user_id":"u","refresh_token":)" + t + "}",
        R"({"v":1,"user_id":"u","user_id":"u","refresh_token":)" + t + "}",
        R"({"v":1,"user_id":"u","refresh_token":)" + t + R"(,"updated_at":1,"updated_at":1})",
        R"({"v":1,"user_id":"u","refresh_token":)" + t + "}{}",
        R"({"v":1,"user_id":"u","refresh_token":)" + t + "} x",
        R"({"v":1,"user_id":"u","refresh_token":)" + t + "}\v",
        R"({"v":1,"user_id":"u","refresh_token":)" + t,
        "\xEF\xBB\xBF" R"({"v":1,"user_id":"u","refresh_token":)" + t + "}",
        R"({"v":1,"user_id":"a.b","refresh_token":)" + t + "}",
        R"({"v":1,"user_id":"u\u0000","refresh_token":)" + t + "}",
        R"({"v":1,"user_id":"u","refresh_token":"short"})",
        R"({"v":1,"user_id":"u","refresh_token":")" + std::string(4097, 'a') + "\"}",
        R"({"v":1,"user_id":")" + std::string(100000, 'a') + R"(","refresh_token":)" + t + "}",
        R"({"v":1,"user_id":"\u00e9","refresh_token":)" + t + "}",
        "{\"v\":1,\"user_id\":\"\xFF\",\"refresh_token\":" + t + "}",
        R"([1,"u"])",
        R"([1,"u",)" + t + ",1,2]",
        R"([1.0,"u",)" + t + "]",
        R"(["u",1,)" + t + "]",
        R"([2,"u",)" + t + "]",
        R"([1,"u",)" + t + ",-3]",
        R"([[1,"u",)" + t + "]]",
        std::string(100000, '[') + std::string(100000, ']'),
    };
    for (auto const& secret : cases) {
        // Cut to 120 bytes because some inputs are 100000 bytes or longer and would swamp a
        // failure message.
        SCOPED_TRACE(secret.substr(0, 120));
        EXPECT_FALSE(parse_shared_record(secret).has_value());
    }
}

}
