// The service client against the local HTTPS service: every message type's
// request, the answers and their failures, TLS, time-outs, asynchronous
// delivery and what reaches the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/service/service_peer.h"
#include "tests/support/log_capture.h"
#include "tests/svc/svc_test_support.h"
#include "vestorila/core/http_client.h"
#include "vestorila/core/http_download.h"
#include "vestorila/core/login_info.h"
#include "vestorila/core/msgmgr.h"
#include "vestorila/core/order_info.h"
#include "vestorila/core/service_sources.h"
#include "vestorila/core/startup_info.h"
#include "vestorila/core/user_session_mgr.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::uint32_t WM_TEST_RESULT = 5001;

class MsgMgrTest : public ::testing::Test {
protected:
    MsgMgrTest() : service(true, svctest::pki().server_cert, svctest::pki().server_key) {}

    void SetUp() override {
        svctest::set_client_settings(svctest::pki().ca_cert);
        ASSERT_TRUE(service.start());
        mgr().set_common_info("windows", "6", "device-1", "role-7", service.api_url());
        core::UserSessionMgr::instance().logout();
    }
    void TearDown() override { svctest::set_client_settings(""); }

    static core::MsgMgr& mgr() { return core::MsgMgr::instance(); }

    // A synchronous request of msg_type with body.
    core::MsgResult post(const std::string& msg_type, const util::Json& body = nullptr,
                         const std::string& url = "") {
        return mgr().iPostData(body, 0, nullptr, core::MsgMgr::timeout(),
                               url.empty() ? service.api_url() : url, msg_type);
    }

    peer::ServicePeer service;
    svctest::Results results;
};

TEST_F(MsgMgrTest, EveryMessageTypeSendsItsBody) {
    core::UserSessionMgr::instance().set_login_info("+8613800000000", "key", 1, 2, 3, 4, 5);
    struct Case {
        std::function<core::MsgResult(core::MsgCallback)> send;
        const char* msg_type;
        json body;
    } cases[] = {
        {[](auto cb) { return mgr().phone_num_login(u"+86138", u"pass\u4e2d", 11, cb); },
         "phone_num_login",
         {{"phone_num", "+86138"}, {"user_passwd", "pass\xe4\xb8\xad"}}},
        {[](auto cb) { return mgr().phone_num_md5_login(u"+86138", u"0123abcd", 11, cb); },
         "phone_num_md5_login",
         {{"phone_num", "+86138"}, {"user_passwd", "0123abcd"}}},
        {[](auto cb) { return mgr().phone_num_register(u"+86138", u"new", 123, 11, cb); },
         "phone_num_register",
         {{"check_code", 123}, {"phone_num", "+86138"}, {"user_passwd", "new"}}},
        {[](auto cb) { return mgr().phone_num_modify_passwd(u"+86138", u"new2", 9, 11, cb); },
         "phone_num_modify_passwd",
         {{"check_code", 9}, {"phone_num", "+86138"}, {"user_passwd", "new2"}}},
        {[](auto cb) { return mgr().send_phone_check_code(u"+86138", 11, cb); },
         "send_phone_check_code",
         {{"phone_num", "+86138"}}},
        {[](auto cb) { return mgr().client_heart_beat("+86139", 11, cb); },
         "client_heart_beat",
         {{"phone_num", "+86139"}}},
        {[](auto cb) { return mgr().order_query(u"+86138", 11, cb); },
         "order_query",
         {{"order_id", 0}, {"phone_num", "+86138"}}},
        {[](auto cb) { return mgr().order_create("+86138", 6, 2, 11, cb); },
         "order_create",
         {{"goods_id", 6}, {"pay_type", 2}, {"phone_num", "+86138"}, {"user_id", 0}}},
        {[](auto cb) {
             return mgr().user_feed_back(
                 "+86138", "", "\xe5\x85\xb6\xe4\xbb\x96\xe5\x8f\x8d\xe9\xa6\x88", "slow", 11, cb);
         },
         "user_feed_back",
         {{"contact_info", ""},
          {"feed_back_info", "slow"},
          {"info_type", "\xe5\x85\xb6\xe4\xbb\x96\xe5\x8f\x8d\xe9\xa6\x88"},
          {"phone_num", "+86138"}}},
        {[](auto cb) {
             return mgr().client_count_event(0, 11, cb, u"+86138", u"stop_acc_game", u"");
         },
         "client_count_event",
         {{"event_name", "stop_acc_game"},
          {"extern_info", ""},
          {"extern_value", 0},
          {"phone_num", "+86138"}}},
    };
    for (auto& c : cases) {
        const core::MsgResult immediate = c.send(results.callback());
        EXPECT_EQ(immediate.io_error, 0) << c.msg_type;
        auto r = results.take(10s);
        ASSERT_TRUE(r) << c.msg_type;
        EXPECT_EQ(r->io_error, 0) << c.msg_type;
        EXPECT_EQ(r->tag, 11) << c.msg_type;
        EXPECT_EQ(r->response.msg_type, c.msg_type);
        auto got = service.wait_request(c.msg_type, 5s);
        ASSERT_TRUE(got) << c.msg_type;
        EXPECT_EQ(got->path, "/api");
        EXPECT_EQ(got->content_type, "text/plain");
        const json want = {{"device_id", "device-1"},
                           {"msg_type", c.msg_type},
                           {"platform", "windows"},
                           {"request", c.body},
                           {"role_id", "role-7"},
                           {"system_version", "6"},
                           {"version", 1}};
        EXPECT_EQ(got->envelope, want) << got->body;
        EXPECT_EQ(got->body, want.dump()) << "compact, keys ascending";
    }
    core::UserSessionMgr::instance().logout();
}

TEST_F(MsgMgrTest, ApiAddressFromTheProductConfiguration) {
    struct Product : core::AccountUrlSource {
        std::string url;
        std::string account_url() const override { return url; }
    } product;
    product.url = service.api_url();
    mgr().set_common_info("windows", "12", "dev-2", "role-2", product);
    EXPECT_EQ(mgr().api_url(), service.api_url());
    EXPECT_EQ(mgr().system_version(), "12");
    // No callback: the call waits for the answer.
    const core::MsgResult r = mgr().client_heart_beat("+86138", 3, nullptr);
    EXPECT_EQ(r.io_error, 0);
    EXPECT_EQ(r.tag, 3);
    EXPECT_EQ(r.response.msg_type, "client_heart_beat");
    auto got = service.wait_request("client_heart_beat", 1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->envelope["device_id"], "dev-2");
}

TEST_F(MsgMgrTest, StartUpRequestIsTheEnvelopeAlone) {
    peer::Script s;
    s.response = {{"ad_list", json::array()}, {"update_info", {{"common_version", "2.0"}}}};
    service.script("client_start_up", s);
    const core::MsgResult r = post("client_start_up");
    ASSERT_EQ(r.io_error, 0);
    EXPECT_EQ(r.response.version, 1);
    core::StartUpInfo info;
    ASSERT_TRUE(core::StartUpInfo::from_json(r.response.response, info));
    EXPECT_EQ(info.update_info.common_version, "2.0");
    auto got = service.wait_request("client_start_up", 1s);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->envelope["request"].is_null());
}

TEST_F(MsgMgrTest, LoginAnswerReadsIntoLoginInfo) {
    peer::Script s;
    s.response = {{"phone_num", "+86138"},
                  {"passwd_md5", "digest"},
                  {"user_key", "key-1"},
                  {"server_time", 1700000000000},
                  {"vip_type", 100}};
    service.script("phone_num_login", s);
    mgr().phone_num_login(u"+86138", u"pw", 1, results.callback());
    auto r = results.take(10s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->io_error, 0);
    ASSERT_EQ(r->response.error_info.error_code, 0);
    core::LoginInfo info;
    ASSERT_TRUE(core::LoginInfo::from_json(r->response.response, info));
    EXPECT_EQ(info.user_key, "key-1");
    EXPECT_EQ(info.server_time, 1700000000000);
    EXPECT_EQ(info.vip_type, 100);
}

TEST_F(MsgMgrTest, ServiceErrorKeepsTheAnswer) {
    peer::Script s;
    s.error_code = 7;
    s.error_descripte = "wrong password";
    s.error_level = 2;
    service.script("phone_num_login", s);
    test_log::LogMark mark;
    const core::MsgResult r = post("phone_num_login", core::phone_login_request_json("p", "pw"));
    EXPECT_EQ(r.io_error, 0);
    EXPECT_EQ(r.response.error_info.error_code, 7);
    EXPECT_EQ(r.response.error_info.error_descripte, "wrong password");
    EXPECT_EQ(r.response.error_info.error_level, 2);
    EXPECT_TRUE(mark.has("io error:wrong password strUrl:" + service.api_url() + " req:"));
    EXPECT_TRUE(mark.has(R"("user_passwd":"***")"));
}

TEST_F(MsgMgrTest, FailedAnswersGiveIoErrorAndAnEmptyResponse) {
    struct Case {
        const char* name;
        peer::Script script;
        const char* log_text;
    };
    auto make = [](auto f) {
        peer::Script s;
        f(s);
        return s;
    };
    const Case cases[] = {
        {"404 with an envelope", make([](auto& s) { s.status = 404; }), "errorinfo:status 404 "},
        {"500", make([](auto& s) { s.status = 500; }), "errorinfo:status 500 "},
        {"not JSON", make([](auto& s) { s.kind = peer::Script::Kind::kMalformed; }),
         "server resp format error, body:"},
        {"error_code a string", make([](auto& s) { s.kind = peer::Script::Kind::kWrongTypes; }),
         "server resp format error, body:"},
        {"array body", make([](auto& s) {
             s.kind = peer::Script::Kind::kRaw;
             s.raw_body = "[1,2]";
         }),
         "server resp format error, body:[1,2]  strUrl:"},
        {"empty body", make([](auto& s) {
             s.kind = peer::Script::Kind::kRaw;
             s.raw_body = "";
         }),
         "server resp format error"},
        {"huge body", make([](auto& s) { s.kind = peer::Script::Kind::kHuge; }),
         "errorinfo:answer longer than 131072 bytes "},
        {"huge body of a 500", make([](auto& s) {
             s.status = 500;
             s.kind = peer::Script::Kind::kHuge;
             s.huge_size = 64u << 20;
         }),
         "errorinfo:answer longer than 131072 bytes "},
        {"closed mid-answer", make([](auto& s) { s.kind = peer::Script::Kind::kDrop; }),
         "errorinfo:Read "},
    };
    for (const Case& c : cases) {
        service.script("order_query", c.script);
        test_log::LogMark mark;
        const core::MsgResult r = post("order_query");
        EXPECT_EQ(r.io_error, -1) << c.name;
        EXPECT_EQ(r.response.msg_type, "") << c.name;
        EXPECT_EQ(r.response.error_info.error_descripte, "success") << c.name;
        EXPECT_TRUE(r.response.response.is_null()) << c.name;
        EXPECT_TRUE(mark.has(c.log_text)) << c.name << "\n" << mark.since();
    }
}

TEST_F(MsgMgrTest, AnswersReachTheLogEscapedAndCut) {
    peer::Script refused;
    refused.error_code = 9;
    refused.error_descripte = "no\nFAKE error line";
    service.script("order_query", refused);
    peer::Script broken;
    broken.kind = peer::Script::Kind::kRaw;
    broken.raw_body = "oops\r\nFAKE error line\x1b[2J\xff" + std::string(10000, 'B');
    service.script("user_feed_back", broken);

    test_log::LogMark mark;
    EXPECT_EQ(post("order_query").response.error_info.error_code, 9);
    EXPECT_EQ(post("user_feed_back").io_error, -1);
    const std::string log = mark.since();
    EXPECT_NE(log.find("io error:no\\nFAKE error line strUrl:"), std::string::npos) << log;
    EXPECT_NE(log.find("body:oops\\r\\nFAKE error line\\x1b[2J\\xffBBB"), std::string::npos);
    EXPECT_NE(log.find("...(cut, " + std::to_string(broken.raw_body.size()) + " bytes)"),
              std::string::npos);
    EXPECT_EQ(log.find("\nFAKE"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\xff'), std::string::npos);
}

TEST_F(MsgMgrTest, TransportFailures) {
    // Nothing listens on a port that was just closed.
    peer::ServicePeer gone(true, svctest::pki().server_cert, svctest::pki().server_key);
    ASSERT_TRUE(gone.start());
    const std::string gone_url = gone.api_url();
    gone.stop();
    test_log::LogMark mark;
    EXPECT_EQ(post("client_start_up", nullptr, gone_url).io_error, -1);
    EXPECT_TRUE(mark.has("strUrl:" + gone_url + " errorinfo:Connection ")) << mark.since();

    for (const char* url : {"", "127.0.0.1/api", "ftp://127.0.0.1/api", "https://:80/api",
                            "https://127.0.0.1:99999/api"}) {
        test_log::LogMark m;
        EXPECT_EQ(mgr().iPostData(nullptr, 0, nullptr, core::MsgMgr::timeout(), url, "x").io_error,
                  -1)
            << url;
        EXPECT_TRUE(m.has("errorinfo:invalid url ")) << url;
    }
}

TEST_F(MsgMgrTest, ReadTimeOutEndsTheRequest) {
    svctest::set_client_settings(svctest::pki().ca_cert, "", "1");
    peer::Script s;
    s.delay_ms = 10000;  // cut short when the service stops
    service.script("client_heart_beat", s);
    test_log::LogMark mark;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(post("client_heart_beat").io_error, -1);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 9s);  // the time-out, not the answer, ended it
    EXPECT_TRUE(mark.has("errorinfo:Read ")) << mark.since();
}

// A service that sends its headers and then drips its answer never ends a
// single read's time-out: the request's own deadline ends it, for the
// synchronous and the asynchronous caller alike.
TEST_F(MsgMgrTest, RequestDeadlineEndsADrippingAnswer) {
    svctest::set_client_settings(svctest::pki().ca_cert);
    setenv("VESTORILA_SERVICE_REQUEST_TIMEOUT", "2", 1);
    peer::Script s;
    s.drip_ms = 400;  // one byte each 0.4 s: about a minute for the answer
    service.script("client_heart_beat", s);
    test_log::LogMark mark;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(post("client_heart_beat").io_error, -1);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 15s) << "the read time-out is 15 s: the deadline ended it";
    EXPECT_TRUE(mark.has("errorinfo:request deadline passed")) << mark.since();

    t0 = std::chrono::steady_clock::now();
    mgr().client_heart_beat("+86138", 0, results.callback());
    auto r = results.take(60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->io_error, -1);
    took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 15s);
    unsetenv("VESTORILA_SERVICE_REQUEST_TIMEOUT");
}

// A download that comes at a fair rate outlives the bare deadline; the same
// file dripped (40 bytes/s, under the floor) is ended after one period. (The
// deadline is 3 s: it is also the wait for the answer's head, a TLS
// handshake of both sides under the sanitizer on a loaded machine.)
TEST_F(MsgMgrTest, FairDownloadOutlivesTheBareDeadline) {
    svctest::set_client_settings(svctest::pki().ca_cert);
    setenv("VESTORILA_SERVICE_REQUEST_TIMEOUT", "3", 1);
    const std::string content(8 * 32768, 'p');
    peer::FileScript fair;
    fair.content = content;
    fair.chunk_ms = 1000;  // 32 KiB/s: about 8 s for the whole file
    fair.chunk_bytes = 32768;
    service.serve_file("/files/fair.bin", fair);
    peer::FileScript drip = fair;
    drip.chunk_ms = 400;
    drip.chunk_bytes = 16;
    service.serve_file("/files/drip.bin", drip);
    svctest::TempDir dir;
    EXPECT_EQ(core::http_download_file(service.base_url() + "/files/fair.bin", dir.path() + "f"),
              0);
    std::ifstream in(dir.path() + "f", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(core::http_download_file(service.base_url() + "/files/drip.bin", dir.path() + "d"),
              0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    unsetenv("VESTORILA_SERVICE_REQUEST_TIMEOUT");
}

// Once the answer has started, its pace decides: a steady slow download goes
// on for as long as it needs, while an answer that crawls under the floor or
// stalls ends soon after; and none is held open beyond one period plus its
// size bound at 16 KiB/s, however steadily it comes just above the floor.
// (12 KiB/s with a 4 s request time-out: the whole file takes about 13 s; at
// 1,600 bytes/s, margin enough above the floor for a loaded machine, a
// download bounded at 32 KiB ends 4 s + 2 s after its head, where its bound
// alone would have ended it after 20 s. The time-out is also the wait for
// the answer's head, a TLS handshake of both sides under the sanitizer on a
// loaded machine: 2 s once cut the steady download before its head came.)
TEST_F(MsgMgrTest, AnswersEndByTheirPaceNotTheirLength) {
    svctest::set_client_settings(svctest::pki().ca_cert, "", "4");
    setenv("VESTORILA_SERVICE_REQUEST_TIMEOUT", "4", 1);
    struct Case {
        const char* name;
        std::size_t size;
        int chunk_ms;
        std::size_t chunk_bytes;
        bool arrives;
        std::uint64_t bound = core::kDataFileBytesMax;
    };
    const Case cases[] = {
        {"steady at 12 KiB/s", 160 * 1024, 125, 1536, true},
        {"crawling at 512 bytes/s", 64 * 1024, 250, 128, false},
        {"stalled after its head", 8192, 30000, 4096, false},
        {"steady just above the floor", 64 * 1024, 100, 160, false, 32 * 1024},
    };
    svctest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content(c.size, '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>('a' + i % 23);
        peer::FileScript f;
        f.content = content;
        f.chunk_ms = c.chunk_ms;
        f.chunk_bytes = c.chunk_bytes;
        service.serve_file("/files/paced.bin", f);
        const std::string target = dir.path() + "paced";
        unlink(target.c_str());
        test_log::LogMark mark;
        const auto t0 = std::chrono::steady_clock::now();
        core::DownloadRules rules = core::data_file_rules();
        rules.max_redirects = 0;
        rules.max_bytes = c.bound;
        const int rc =
            core::http_download_file(service.base_url() + "/files/paced.bin", target, rules);
        const auto took = std::chrono::steady_clock::now() - t0;
        if (c.arrives) {
            EXPECT_EQ(rc, 0) << mark.since();
            std::ifstream in(target, std::ios::binary);
            const std::string got(std::istreambuf_iterator<char>(in), {});
            EXPECT_EQ(got.size(), content.size());
            EXPECT_TRUE(got == content) << "the file differs";
        } else {
            EXPECT_EQ(rc, -1);
            // The head within a period, then a period (the floor) or a
            // period and the size bound's 2 s.
            EXPECT_LT(took, 15s) << "ended within a period or two";
            EXPECT_NE(access(target.c_str(), F_OK), 0) << "nothing kept of a cut answer";
            if (c.bound != core::kDataFileBytesMax)
                EXPECT_TRUE(mark.has("/files/paced.bin not whole 6 s after it began: ended"))
                    << mark.since();
        }
    }
    unsetenv("VESTORILA_SERVICE_REQUEST_TIMEOUT");
}

// The request time-out of a case, put back at its end.
struct RequestTimeout {
    explicit RequestTimeout(const char* seconds) {
        setenv("VESTORILA_SERVICE_REQUEST_TIMEOUT", seconds, 1);
    }
    ~RequestTimeout() { unsetenv("VESTORILA_SERVICE_REQUEST_TIMEOUT"); }
};

// Each request's answer is bounded by what its payload can hold, and so is
// the time it may take: an answer trickled at 2 KiB/s (above the floor, 64
// KiB long: half a minute) ends one period plus its bound at 16 KiB/s after
// its head (4 s periods here: 5 s for a sign-in), not after the 4 MiB
// answer's 260 s. One kind of each bound and path is trickled, side by side
// (the service's threads being eight); the rest share their bounds.
TEST_F(MsgMgrTest, EachRequestKindEndsAtItsOwnAnswerBound) {
    const RequestTimeout period("4");
    struct Case {
        const char* kind;  // a message type, or "notices" (the feed's GET)
        std::uint64_t bound;
        bool trickled;
    };
    const Case cases[] = {
        {"client_start_up", 128u << 10, true},
        {"order_query", 128u << 10, true},
        {"order_create", 64u << 10, true},
        {"notices", 64u << 10, true},
        {"phone_num_login", 16u << 10, true},
        {"phone_num_md5_login", 16u << 10, true},
        {"client_heart_beat", 16u << 10, true},
        {"phone_num_register", 16u << 10, false},
        {"phone_num_modify_passwd", 16u << 10, false},
        {"send_phone_check_code", 16u << 10, false},
        {"client_count_event", 16u << 10, false},
        {"user_feed_back", 16u << 10, false},
        {"client_some_other_type", core::kAnswerBodyLimit, false},
    };
    peer::Script trickle;
    trickle.chunk_ms = 100;
    trickle.chunk_bytes = 205;
    trickle.response = {{"pad", std::string(64u << 10, 'x')}};
    peer::FileScript feed;
    feed.content = "[" + std::string(64u << 10, ' ') + "]";
    feed.chunk_ms = 100;
    feed.chunk_bytes = 205;
    service.serve_file("/notice", feed);
    test_log::LogMark mark;
    std::vector<std::thread> requests;
    std::vector<std::chrono::steady_clock::duration> took(std::size(cases));
    std::vector<int> io_error(std::size(cases), 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        if (std::string(c.kind) != "notices")
            EXPECT_EQ(core::answer_bytes_max(c.kind), c.bound) << c.kind;
        if (!c.trickled)
            continue;
        service.script(c.kind, trickle);
        requests.emplace_back([&, i, kind = std::string(c.kind)] {
            const auto t0 = std::chrono::steady_clock::now();
            if (kind == "notices") {
                bool unanswered = false;
                const std::string body = core::ServiceNoticeSource().get_body(
                    service.base_url() + "/notice", unanswered);
                io_error[i] = body.empty() && unanswered ? -1 : 0;
            } else {
                io_error[i] = post(kind).io_error;
            }
            took[i] = std::chrono::steady_clock::now() - t0;
        });
    }
    for (std::thread& t : requests)
        t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        if (!c.trickled)
            continue;
        SCOPED_TRACE(c.kind);
        const auto bound = std::chrono::seconds(4 + c.bound / (16u << 10));
        EXPECT_EQ(io_error[i], -1);
        EXPECT_GE(took[i], bound - 200ms) << "ended before its bound";
        EXPECT_LT(took[i], bound + 5s) << "not ended near its bound";
    }
    EXPECT_EQ(mark.count("ended by its bound of 5 s for 16384 bytes"), 3u) << mark.since();
    EXPECT_EQ(mark.count("ended by its bound of 8 s for 65536 bytes"), 2u);
    EXPECT_EQ(mark.count("ended by its bound of 12 s for 131072 bytes"), 2u);
    EXPECT_TRUE(mark.has(service.base_url() + "/notice not whole ")) << mark.since();
}

// The seconds of the log line "answer of URL not whole N s after it began:
// ended by WHAT" since the mark; -1 when there is none.
long long not_whole_seconds(const test_log::LogMark& mark, const std::string& what) {
    const std::string text = mark.since();
    const std::size_t end = text.find("after it began: ended by " + what);
    const std::size_t at = text.rfind("not whole ", end);
    if (end == std::string::npos || at == std::string::npos)
        return -1;
    return std::atoll(text.c_str() + at + 10);
}

// An answer ended by its caller's bound, before its own, says so with the
// time that truly passed: a heart beat held to its period (3 s, where its
// own bound is 30 s + 1 s) and a start-up answer held to the splash's bound.
// Both trickle at 1,100 bytes/s, just above the floor.
TEST_F(MsgMgrTest, AnswersEndedByTheirCallersBoundSaySoWithTheTimeThatPassed) {
    using clock = std::chrono::steady_clock;
    peer::Script trickle;
    trickle.chunk_ms = 100;
    trickle.chunk_bytes = 110;
    trickle.response = {{"pad", std::string(256u << 10, 'x')}};
    // When the service began each answer: its head left then. On a loaded
    // machine the connection alone may take a second or more of the bound.
    std::mutex began_mu;
    std::map<std::string, clock::time_point> began;
    for (const char* type : {"client_heart_beat", "client_start_up"})
        service.respond(type, [&, type](const peer::Recorded&) {
            std::lock_guard<std::mutex> lock(began_mu);
            began[type] = clock::now();
            return trickle;
        });
    const auto seconds_since = [&](const char* type, clock::time_point end) {
        std::lock_guard<std::mutex> lock(began_mu);
        return began.count(type) != 0u ? std::chrono::duration<double>(end - began[type]).count()
                                       : -100.0;
    };
    test_log::LogMark mark;

    auto t0 = clock::now();
    mgr().client_heart_beat("+86138", 0, results.callback(), 3s);
    auto r = results.take(60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->io_error, -1);
    EXPECT_TRUE(r->unanswered);
    auto took = clock::now() - t0;
    EXPECT_GE(took, 2800ms);
    EXPECT_LT(took, 10s) << "the beat outlived its period";
    // From the answer's head to its end (rounded), as the service saw the
    // head go, within a second either way for the time the head took to
    // come and the end's report.
    auto logged = not_whole_seconds(mark, "the heart beat's period");
    auto passed = seconds_since("client_heart_beat", t0 + 3s);
    EXPECT_GE(logged, 0) << mark.since();
    EXPECT_LE(std::abs(static_cast<double>(logged) - passed), 1.0)
        << passed << " s passed since the head\n"
        << mark.since();

    t0 = clock::now();
    {
        const core::http::DeadlineScope splash(t0 + 3s, "the splash's bound");
        EXPECT_EQ(post("client_start_up").io_error, -1);
    }
    took = clock::now() - t0;
    EXPECT_LT(took, 10s);
    logged = not_whole_seconds(mark, "the splash's bound");
    passed = seconds_since("client_start_up", t0 + 3s);
    EXPECT_GE(logged, 0) << mark.since();
    EXPECT_LE(std::abs(static_cast<double>(logged) - passed), 1.0)
        << passed << " s passed since the head\n"
        << mark.since();
    EXPECT_TRUE(mark.has("answer of " + service.api_url() + " not whole "));
    EXPECT_FALSE(mark.has("not whole 38 s")) << "its own bound is not what ended it";
}

// A resolver that takes every query and never answers, for one thread: the
// thread gets a mount namespace of its own whose /etc/resolv.conf names a
// socket on this network namespace's loopback (glibc then waits 30 s for
// each look-up) and whose /etc/hosts names localhost by ::1 before
// 127.0.0.1. Threads the thread starts (the client's look-ups) share both.
class DnsBlackHole {
public:
    explicit DnsBlackHole(const std::string& folder) : folder_(folder) {}
    ~DnsBlackHole() {
        if (sock_ >= 0)
            close(sock_);
    }

    // "" or why the black hole cannot be made; on the calling thread.
    std::string enter() {
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sock_ < 0 || bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            return "no socket on 127.0.0.1:53";
        const std::string resolv = folder_ + "resolv.conf";
        const std::string hosts = folder_ + "hosts";
        std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
        std::ofstream(hosts) << "::1 localhost\n127.0.0.1 localhost\n";
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
            mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            return "no mount namespace of our own";
        return "";
    }

    // Whether a query reached the black hole within timeout.
    bool wait_query(std::chrono::milliseconds timeout) {
        timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char buf[512];
        return recv(sock_, buf, sizeof(buf), 0) > 0;
    }

private:
    std::string folder_;
    int sock_ = -1;
};

// Name look-ups belong to the request: a look-up that hangs ends with the
// request's deadline, and the program's end cancels one under way at once.
// Names still resolve, and every address found is dialled in turn.
TEST_F(MsgMgrTest, NameLookUpsEndWithTheRequest) {
    if (!svctest::in_private_netns())
        GTEST_SKIP() << "the black-hole resolver runs only in a namespace of our own (root)";
    svctest::TempDir dir;
    std::thread([&] {
        DnsBlackHole hole(dir.path());
        const std::string why = hole.enter();
        if (!why.empty()) {
            ADD_FAILURE() << why;
            return;
        }
        const std::string port = std::to_string(service.port());
        const std::string lost = "https://service.blackhole.test:" + port + "/api";

        // localhost is ::1 first here, where nothing listens: the client
        // goes on to 127.0.0.1.
        EXPECT_EQ(post("client_start_up", nullptr, "https://localhost:" + port + "/api").io_error,
                  0);

        setenv("VESTORILA_SERVICE_REQUEST_TIMEOUT", "2", 1);
        test_log::LogMark mark;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(post("client_start_up", nullptr, lost).io_error, -1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s) << "the look-up takes 30 s";
        EXPECT_TRUE(mark.has("errorinfo:request deadline passed")) << mark.since();
        unsetenv("VESTORILA_SERVICE_REQUEST_TIMEOUT");

        mgr().iPostData(nullptr, 0, results.callback(), core::MsgMgr::timeout(), lost,
                        "client_heart_beat");
        EXPECT_TRUE(hole.wait_query(30s)) << "the look-up never asked";
        t0 = std::chrono::steady_clock::now();
        core::http::cancel_all_requests();
        auto r = results.take(30s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->io_error, -1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        core::http::resume_requests();
    }).join();
    EXPECT_EQ(service.requests().size(), 1u) << "only the localhost request reached the service";
}

// The program's end cancels every request on its way at once, and sends no
// new one.
TEST_F(MsgMgrTest, CancelEndsRequestsOnTheirWayAndLaterOnes) {
    svctest::set_client_settings(svctest::pki().ca_cert);
    peer::Script s;
    s.drip_ms = 400;
    service.script("client_heart_beat", s);
    mgr().client_heart_beat("+86138", 0, results.callback());
    ASSERT_TRUE(service.wait_request("client_heart_beat", 30s));
    std::this_thread::sleep_for(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    core::http::cancel_all_requests();
    auto r = results.take(60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->io_error, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    test_log::LogMark mark;
    EXPECT_EQ(post("client_start_up").io_error, -1);
    EXPECT_TRUE(mark.has("errorinfo:request cancelled")) << mark.since();
    EXPECT_FALSE(service.wait_request("client_start_up", 500ms)) << "sent after the cancel";
    core::http::resume_requests();
    EXPECT_EQ(post("client_start_up").io_error, 0);
}

TEST_F(MsgMgrTest, ServerCertificateMustBeTrustedAndNameTheHost) {
    const auto& p = svctest::pki();
    struct Case {
        const char* name;
        std::string cert, key, ca_file;
        bool ok;
    } cases[] = {
        {"test CA trusted", p.server_cert, p.server_key, p.ca_cert, true},
        {"self-signed", p.untrusted_cert, p.untrusted_key, p.ca_cert, false},
        {"other host name", p.other_name_cert, p.other_name_key, p.ca_cert, false},
        {"no extra CA: system store only", p.server_cert, p.server_key, "", false},
        {"unreadable CA file", p.server_cert, p.server_key, p.dir + "/missing.pem", false},
    };
    for (const Case& c : cases) {
        peer::ServicePeer tls(true, c.cert, c.key);
        ASSERT_TRUE(tls.start()) << c.name;
        svctest::set_client_settings(c.ca_file);
        test_log::LogMark mark;
        EXPECT_EQ(post("client_start_up", nullptr, tls.api_url()).io_error, c.ok ? 0 : -1)
            << c.name << "\n"
            << mark.since();
        if (!c.ok) {
            EXPECT_TRUE(mark.has("errorinfo:")) << c.name;
        }
    }
}

TEST_F(MsgMgrTest, PlainHttpOnlyToLoopback) {
    peer::ServicePeer plain(false, "", "");
    ASSERT_TRUE(plain.start());
    EXPECT_EQ(post("client_start_up", nullptr, plain.api_url()).io_error, 0);
    EXPECT_EQ(post("client_start_up", nullptr,
                   "http://localhost:" + std::to_string(plain.port()) + "/api")
                  .io_error,
              0);

    if (!svctest::in_private_netns())
        GTEST_SKIP() << "a non-loopback address is tried only inside a namespace of our own";
    test_log::LogMark mark;
    EXPECT_EQ(post("phone_num_login", nullptr, "http://192.0.2.10/api").io_error, -1);
    EXPECT_TRUE(mark.has("errorinfo:plain http is refused for a host that is not loopback "));
}

TEST_F(MsgMgrTest, UrlForms) {
    // Backslashes reach the same host and path.
    std::string back = service.api_url();
    for (char& ch : back) {
        if (ch == '/')
            ch = '\\';
    }
    EXPECT_EQ(post("client_start_up", nullptr, back).io_error, 0);
    auto got = service.wait_request("client_start_up", 1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, "/api");

    // No path after the host is "/" (answered 404 by the service).
    service.clear_requests();
    EXPECT_EQ(post("client_start_up", nullptr, service.base_url()).io_error, -1);
    auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/");
}

TEST_F(MsgMgrTest, GetHandsBackTheBody) {
    service.serve_file("/notice", peer::FileScript{200, 0, "[{\"title\":1}]", false});
    core::MsgResult r =
        mgr().iHttpGet(0, service.base_url() + "/notice?per_page=6", core::MsgMgr::timeout());
    EXPECT_EQ(r.io_error, 0);
    EXPECT_EQ(r.raw_body, "[{\"title\":1}]");
    test_log::LogMark mark;
    r = mgr().iHttpGet(0, service.base_url() + "/missing", core::MsgMgr::timeout());
    EXPECT_EQ(r.io_error, -1);
    EXPECT_EQ(r.raw_body, "");
    EXPECT_TRUE(mark.has("strUrl:" + service.base_url() + "/missing errorinfo:status 404 "));
}

TEST_F(MsgMgrTest, OrderCreateNeedsASignedInUser) {
    test_log::LogMark mark;
    const core::MsgResult r = mgr().order_create("+86138", 1, 1, 0, nullptr);
    EXPECT_EQ(r.io_error, -1);
    EXPECT_TRUE(mark.has("order_create refused: nobody is signed in"));
    EXPECT_TRUE(service.requests().empty());

    core::UserSessionMgr::instance().set_login_info("+86138", "k", 0, 0, 0, 0, 0);
    peer::Script s;
    s.response = {{"order_id", 12}, {"ali_pay_order", "pay-data"}};
    service.script("order_create", s);
    const core::MsgResult ok = mgr().order_create("+86138", 1, 1, 0, nullptr);
    core::UserSessionMgr::instance().logout();
    ASSERT_EQ(ok.io_error, 0);
    core::CreateOrderInfo info;
    ASSERT_TRUE(core::read_create_order_response(ok.response.response, info));
    EXPECT_EQ(info.order_id, 12);
    EXPECT_EQ(info.ali_pay_order, "pay-data");
}

TEST_F(MsgMgrTest, ResultsArePostedToTheWindowAndFreedWhenItHasGone) {
    svctest::FakeWindows windows;
    core::set_window_poster(&windows);
    const core::WindowHandle open = windows.open();
    const core::WindowHandle closed = windows.open();

    peer::Script slow;
    slow.delay_ms = 1000;
    service.script("order_query", slow);
    mgr().order_query(u"+86138", open, core::post_result_to(WM_TEST_RESULT));
    mgr().order_query(u"+86138", closed, core::post_result_to(WM_TEST_RESULT));
    windows.close(closed);  // the window closes while its request runs

    auto d = windows.take(10s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->window, open);
    EXPECT_EQ(d->message, WM_TEST_RESULT);
    auto* payload = dynamic_cast<core::MsgResultPayload*>(d->payload.get());
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->result.io_error, 0);
    EXPECT_EQ(payload->result.tag, open);
    // The other result was refused and freed (leak checks would catch it otherwise).
    ASSERT_TRUE(service.wait_request("order_query", 5s, 2));
    for (int i = 0; i < 1500 && windows.refused() == 0; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(windows.refused(), 1);
    EXPECT_FALSE(windows.take(100ms));
    core::set_window_poster(nullptr);

    // Without a poster a post fails too.
    core::MsgResult r;
    r.tag = open;
    EXPECT_FALSE(core::post_msg_result(r, WM_TEST_RESULT));
}

// Runs in a child process; its exit code says what it saw.
void start_without_threads() {
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0)
        _exit(3);
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0)
        _exit(4);
    int calls = 0;
    std::int32_t seen = 0;
    const core::MsgResult r = core::MsgMgr::instance().client_count_event(
        0, 5,
        [&](core::MsgResult got) {
            ++calls;
            seen = got.io_error;
        },
        u"p", u"e", u"");
    _exit(calls == 1 && seen == -1 && r.io_error == -1 ? 0 : 5);
}

TEST(MsgMgrThreads, ThreadThatCannotStartCallsBackOnce) {
    // In a child: a non-root user whose process limit is reached cannot start
    // the request's thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_without_threads(), ::testing::ExitedWithCode(0), "");
}

TEST_F(MsgMgrTest, SecretsNeverReachTheLog) {
    service.set_log_file(svctest::pki().dir + "/service.log");
    core::UserSessionMgr::instance().set_login_info("+86138", "k", 0, 0, 0, 0, 0);
    peer::Script login;
    login.error_code = 3;  // also logs the request
    login.response = {{"passwd_md5", "SECRETDIGEST"}, {"user_key", "SECRETKEY"}};
    service.script("phone_num_login", login);
    peer::Script order;
    order.response = {{"ali_pay_order", "SECRETPAY"},
                      {"wei_xin_pay_info", {{"sign", "SECRETSIGN"}}}};
    service.script("order_create", order);
    peer::Script broken;
    broken.kind = peer::Script::Kind::kRaw;
    broken.raw_body = R"({"response":{"user_key":"SECRETBROKEN")";
    service.script("phone_num_md5_login", broken);
    peer::Script failing;
    failing.status = 500;
    service.script("phone_num_register", failing);

    test_log::LogMark mark;
    mgr().phone_num_login(u"+86138", u"SECRETPASS", 0, results.callback());
    ASSERT_TRUE(results.take(10s));
    mgr().phone_num_md5_login(u"+86138", u"SECRETMD5", 0, results.callback());
    ASSERT_TRUE(results.take(10s));
    mgr().phone_num_register(u"+86138", u"SECRETNEW", 424242, 0, results.callback());
    ASSERT_TRUE(results.take(10s));
    EXPECT_EQ(mgr().order_create("+86138", 1, 1, 0, nullptr).io_error, 0);
    core::UserSessionMgr::instance().logout();

    const std::string log = mark.since();
    for (const char* secret : {"SECRETDIGEST", "SECRETKEY", "SECRETPAY", "SECRETSIGN",
                               "SECRETBROKEN", "SECRETPASS", "SECRETMD5", "SECRETNEW", "424242"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    EXPECT_NE(log.find(R"("passwd_md5":"***")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("user_passwd":"***")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("check_code":"***")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("ali_pay_order":"***")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"({"response":{"user_key":"***")"), std::string::npos) << log;

    // The service's own log masks them too.
    std::ifstream in(svctest::pki().dir + "/service.log");
    std::stringstream peer_log;
    peer_log << in.rdbuf();
    EXPECT_EQ(peer_log.str().find("SECRETPASS"), std::string::npos);
    EXPECT_NE(peer_log.str().find(R"("user_passwd":"***")"), std::string::npos);
}

TEST(HttpSettings, TimeOutsAreClamped) {
    using core::http::clamp_timeout;
    EXPECT_EQ(clamp_timeout(std::nullopt, 6, 60), 6);
    EXPECT_EQ(clamp_timeout(std::string("6000"), 6, 60), 60);
    EXPECT_EQ(clamp_timeout(std::string("0"), 6, 60), 1);
    EXPECT_EQ(clamp_timeout(std::string("15"), 6, 60), 15);
    EXPECT_EQ(clamp_timeout(std::string("-3"), 6, 60), 6);
    EXPECT_EQ(clamp_timeout(std::string("1e3"), 6, 60), 6);
    EXPECT_EQ(clamp_timeout(std::string("99999999999999"), 6, 60), 6);
    svctest::set_client_settings("");
    const auto s = core::http::settings();
    EXPECT_EQ(s.connect_timeout_s, 6);
    EXPECT_EQ(s.read_timeout_s, 15);
    EXPECT_EQ(s.request_timeout_s, 30);
    EXPECT_EQ(s.ca_file, "");
}

TEST(HttpUrl, SplitAndParse) {
    struct Case {
        const char* url;
        const char* host_part;
        const char* path;
    } cases[] = {
        {"https://h.example/api/v1?x=1", "https://h.example", "/api/v1?x=1"},
        {"https:\\\\h.example\\api", "https://h.example", "/api"},
        {"https://h.example", "https://h.example", "/"},
        {"https://h.example:8443/", "https://h.example:8443", "/"},
        {"h.example/api", "h.example/api", "/"},
    };
    for (const Case& c : cases) {
        std::string host, path;
        core::http::split_url(c.url, host, path);
        EXPECT_EQ(host, c.host_part) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
    core::http::Target t;
    ASSERT_TRUE(core::http::parse_host_part("HTTPS://[::1]:8443", t));
    EXPECT_EQ(t.scheme, "https");
    EXPECT_EQ(t.host, "::1");
    EXPECT_EQ(t.port, 8443);
    ASSERT_TRUE(core::http::parse_host_part("http://h", t));
    EXPECT_EQ(t.port, 80);
    ASSERT_TRUE(core::http::parse_host_part("https://h", t));
    EXPECT_EQ(t.port, 443);
    for (const char* bad : {"h.example/api", "https://", "https://h:", "https://h:0", "https://h:x",
                            "https://u@h", "gopher://h", "https://[::1"})
        EXPECT_FALSE(core::http::parse_host_part(bad, t)) << bad;
    for (const char* loop : {"127.0.0.1", "127.1.2.3", "::1", "LOCALHOST"})
        EXPECT_TRUE(core::http::is_loopback_host(loop)) << loop;
    for (const char* far : {"192.0.2.1", "128.0.0.1", "localhost.example", "::2", ""})
        EXPECT_FALSE(core::http::is_loopback_host(far)) << far;

    const std::array<std::array<const char*, 3>, 9> redirects = {{
        {"https://h/a/b?q=1", "?r=2", "https://h/a/b?r=2"},
        {"https://h/a/b?q=1", "https://g/x", "https://g/x"},
        {"https://h/a/b?q=1", "//g/x", "https://g/x"},
        {"http://h:81/a/b", "/x?y", "http://h:81/x?y"},
        {"https://h/a/b", "c", "https://h/a/c"},
        {"https://h/a/", "c", "https://h/a/c"},
        {"https://h", "c", "https://h/c"},
        {"https://h/a", "/p://q", "https://h/p://q"},
        {"h/a", "/c", ""},
    }};
    for (const auto& [base, location, target] : redirects)
        EXPECT_EQ(core::http::resolve_location(base, location), target)
            << base << " + " << location;
}

}  // namespace
