// The page bridge without a display: which pages and frames it answers, the
// answers' exact bytes, and the script an answer becomes in the page.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fstream>
#include <sstream>

#include "platform/charset.h"
#include "tests/ui/ui_test_support.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/user_session_mgr.h"
#include "vestorila/core/window_messages.h"
#include "vestorila/ui/page_bridge.h"
#include "webview/bridge_rules.h"
#include "webview/web_view.h"

namespace {

using page_bridge::ClientFields;
using page_bridge::LoginState;

// Stands in for the program's services. It returns fixed addresses, login state and client fields,
// and records each order and posted message; create_order keeps the callback so a test decides
// when and how the service answers.
struct FakeServices : page_bridge::Services {
    // Besides two https origins, the list holds an empty entry, an ftp address, a loopback http
    // address with a port and a non-loopback plain http address, and the origin tests check each
    // kind.
    std::vector<std::string> urls = {"https://pay.example.com/recharge?from=client",
                                     "https://api.example.com:8443/api",
                                     "",
                                     "ftp://files.example.com/",
                                     "http://127.0.0.1:8080/kefu",
                                     "http://kefu.example.com/"};
    LoginState login{true, "13800138000", "key-0001"};
    ClientFields fields{"common", "dev-1", "12", "windows"};
    struct Order {
        std::string phone;
        std::int32_t goods_id;
        std::int32_t pay_type;
        std::function<void(const core::MsgResult&)> done;
    };
    std::vector<Order> orders;
    std::vector<std::uint32_t> posts;

    std::vector<std::string> configured_urls() override { return urls; }
    LoginState login_state() override { return login; }
    ClientFields client_fields() override { return fields; }
    void create_order(const std::string& phone, std::int32_t goods_id, std::int32_t pay_type,
                      std::function<void(const core::MsgResult&)> done) override {
        orders.push_back({phone, goods_id, pay_type, std::move(done)});
    }
    void post_to_main(std::uint32_t message) override { posts.push_back(message); }
};

// Same origin as the first configured address, so it passes as both sender and main frame by
// default.
constexpr const char* kPage = "https://pay.example.com/recharge";

class BridgeTest : public ::testing::Test {
protected:
    // Handles text from the trusted page's main frame; the answers sent.
    std::vector<std::string> call(const std::string& text, const std::string& sender = kPage,
                                  const std::string& main = kPage) {
        // Answers are collected from the callback; an empty vector means the call was refused or
        // needs no answer.
        std::vector<std::string> answers;
        page_bridge::handle_call_app(sender, main, text, services,
                                     [&](const std::string& a) { answers.push_back(a); });
        return answers;
    }
    FakeServices services;
};

TEST(BridgeOrigin, OnlyTheConfiguredOriginsAreTrusted) {
    FakeServices s;
    const struct {
        const char* url;
        bool trusted;
    } cases[] = {
        {"https://pay.example.com/recharge?from=client", true},
        {"https://pay.example.com/other/page#x", true},
        {"https://PAY.Example.COM/", true},      // host case
        {"HTTPS://pay.example.com/", true},      // scheme case
        {"https://pay.example.com:443/", true},  // default port written out
        {"https://api.example.com:8443/pay", true},
        {"https://api.example.com/", false},       // configured with another port
        {"https://pay.example.com:8443/", false},  // another port
        {"http://pay.example.com/", false},        // another scheme
        {"wss://pay.example.com/", false},
        {"https://pay.example.com.evil.com/", false},
        {"https://evil.com/?next=https://pay.example.com/", false},
        {"http://127.0.0.1:8080/other", true},
        {"http://localhost:8080/", false},  // another host
        {"http://127.0.0.1/", false},       // port 80
        // Configured, but plain http outside this machine: anyone on the
        // path could answer for it.
        {"http://kefu.example.com/", false},
        {"http://kefu.example.com:80/chat", false},
        {"data:text/html,<p>pay.example.com</p>", false},
        {"about:blank", false},
        {"about:srcdoc", false},
        {"blob:https://pay.example.com/2f6c", false},
        {"file:///pay.example.com/recharge", false},
        {"ftp://files.example.com/", false},  // configured, but not http(s)
        {"javascript:call_app('x')", false},
        {"", false},  // the empty configured URL matches nothing
        {"not a url", false},
    };
    // Trust is decided by origin. Scheme and host are compared without case, and ports with the
    // default written out, so path, query and fragment don't matter, and a longer host that only
    // starts with a configured one fails.
    for (const auto& c : cases)
        EXPECT_EQ(page_bridge::is_trusted(c.url, s.urls), c.trusted) << c.url;
}

// origin_text lower-cases the host and always writes the port, 443 or 80 when it is left out; a
// URL with no http(s) origin gives an empty string.
TEST(BridgeOrigin, OriginsAreSerializedWithExplicitPorts) {
    EXPECT_EQ(webview::origin_text("https://Pay.Example.com/a?b"), "https://pay.example.com:443");
    EXPECT_EQ(webview::origin_text("http://[::1]:9000/"), "http://[::1]:9000");
    EXPECT_EQ(webview::origin_text("http://example.com"), "http://example.com:80");
    EXPECT_EQ(webview::origin_text("about:blank"), "");
    EXPECT_TRUE(webview::origin_of("http://127.0.0.2:1/")->is_loopback());
    EXPECT_TRUE(webview::origin_of("http://[::1]/")->is_loopback());
    // is_loopback accepts any 127 address and ::1, but not a host name that merely begins with
    // 127.0.0.1.
    EXPECT_FALSE(webview::origin_of("http://127.0.0.1.evil.com/")->is_loopback());
}

// Both the sending frame's URL and the main frame's URL must pass is_trusted. A refusal answers
// nothing, posts nothing and places no order, whatever the message type.
TEST_F(BridgeTest, BothTheCallingFrameAndTheMainFrameMustBeTrusted) {
    const std::string login = R"({"msg_type":"get_login_info"})";
    // A trusted sub-frame of a trusted page: answered.
    EXPECT_EQ(call(login, "https://api.example.com:8443/frame", kPage).size(), 1u);
    // An advertisement frame inside the trusted page: refused.
    EXPECT_TRUE(call(login, "https://ads.example.net/banner", kPage).empty());
    EXPECT_TRUE(call(R"({"msg_type":"heart_beat"})", "https://ads.example.net/", kPage).empty());
    EXPECT_TRUE(call(R"({"msg_type":"create_order","good_id":1})", "about:blank", kPage).empty());
    // A trusted frame inside an untrusted page: refused.
    EXPECT_TRUE(call(login, kPage, "https://evil.example.org/").empty());
    EXPECT_TRUE(call(login, kPage, "").empty());
    EXPECT_TRUE(services.posts.empty());
    EXPECT_TRUE(services.orders.empty());
}

TEST_F(BridgeTest, OrderAnswers) {
    // Builds a successful result carrying the given JSON payload.
    auto ok = [](util::Json payload) {
        core::MsgResult r;
        r.response.response = std::move(payload);
        return r;
    };
    // A service error with code 1005 and a description holding a newline, which the answer must
    // escape as \n.
    core::MsgResult service_error;
    service_error.response.error_info.error_code = 1005;
    service_error.response.error_info.error_descripte = "余额不足\n请充值";
    // A transport failure: io_error is set and there is no payload.
    core::MsgResult unreachable;
    unreachable.io_error = -1;

    const struct {
        const char* name;
        core::MsgResult result;
        const char* answer;
    } cases[] = {
        {"success",
         ok(util::Json::parse(R"({"order_id":17,"ali_pay_order":"a=\"1\"&b=\\2","pay_type":2,
                                  "wei_xin_pay_info":{"k":"v"}})")),
         R"({"error_code":0,"msg_type":"create_order_ack","order_id":17,"result":"a=\"1\"&b=\\2"})"},
        {"success without keys", ok(util::Json::object()),
         R"({"error_code":0,"msg_type":"create_order_ack","order_id":-1,"result":""})"},
        {"service error", service_error,
         "{\"error_code\":1005,\"error_info\":\"余额不足\\n请充值\",\"msg_type\":\"create_order_"
         "ack\"}"},
        {"unreachable", unreachable,
         "{\"error_code\":-1,\"error_info\":"
         "\"\xE7\xBD\x91\xE7\xBB\x9C\xE9\x94\x99\xE8\xAF\xAF\xEF\xBC\x81\","
         "\"msg_type\":\"create_order_ack\"}"},
        {"unreadable payload", ok(util::Json::array({1, 2})),
         "{\"error_code\":-1,\"error_info\":\"网络错误！\",\"msg_type\":\"create_order_ack\"}"},
    };
    // Keys come out sorted. On success only order_id and ali_pay_order (as result) reach the page,
    // and missing keys become -1 and an empty string; an array payload is answered with error_code
    // -1, like the transport failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> answers;
        // A create_order with no good_id or pay_type is still placed, with both set to 0 and the
        // phone taken from the login state.
        page_bridge::handle_call_app(kPage, kPage, R"({"msg_type":"create_order"})", services,
                                     [&](const std::string& a) { answers.push_back(a); });
        // Nothing until the service has answered.
        EXPECT_TRUE(answers.empty());
        ASSERT_EQ(services.orders.size(), 1u);
        EXPECT_EQ(services.orders[0].phone, "13800138000");
        EXPECT_EQ(services.orders[0].goods_id, 0);
        EXPECT_EQ(services.orders[0].pay_type, 0);
        // The callback is copied out before clear, which destroys the stored order along with its
        // function object.
        auto done = services.orders[0].done;
        services.orders.clear();
        done(c.result);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], c.answer);
    }
}

TEST(BridgeText, TextNotInUtf8IsConvertedFromTheAnsiCharsetOrLeftOut) {
    // Builds a service-error answer from the description and cuts out the error_info value up to
    // the next quote; none of the cases contains a quote.
    auto answer_for = [](const std::string& description) {
        core::MsgResult r;
        r.response.error_info.error_code = 1005;
        r.response.error_info.error_descripte = description;
        // The answer's text as the page reads it (UTF-8), not through the
        // program's own reading hook.
        const std::string answer = page_bridge::create_order_answer(r);
        const std::string key = "\"error_info\":\"";
        const std::size_t from = answer.find(key) + key.size();
        return answer.substr(from, answer.find('"', from) - from);
    };
    const std::string gb_text = "\xD3\xE0\xB6\xEE\xB2\xBB\xD7\xE3";  // 余额不足 in GB18030
    struct Case {
        const char* charset;
        std::string text, expected;
    } cases[] = {
        {"GB18030", gb_text, "余额不足"},
        {"GB18030", "余额不足", "余额不足"},      // UTF-8 already: as it is
        {"GB18030", "\xFF\xFE", "\uFFFD\uFFFD"},  // no GB18030 either: replaced
        // No converter for the charset: the text is left out.
        {"NO-SUCH-CHARSET", gb_text, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.charset) + " " + util::log_text(c.text));
        // Both charsets are set to the case's one. Bytes that are already valid UTF-8 pass
        // through, bytes invalid in both become one U+FFFD each, and a charset with no converter
        // drops the text.
        plat::set_charsets(c.charset, c.charset);
        EXPECT_EQ(answer_for(c.text), c.expected);
    }
    // Reset so the charset setting does not carry over into later tests.
    plat::set_charsets("", "");
}

TEST_F(BridgeTest, OrderNumbersAreNarrowedByTheDataModelRule) {
    const struct {
        const char* text;
        std::int32_t goods_id;
        std::int32_t pay_type;
    } cases[] = {
        {R"({"msg_type":"create_order","good_id":12,"pay_type":2})", 12, 2},
        {R"({"msg_type":"create_order","good_id":3.9,"pay_type":-2.5})", 3, -2},
        {R"({"msg_type":"create_order","good_id":4294967301,"pay_type":1e300})", 5, 0},
        {R"({"msg_type":"create_order","good_id":true})", 1, 0},
    };
    // Narrowing as the cases show: fractions truncate toward zero (3.9 to 3, -2.5 to -2),
    // 4294967301 wraps modulo 2^32 to 5, 1e300 gives 0 and true gives 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        call(c.text);
        ASSERT_EQ(services.orders.size(), 1u);
        EXPECT_EQ(services.orders[0].goods_id, c.goods_id);
        EXPECT_EQ(services.orders[0].pay_type, c.pay_type);
        // Cleared so each case checks only its own order.
        services.orders.clear();
    }
}

TEST_F(BridgeTest, LoginInfoAnswersAlsoWhenSignedOut) {
    services.login.login_key = "k\"e\\y密钥";
    // Unknown fields such as extra are ignored, and the login key's quote and backslash are
    // JSON-escaped in the answer.
    EXPECT_EQ(call(R"({"msg_type":"get_login_info","extra":1})"),
              std::vector<std::string>{
                  "{\"device_id\":\"dev-1\",\"login_key\":\"k\\\"e\\\\y密钥\",\"msg_type\":"
                  "\"get_login_info_ack\",\"phone_num\":\"13800138000\",\"platform\":\"windows\","
                  "\"role_id\":\"common\",\"system_version\":\"12\"}"});
    EXPECT_TRUE(services.posts.empty());

    // Signed out, the phone and key go out empty while the client fields still go out, and
    // WM_NEED_LOGIN is posted to the main window; signed in, nothing is posted.
    services.login = LoginState{};
    EXPECT_EQ(
        call(R"({"msg_type":"get_login_info"})"),
        std::vector<std::string>{
            R"({"device_id":"dev-1","login_key":"","msg_type":"get_login_info_ack",)"
            R"("phone_num":"","platform":"windows","role_id":"common","system_version":"12"})"});
    EXPECT_EQ(services.posts, std::vector<std::uint32_t>{core::WM_NEED_LOGIN});
}

// A heart beat only posts WM_HEART_BEAT_NOW; the page gets no answer.
TEST_F(BridgeTest, HeartBeatPostsWithoutAnswer) {
    EXPECT_TRUE(call(R"({"msg_type":"heart_beat"})").empty());
    EXPECT_EQ(services.posts, std::vector<std::uint32_t>{core::WM_HEART_BEAT_NOW});
}

TEST_F(BridgeTest, UnknownAndUnreadableTextsChangeNothing) {
    // msg_type is matched exactly and case-sensitively, and the ack types are not requests. A
    // non-object text, a field of the wrong type (a string good_id or a null pay_type) and broken
    // JSON are all dropped with no answer, post or order.
    for (const char* text :
         {R"({"msg_type":"create_order_ack"})", R"({"msg_type":"Heart_Beat"})", R"({"msg_type":7})",
          R"({})", R"({"msg_type":"create_order","good_id":"7"})",
          R"({"msg_type":"create_order","pay_type":null})", R"(["create_order"])",
          R"("get_login_info")", "42", "null", "", "{\"msg_type\":", "not json"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(call(text).empty());
    }
    EXPECT_TRUE(services.posts.empty());
    EXPECT_TRUE(services.orders.empty());
}

// The answer is JSON-escaped once more into a single string literal passed to call_js: each quote
// gains a backslash, each backslash doubles, and non-ASCII text stays as it is.
TEST(BridgeScript, AnswersAreEscapedForTheScriptOnly) {
    EXPECT_EQ(webview::call_js_script(R"({"r":"a\"b\\c"})"),
              R"(call_js("{\"r\":\"a\\\"b\\\\c\"}");)");
    EXPECT_EQ(webview::call_js_script("{\"e\":\"网络错误！\",\"n\":\"\\n\"}"),
              "call_js(\"{\\\"e\\\":\\\"网络错误！\\\",\\\"n\\\":\\\"\\\\n\\\"}\");");
    EXPECT_EQ(webview::call_js_script(""), R"(call_js("");)");
}

// The page module is handed to the browser only from a folder holding it
// alone: the browser would load any other module of the folder too.
TEST(BridgeModule, FolderMustHoldTheModuleAlone) {
    namespace fs = std::filesystem;
    fs::path base = fs::path(uitest::temp_dir()) / "modules";
    // Creates a folder under the temp folder holding the named files, one byte each, and returns
    // its path.
    auto make = [&](const std::string& name, std::vector<std::string> files) {
        fs::path dir = base / name;
        fs::create_directories(dir);
        for (const std::string& f : files)
            std::ofstream(dir / f) << "x";
        return dir.string();
    };
    EXPECT_TRUE(webview::module_folder_is_clean(make("alone", {webview::kModuleFile})));
    EXPECT_FALSE(
        webview::module_folder_is_clean(make("shared", {webview::kModuleFile, "libother.so"})));
    // Only a folder holding exactly the module passes; a folder with no module, an empty folder or
    // a missing one all fail.
    EXPECT_FALSE(webview::module_folder_is_clean(make("other", {"libother.so"})));
    EXPECT_FALSE(webview::module_folder_is_clean(make("empty", {})));
    EXPECT_FALSE(webview::module_folder_is_clean((base / "missing").string()));
}

// The program's services: the configuration's seven addresses, and an order
// whose answer comes back on the interface thread (here refused at once:
// nobody is signed in, nothing is sent).
class ProgramServicesTest : public uitest::HeadlessTest {};

TEST_F(ProgramServicesTest, ConfiguredAddressesAndOrderAnsweredOnTheLoop) {
    // The product config is process-wide, so it is saved and restored around the change to the two
    // addresses.
    model::ProductConfig& p = core::ConfigFileMgr::instance().product_config;
    model::ProductConfig saved = p;
    p.account_url = "https://api.example.com/api";
    p.recharge_url = "https://pay.example.com/recharge";
    // The seven addresses include the account and recharge addresses just set, which makes both of
    // those origins trusted.
    std::vector<std::string> urls = page_bridge::program_services().configured_urls();
    EXPECT_EQ(urls.size(), 7u);
    EXPECT_TRUE(page_bridge::is_trusted("https://pay.example.com/x", urls));
    EXPECT_TRUE(page_bridge::is_trusted("https://api.example.com/", urls));
    p = saved;

    // Signed out, the order still answers only through the loop, with io_error -1, which becomes
    // the same error answer the page gets for a transport failure.
    core::UserSessionMgr::instance().logout();
    EXPECT_FALSE(page_bridge::program_services().login_state().logged_in);
    std::vector<core::MsgResult> results;
    page_bridge::program_services().create_order(
        "13800138000", 1, 2, [&](const core::MsgResult& r) { results.push_back(r); });
    // Not before the interface thread's loop runs it.
    EXPECT_TRUE(results.empty());
    // One Pump runs the posted callback on this thread.
    uikit::MessageLoop::instance().Pump();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].io_error, -1);
    EXPECT_EQ(
        page_bridge::create_order_answer(results[0]),
        "{\"error_code\":-1,\"error_info\":\"网络错误！\",\"msg_type\":\"create_order_ack\"}");
}

// A configured plain-http service address outside loopback is not trusted
// (anyone on the path could answer for it) and is logged once; refusals are
// logged with the origins alone, never an address that may carry a token.
TEST(BridgeLog, ClearTextAddressRefusedAndWarnedOnceAndRefusalsByOrigin) {
    std::string dir = uitest::temp_dir() + "/log";
    std::filesystem::create_directories(dir);
    // Logging goes to a fresh temp folder, so the log read below holds only this test's lines.
    init_log(dir, kMainProgramLog);
    FakeServices s;
    // A configured non-loopback plain http address: calls from it are refused even though it is
    // listed.
    s.urls.push_back("http://shop.example.com/pay");
    // Three refused calls from that address should give the plain-http warning once and the
    // refusal line three times.
    for (int i = 0; i < 3; ++i) {
        page_bridge::handle_call_app("http://shop.example.com/pay?order=1",
                                     "http://shop.example.com/", R"({"msg_type":"heart_beat"})", s,
                                     [](const std::string&) {});
    }
    EXPECT_TRUE(s.posts.empty());
    // The sender URL carries a value in its query; the refusal must log only its origin.
    page_bridge::handle_call_app("https://ads.example.net/b?token=SECRET", kPage,
                                 R"({"msg_type":"heart_beat"})", s, [](const std::string&) {});
    EXPECT_TRUE(s.posts.empty());

    std::ifstream in(dir + "/" + kMainProgramLog.file_name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    // Counts occurrences, stepping one byte past each match so overlapping matches are counted
    // too.
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("http://shop.example.com:80 is plain http"), 1u) << log;
    EXPECT_EQ(count("call_app refused: frame of http://shop.example.com:80 in a page of "
                    "http://shop.example.com:80"),
              3u)
        << log;
    EXPECT_EQ(count("call_app refused: frame of https://ads.example.net:443 in a page of "
                    "https://pay.example.com:443"),
              1u)
        << log;
    EXPECT_EQ(count("SECRET"), 0u);
}

}  // namespace
