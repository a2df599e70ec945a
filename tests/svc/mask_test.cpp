// What of a request or an answer reaches the log.
#include <gtest/gtest.h>

#include <string>

#include "vestorila/core/msgmgr_mask.h"

namespace {

TEST(MaskSecrets, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"phone_num":"+86138","user_passwd":"pw"})",
         R"({"phone_num":"+86138","user_passwd":"***"})"},
        {R"({"a":{"b":[{"passwd_md5":"d"}]},"user_key":"k"})",
         R"({"a":{"b":[{"passwd_md5":"***"}]},"user_key":"***"})"},
        {R"({"check_code":123,"x":1})", R"({"check_code":"***","x":1})"},
        {R"({"ali_pay_order":"pay","wei_xin_pay_info":{"sign":"s","n":[1,{"x":"}"}]},"z":2})",
         R"({"ali_pay_order":"***","wei_xin_pay_info":"***","z":2})"},
        {R"({ "user_passwd" : "p\"w" , "k":"user_key"})",
         R"({ "user_passwd" : "***" , "k":"user_key"})"},
        {R"({"user\u005fkey":"k"})", R"({"user\u005fkey":"***"})"},
        {R"({"user_key":null})", R"({"user_key":"***"})"},
        {R"({"user_key":})", R"({"user_key":})"},
        // Text that does not parse: cut strings and unclosed values.
        {R"({"user_key":"abcdef)", R"({"user_key":"***")"},
        {R"({"wei_xin_pay_info":{"sign":"s")", R"({"wei_xin_pay_info":"***")"},
        {R"(garbage "passwd_md5": "d" more)", R"(garbage "passwd_md5": "***" more)"},
        {R"({"user_key")", R"({"user_key")"},
        {R"({"user_key":)", R"({"user_key":)"},
        {R"(["user_key","other"])", R"(["user_key","other"])"},
        {"plain text", "plain text"},
    };
    // The input is printed on failure, since several cases look alike.
    for (const Case& c : cases)
        EXPECT_EQ(core::mask_secrets(c.in), c.out) << c.in;
}

// Masking comes before the cut, so no run of k's survives. The tail gives the masked size: 23
// bytes of the opening, 5000 x's and the closing 2 make 5025, not the raw 10025.
TEST(MaskSecrets, LoggableCutsAfterMasking) {
    std::string body =
        R"({"user_key":")" + std::string(5000, 'k') + R"(","x":")" + std::string(5000, 'x') + "\"}";
    const std::string logged = core::loggable(body);
    EXPECT_EQ(logged.find("kkk"), std::string::npos);
    const std::string tail =
        "...(cut, " + std::to_string(core::mask_secrets(body).size()) + " bytes)";
    ASSERT_GT(logged.size(), tail.size());
    // The kept part is at most the limit and within 3 bytes of it, room for stepping back to the
    // start of a UTF-8 sequence.
    EXPECT_LE(logged.size() - tail.size(), core::kLoggedBodyLimit);
    EXPECT_GT(logged.size() - tail.size(), core::kLoggedBodyLimit - 4);
    EXPECT_EQ(logged.substr(logged.size() - tail.size()), tail);

    // A cut never splits a UTF-8 sequence.
    std::string wide;
    for (int i = 0; i < 2000; ++i)
        wide += "\xe4\xb8\xad";
    const std::string cut = core::loggable(wide);
    // Each unit is three bytes, so a cut at a multiple of 3 splits no sequence.
    EXPECT_EQ(cut.find("...(cut, ") % 3, 0u);
    // Text under the limit comes back unchanged, with no tail.
    EXPECT_EQ(core::loggable("short"), "short");

    // One line of valid UTF-8: controls and stray bytes escaped, JSON escapes
    // as they stand.
    EXPECT_EQ(core::loggable("{\"a\":\"x\\ny\"}\r\nFAKE\x01\xff"),
              "{\"a\":\"x\\ny\"}\\r\\nFAKE\\x01\\xff");
}

}  // namespace
