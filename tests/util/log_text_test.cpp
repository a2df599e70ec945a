/*
 * Tests util::log_text and util::log_json_text, which turn arbitrary bytes into one printable log
 * line. The table below checks escaping: controls, DEL and backslash become escapes, valid UTF-8
 * passes through except C1 and line-separator characters, and each malformed byte becomes \xNN.
 * Other tests cover the byte limit, its length-reporting suffix, and kLogTextWhole, which turns
 * cutting off.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "utilities/util/code_convert.h"
#include "utilities/util/log_text.h"

namespace {

// name becomes the generated test's name, so each row needs a unique one that is valid as a test
// name.
struct EscapeCase {
    const char* name;
    std::string input;
    std::string expected;
};

// gtest prints parameters with this, so failure messages show the name instead of raw control
// bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class LogTextEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogTextEscape, GivesOneReadableLine) {
    EXPECT_EQ(util::log_text(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogTextEscape,
    ::testing::Values(EscapeCase{"plain", "game.exe", "game.exe"}, EscapeCase{"empty", "", ""},
                      EscapeCase{"forged_line", "a\r\n2026/01/01 00:00:00 ERROR forged",
                                 "a\\r\\n2026/01/01 00:00:00 ERROR forged"},
                      EscapeCase{"tab", "a\tb", "a\\tb"},
                      EscapeCase{"backslash", "C:\\Games\\x.exe", "C:\\\\Games\\\\x.exe"},
                      EscapeCase{"nul_and_c0", std::string("a\0b\x01\x1b[31m", 9),
                                 "a\\x00b\\x01\\x1b[31m"},
                      EscapeCase{"del", "a\x7f", "a\\x7f"},
                      EscapeCase{"utf8_kept", "\xe5\x8e\x9f\xe7\xa5\x9e \xc3\xa9 \xf0\x9f\x8e\xae",
                                 "\xe5\x8e\x9f\xe7\xa5\x9e \xc3\xa9 \xf0\x9f\x8e\xae"},
                      EscapeCase{"c1_next_line",
                                 "a\xc2\x85"
                                 "b",
                                 "a\\u0085b"},
                      EscapeCase{"line_separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
                      EscapeCase{"invalid_byte",
                                 "a\xff"
                                 "b",
                                 "a\\xffb"},
                      EscapeCase{"truncated_sequence", "a\xe5\x8e", "a\\xe5\\x8e"},
                      EscapeCase{"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
                      EscapeCase{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      EscapeCase{"above_max", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

// With cutting off, any byte the escaper misses would show up here as a control byte or as invalid
// UTF-8.
TEST(LogText, ResultIsAlwaysValidUtf8WithoutControls) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const std::string out = util::log_text(all, util::kLogTextWhole);
    EXPECT_TRUE(util::is_valid_utf8(out));
    for (unsigned char c : out)
        EXPECT_TRUE(c >= 0x20 && c != 0x7f) << static_cast<int>(c);
}

TEST(LogText, LongValueIsCutWithItsLength) {
    const std::string big(10 * 1024 * 1024, 'x');
    const std::string out = util::log_text(big);
    // The suffix reports the input's length, 10485760 bytes, not the number of bytes kept.
    EXPECT_EQ(out, std::string(util::kLogTextMax, 'x') + "...(cut, 10485760 bytes)");
}

TEST(LogText, ValueOfExactlyTheLimitIsKept) {
    const std::string text(util::kLogTextMax, 'y');
    EXPECT_EQ(util::log_text(text), text);
    // Adding one byte gives 257, so kLogTextMax is 256, and a value exactly that long is kept
    // whole.
    EXPECT_EQ(util::log_text(text + "z"), text + "...(cut, 257 bytes)");
}

TEST(LogText, CutNeverSplitsAnEscapeOrACharacter) {
    // 9 bytes allowed: "ab" (2) + "\n" (2) + "\xe5\x8e\x9f" (3) fit, the next
    // escape "\x01" (4) does not.
    EXPECT_EQ(util::log_text("ab\n\xe5\x8e\x9f\x01zz", 9), "ab\\n\xe5\x8e\x9f...(cut, 9 bytes)");
    // Limit 5: the first three-byte character fits, but the second would bring the total to 6.
    EXPECT_EQ(util::log_text("\xe5\x8e\x9f\xe5\x8e\x9f", 5), "\xe5\x8e\x9f...(cut, 6 bytes)");
    // Each backslash escapes to two bytes, which is already over the limit of 1, so nothing is
    // kept.
    EXPECT_EQ(util::log_text("\\\\", 1), "...(cut, 2 bytes)");
}

TEST(LogText, WholeKeepsEveryByte) {
    const std::string big(100000, 'q');
    EXPECT_EQ(util::log_text(big, util::kLogTextWhole), big);
}

TEST(LogJsonText, KeepsJsonEscapesAndEscapesControls) {
    const std::string json = R"({"node_name":"a\nb\\c\u0001","x":1})";
    EXPECT_EQ(util::log_json_text(json), json);
    // Raw DEL, the C1 character and a raw newline are still escaped inside JSON.
    EXPECT_EQ(util::log_json_text("{\"n\":\"a\x7f\xc2\x85\n\"}"), "{\"n\":\"a\\x7f\\u0085\\n\"}");
    // This 100002-byte value comes back whole, so log_json_text does not apply the default cut.
    const std::string big = "\"" + std::string(100000, 'j') + "\"";
    EXPECT_EQ(util::log_json_text(big), big);
}

}  // namespace
