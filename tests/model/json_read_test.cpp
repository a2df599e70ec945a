// The conversions every reader shares: numbers cut toward zero and wrapped
// into the field's width, flags, texts, lists, and the library's errors.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "model_test_util.h"
#include "utilities/model/json_read.h"

using model_test::fault_of;
using model_test::parse;
using model_test::type_error;
using util::Json;

namespace {

struct NumberCase {
    const char* json;
    std::int32_t i32;
    std::uint32_t u32;
    std::uint16_t u16;
};

TEST(JsonRead, NumbersCutTowardZeroThenWrap) {
    const NumberCase cases[] = {
        {"0", 0, 0, 0},
        {"true", 1, 1, 1},
        {"false", 0, 0, 0},
        {"65537", 65537, 65537, 1},
        {"-1", -1, 4294967295u, 65535},
        {"2.9", 2, 2, 2},
        {"-2.9", -2, 4294967294u, 65534},
        {"-1.5", -1, 4294967295u, 65535},
        {"-0.5", 0, 0, 0},
        {"70000", 70000, 70000, 4464},
        {"10000000000", 1410065408, 1410065408u, 58368},
        {"2147483648", -2147483647 - 1, 2147483648u, 0},
        {"2147483648.0", -2147483647 - 1, 2147483648u, 0},
        {"-2147483649.0", 2147483647, 2147483647u, 65535},
        {"4294967301.7", 5, 5, 5},
        {"18446744073709551615", -1, 4294967295u, 65535},
        {"-9223372036854775808", 0, 0, 0},
        {"1e300", 0, 0, 0},
        {"-1e300", 0, 0, 0},
        {"1e19", -1981284352, 2313682944u, 0},
        {"4503599627370497.0", 1, 1, 1},  // 2^52 + 1, exact in a double
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Json v = parse(c.json);
        EXPECT_EQ(model::jr::to_int<std::int32_t>(v, 77), c.i32);
        EXPECT_EQ(model::jr::to_int<std::uint32_t>(v, 77), c.u32);
        EXPECT_EQ(model::jr::to_int<std::uint16_t>(v, 77), c.u16);
    }
}

TEST(JsonRead, NonFiniteNumbersGiveTheDefault) {
    for (double d : {std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), std::nan("")}) {
        const Json v(d);
        EXPECT_EQ(model::jr::to_int<std::int32_t>(v, -7), -7);
        EXPECT_EQ(model::jr::to_int<std::uint16_t>(v, 9), 9);
    }
}

TEST(JsonRead, WrongTypesRaiseTheLibrarysErrors) {
    struct Case {
        const char* json;
        std::function<void(const Json&)> read;
        model_test::Fault fault;
    };
    const Case cases[] = {
        {R"("7")", [](const Json& v) { model::jr::to_int<std::int32_t>(v, 0); },
         type_error(302, "type must be number, but is string")},
        {"null", [](const Json& v) { model::jr::to_int<std::uint16_t>(v, 0); },
         type_error(302, "type must be number, but is null")},
        {"[1]", [](const Json& v) { model::jr::to_int<std::int32_t>(v, 0); },
         type_error(302, "type must be number, but is array")},
        {"1", [](const Json& v) { model::jr::to_bool(v); },
         type_error(302, "type must be boolean, but is number")},
        {"{}", [](const Json& v) { model::jr::to_text_list(v); },
         type_error(302, "type must be array, but is object")},
        {R"([1, "x"])", [](const Json& v) { model::jr::to_int_list(v); },
         type_error(302, "type must be number, but is string")},
        {"true", [](const Json& v) { model::jr::find(v, "k"); },
         type_error(306, "cannot use value() with boolean")},
        {R"("s")", [](const Json& v) { model::jr::find(v, "k"); },
         type_error(306, "cannot use value() with string")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Json v = parse(c.json);
        EXPECT_EQ(fault_of([&] { c.read(v); }), c.fault);
    }
}

TEST(JsonRead, TextsTakeOnlyStrings) {
    EXPECT_EQ(model::jr::to_text(parse(R"("abc")")), "abc");
    EXPECT_EQ(model::jr::to_text(parse("5")), "");
    EXPECT_EQ(model::jr::to_text(parse("null")), "");
    EXPECT_EQ(model::jr::to_text(parse(R"({"a":"b"})")), "");
    EXPECT_EQ(model::jr::to_text_list(parse(R"(["a", 1, null, "b"])")),
              (std::vector<std::string>{"a", "", "", "b"}));
}

}  // namespace
