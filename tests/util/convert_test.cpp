#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/charset.h"
#include "utilities/util/code_convert.h"

using namespace util;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";             // U+FFFD in UTF-8
const std::string kZhongWenGbk = "\xD6\xD0\xCE\xC4";  // 中文 in CP936
const std::string kZhongWenUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";

// Runs each test with fixed charsets and returns to the locale's afterwards.
class ConvertTest : public ::testing::Test {
protected:
    void SetUp() override { plat::set_charsets("UTF-8", "UTF-8"); }
    void TearDown() override { plat::set_charsets("", ""); }
};

class LegacyConvertTest : public ConvertTest {
protected:
    void SetUp() override { plat::set_charsets("CP936", "CP936"); }
};

template <typename F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(IsValidUtf8, StructureOnly) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"abc", true},
        {kZhongWenUtf8, true},
        {std::string("a\0b", 3), true},  // NUL is an ordinary character here
        {"\xF0\x9F\x98\x80", true},
        {"\x80", false},
        {"a\xC3", false},
        {"\xE4\xB8"
         "a",
         false},
        {"\xF8", false},
        {"\xFF", false},
        {"\xF0\x9F\x98", false},
        {kZhongWenGbk, false},
        // Only the structure counts: overlong forms, surrogates and values
        // beyond U+10FFFF pass.
        {"\xC0\x80", true},
        {"\xED\xA0\x80", true},
        {"\xF5\x80\x80\x80", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST_F(ConvertTest, EmptyTextGivesEmptyText) {
    EXPECT_EQ(wide_to_oem(u""), "");
    EXPECT_EQ(utf8_to_oem(""), "");
    EXPECT_EQ(ansi_to_wide(""), u"");
    EXPECT_EQ(ansi_to_utf8(""), "");
    EXPECT_EQ(wide_to_utf8(u""), "");
}

TEST_F(ConvertTest, TextEndsAtFirstNul) {
    EXPECT_EQ(ansi_to_utf8(std::string("ab\0cd", 5)), "ab");
    EXPECT_EQ(ansi_to_wide(std::string("ab\0cd", 5)), u"ab");
    EXPECT_EQ(utf8_to_oem(std::string("\0cd", 3)), "");
    EXPECT_EQ(wide_to_oem(std::u16string(u"ab\0cd", 5)), "ab");
    EXPECT_EQ(wide_to_utf8(std::u16string(u"x\0y", 3)), "x");
}

TEST_F(ConvertTest, Utf8RoundTrips) {
    const std::string text = "abc " + kZhongWenUtf8 + " \xF0\x9F\x98\x80";
    EXPECT_EQ(ansi_to_wide(text), u"abc 中文 \U0001F600");
    EXPECT_EQ(ansi_to_utf8(text), text);
    EXPECT_EQ(utf8_to_oem(text), text);
    EXPECT_EQ(wide_to_oem(u"abc 中文 \U0001F600"), text);
}

// Invalid UTF-8 is never refused: each maximal invalid subpart becomes U+FFFD.
TEST_F(ConvertTest, InvalidUtf8IsSubstituted) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"\x80", kFffd},
        {"a\xC3", "a" + kFffd},
        {"\xE4\xB8"
         "a",
         kFffd + "a"},
        {"\xF0\x9F\x98", kFffd},
        {"\xC0\x80", kFffd + kFffd},
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"\xFF" + kZhongWenUtf8 + "\xFE", kFffd + kZhongWenUtf8 + kFffd},
        {kZhongWenGbk, kFffd + kFffd + kFffd + kFffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        EXPECT_EQ(utf8_to_oem(c.in), c.out);
        EXPECT_EQ(ansi_to_utf8(c.in), c.out);
        EXPECT_TRUE(is_valid_utf8(ansi_to_utf8(c.in)));
    }
    EXPECT_EQ(ansi_to_wide("a\xE4\xB8"), u"a\uFFFD");
}

TEST_F(ConvertTest, UnpairedSurrogatesBecomeReplacementCharacter) {
    const std::u16string lone_high = u"a" + std::u16string(1, char16_t(0xD800)) + u"b";
    const std::u16string lone_low = std::u16string(1, char16_t(0xDC00)) + u"z";
    const std::u16string high_at_end = u"q" + std::u16string(1, char16_t(0xDBFF));
    EXPECT_EQ(wide_to_utf8(lone_high), "a" + kFffd + "b");
    EXPECT_EQ(wide_to_utf8(lone_low), kFffd + "z");
    EXPECT_EQ(wide_to_utf8(high_at_end), "q" + kFffd);
    EXPECT_EQ(wide_to_oem(lone_high), "a" + kFffd + "b");
}

TEST_F(ConvertTest, LongTextConverts) {
    std::string text;
    std::u16string wide;
    for (int k = 0; k < 5000; ++k) {
        text += kZhongWenUtf8 + "x";
        wide += u"中文x";
    }
    EXPECT_EQ(ansi_to_wide(text), wide);
    EXPECT_EQ(wide_to_oem(wide), text);
    EXPECT_EQ(utf8_to_oem(text), text);
}

TEST_F(ConvertTest, UnknownCharsetIsAConversionError) {
    plat::set_charsets("NO-SUCH-CHARSET-42", "NO-SUCH-CHARSET-42");
    EXPECT_EQ(error_text([] { ansi_to_wide("abc"); }), kErrorInConversion);
    EXPECT_EQ(error_text([] { ansi_to_utf8("abc"); }), kErrorInConversion);
    EXPECT_EQ(error_text([] { wide_to_oem(u"abc"); }), kErrorInConversion);
    EXPECT_EQ(error_text([] { utf8_to_oem("abc"); }), kErrorInConversion);
    // Nothing to convert, nothing to fail.
    EXPECT_EQ(ansi_to_wide(""), u"");
    // The UTF-8 steps do not depend on the charsets.
    EXPECT_EQ(wide_to_utf8(u"abc"), "abc");
}

TEST_F(ConvertTest, ConvertsOnManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&failures, t] {
            for (int k = 0; k < 200; ++k) {
                std::string text = kZhongWenUtf8 + std::to_string(t * 1000 + k);
                if (utf8_to_oem(ansi_to_utf8(text)) != text)
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

TEST_F(LegacyConvertTest, Cp936TextConverts) {
    EXPECT_EQ(ansi_to_utf8(kZhongWenGbk), kZhongWenUtf8);
    EXPECT_EQ(ansi_to_wide(kZhongWenGbk), u"中文");
    EXPECT_EQ(utf8_to_oem(kZhongWenUtf8), kZhongWenGbk);
    EXPECT_EQ(wide_to_oem(u"中文abc"), kZhongWenGbk + "abc");
    EXPECT_EQ(ansi_to_utf8("\x80"), "\xE2\x82\xAC");  // the euro sign of CP936
}

TEST_F(LegacyConvertTest, InvalidCp936BytesAreSubstituted) {
    EXPECT_EQ(ansi_to_wide("a\xFF"
                           "b"),
              u"a\uFFFDb");
    EXPECT_EQ(ansi_to_wide("\xA1 x"), u"\uFFFD x");  // lead byte with a bad trail byte
    EXPECT_EQ(ansi_to_wide("a\xD6"), u"a\uFFFD");    // lead byte at the very end
    EXPECT_EQ(ansi_to_utf8("\xD6\xD0\xFF"), "\xE4\xB8\xAD" + kFffd);
}

TEST_F(LegacyConvertTest, UnmappableCharactersBecomeQuestionMark) {
    // Thai ko kai and an emoji (one '?' for the whole surrogate pair) are not in CP936.
    EXPECT_EQ(wide_to_oem(u"a\u0E01b\U0001F600c"), "a?b?c");
    EXPECT_EQ(wide_to_oem(u"x" + std::u16string(1, char16_t(0xDC00))), "x?");
    EXPECT_EQ(utf8_to_oem("\xE0\xB8\x81" + kZhongWenUtf8), "?" + kZhongWenGbk);
    // Invalid UTF-8 first becomes U+FFFD, which CP936 lacks.
    EXPECT_EQ(utf8_to_oem("\x80z"), "?z");
}

}  // namespace
