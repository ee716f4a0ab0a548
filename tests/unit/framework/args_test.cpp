/*
 * Checks how typed readers pull arguments out of a call. `call_with` builds the call under one
 * fixed command name, and each test reads keys back through the `arg_*` functions. A result has
 * two layers: the outer one is a value or an error text, and for the `arg_opt_*` readers the value
 * is itself optional. Some tests change the call after building it, through `raw_payload` or
 * `large`, because those sit beside the JSON.
 */
#include "framework/invoke.h"
#include "tests/unit/invoke_support.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

Invoke call_with(Json args) { return kavlo::testing::invoke_of("kavlo_update_begin", std::move(args)); }

TEST(Arguments, ReadRequiredAndOptionalValuesByType)
{
    auto call = call_with({ { "filename", "a.exe" }, { "total", 12 }, { "rate", 1.5 }, { "lang", nullptr } });
    EXPECT_EQ(arg_string(call, "filename").value(), "a.exe");
    EXPECT_EQ(arg_opt_u64(call, "total").value(), 12u);
    EXPECT_EQ(arg_opt_number(call, "rate").value(), 1.5);
    // The outer `value()` must succeed while the inner optional is empty: a null and an absent key
    // both read as "no value", not as an error.
    EXPECT_EQ(arg_opt_string(call, "lang").value(), std::nullopt);
    EXPECT_EQ(arg_opt_string(call, "absent").value(), std::nullopt);
}

TEST(Arguments, ErrorsNameTheCommandAndTheKey)
{
    struct Case {
        Json args;
        bool raw;
        std::string_view key;
        std::string_view what;
    };
    const Case cases[] = {
        { Json::object(), false, "filename", "missing required key" },
        { { { "filename", nullptr } }, false, "filename", "missing required key" },
        { { { "filename", 3 } }, false, "filename", "expected a string" },
        { Json::array(), false, "filename", "not a JSON object" },
        { Json::object(), true, "filename", "not a JSON object" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto call = call_with(c.args);
        // The first and last cases pass the same empty object, so this flag alone turns "missing
        // required key" into "not a JSON object".
        call.raw_payload = c.raw;
        auto read = arg_string(call, c.key);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find("kavlo_update_begin"), std::string::npos);
        EXPECT_NE(read.error().find("`filename`"), std::string::npos);
        EXPECT_NE(read.error().find(c.what), std::string::npos);
    }
}

TEST(Arguments, TheLargeMemberIsReadInPlaceAndWinsOverTheJson)
{
    const std::string text = "QUJD";
    auto call = call_with({ { "data", "old" }, { "total", 3 } });
    // The call refers to the characters of `text` without copying them, so `text` has to outlive
    // `call`.
    call.large = LargeMember { "data", text, nullptr };
    EXPECT_EQ(arg_string_view(call, "data").value().data(), text.data());
    EXPECT_EQ(arg_string(call, "data").value(), "QUJD");
    EXPECT_EQ(arg_opt_string(call, "data").value(), "QUJD");
    EXPECT_EQ(arg_opt_u64(call, "total").value(), 3u);
    // It is a string like any other to the readers of other types.
    auto number = arg_opt_number(call, "data");
    ASSERT_FALSE(number);
    EXPECT_NE(number.error().find("expected a number"), std::string::npos);
    auto count = arg_opt_u64(call, "data");
    ASSERT_FALSE(count);
    EXPECT_NE(count.error().find("expected an unsigned integer"), std::string::npos);
}

TEST(Arguments, UnsignedIntegersRefuseFractionsAndNegatives)
{
    // The stored type decides, not the value: 1.0 is whole but held as a floating-point number, so
    // it is refused like 1.5.
    for (Json value : { Json(-1), Json(1.5), Json(1.0), Json("3") }) {
        SCOPED_TRACE(value.dump());
        EXPECT_FALSE(arg_opt_u64(call_with({ { "total", value } }), "total"));
    }
    // The largest 64-bit value; a detour through double would round it up to 18446744073709551616.
    EXPECT_EQ(arg_opt_u64(call_with({ { "total", 18446744073709551615ull } }), "total").value(), 18446744073709551615ull);
}

TEST(Arguments, NumbersRefuseOtherTypes)
{
    EXPECT_FALSE(arg_opt_number(call_with({ { "rate", "1" } }), "rate"));
    EXPECT_FALSE(arg_opt_number(call_with({ { "rate", true } }), "rate"));
    EXPECT_EQ(arg_opt_number(call_with({ { "rate", 2 } }), "rate").value(), 2.0);
}

}
}
