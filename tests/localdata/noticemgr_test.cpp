// The notice list: the feed address, reading the feed, read marks in the
// settings store, and the age of a notice with a fixed clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/localdata/localdata_support.h"
#include "tests/support/log_capture.h"
#include "vestorila/core/noticemgr.h"
#include "vestorila/core/userdatastore.h"

using core::Notice;
using core::NoticeMgr;

namespace {

// Stands in for the network: it records each requested URL and returns the preset body, reporting
// "unanswered" through the out-parameter.
struct FakeFeed : core::NoticeSource {
    std::string body;
    std::vector<std::string> urls;
    bool unanswered = false;
    std::string get_body(const std::string& url, bool& no_answer) override {
        urls.push_back(url);
        no_answer = unanswered;
        return body;
    }
};

// Members are built in declaration order, so box sets the data home before folder is derived from
// it, and store exists before mgr is bound to it.
class NoticeTest : public ::testing::Test {
protected:
    // The fake is wired in before each test, so update_notice only ever reaches feed.
    void SetUp() override { mgr.set_source(&feed); }

    localtest::Sandbox box;
    std::string folder = box.local_dir() + "/data";
    core::UserDataStore store{[this] { return folder; }};
    FakeFeed feed;
    NoticeMgr mgr{store};
};

TEST(NoticeUrlTest, QueryKeysAreAppended) {
    // The query keys are joined with "?" when the address has no query and with "&" when it
    // already has one.
    EXPECT_EQ(core::notice_feed_url("https://n.test/wp-json/wp/v2/posts"),
              "https://n.test/wp-json/wp/v2/posts?per_page=6&_fields=title,link,date");
    EXPECT_EQ(core::notice_feed_url("https://n.test/wp-json/wp/v2/posts?categories=1"),
              "https://n.test/wp-json/wp/v2/posts?categories=1&per_page=6&_fields=title,link,date");
}

TEST_F(NoticeTest, ReadsTheFeedInOrder) {
    // Object entries whose fields are missing or mistyped become empty notices instead of being
    // dropped, and a date with a time part is cut to its day.
    feed.body = R"([
      {"title":{"rendered":"Maintenance"},"link":"https://n.test/1","date":"2026-03-07T10:20:30"},
      {"title":{"rendered":"新版本"},"link":"https://n.test/2","date":"2026-3-7"},
      {"title":{},"link":5,"date":null},
      {"title":{"rendered":7},"extra":true}
    ])";
    test_log::LogMark mark;
    mgr.update_notice("https://n.test/feed");
    EXPECT_EQ(feed.urls,
              std::vector<std::string>{"https://n.test/feed?per_page=6&_fields=title,link,date"});
    EXPECT_EQ(mgr.notices, (std::vector<Notice>{
                               {"Maintenance", "https://n.test/1", "2026-03-07"},
                               {"新版本", "https://n.test/2", "2026-3-7"},
                               {"", "", ""},
                               {"", "", ""},
                           }));
    // Nothing is logged, so object entries with odd fields are not treated as format errors.
    EXPECT_EQ(mark.since(), "");
}

TEST_F(NoticeTest, BadAnswers) {
    struct Case {
        const char* body;
        std::size_t kept;
        bool logged;
    };
    // An entry without a title object, or a non-object entry, is an error: the list keeps only the
    // entries before it, and the answer is logged. JSON that is not an array is dropped without a
    // log line.
    const Case cases[] = {
        {R"({"code":"rest_no_route"})", 0, false},  // JSON, but no array
        {"", 0, true},                              // failed request
        {"<html>", 0, true},
        {R"([{"title":{"rendered":"a"}},"text",{"title":{"rendered":"c"}}])", 1, true},
        {R"([{"title":{"rendered":"a"}},{"title":"flat"}])", 1, true},
        {R"([{"link":"x"}])", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        mgr.notices.push_back({"old", "", ""});  // emptied by every fetch
        feed.body = c.body;
        test_log::LogMark mark;
        mgr.update_notice("https://n.test/feed?x=1");
        EXPECT_EQ(mgr.notices.size(), c.kept);
        // The logged URL includes the appended query keys, so the message shows the address that
        // was actually requested.
        EXPECT_EQ(mark.has("notice server resp format error, body:" + std::string(c.body) +
                           "  url:https://n.test/feed?x=1&per_page=6&_fields=title,link,date"),
                  c.logged);
    }
}

// A feed that went unanswered is told apart from one answered badly: only
// the first is worth asking again once the service answers.
TEST_F(NoticeTest, UnansweredFeedIsToldApart) {
    mgr.notices.push_back({"old", "", ""});
    feed.unanswered = true;
    test_log::LogMark mark;
    // An unanswered feed makes update_notice return false and still empties the old list; a bad
    // answer returns true, as the end of this test shows.
    EXPECT_FALSE(mgr.update_notice("https://n.test/feed"));
    EXPECT_TRUE(mgr.notices.empty());
    // fetch_notices gives an empty optional when nothing was answered.
    EXPECT_FALSE(mgr.fetch_notices("https://n.test/feed"));
    EXPECT_FALSE(mark.has("notice server resp format error")) << "nothing was answered";

    feed.unanswered = false;
    feed.body = R"([{"title":{"rendered":"back"}}])";
    std::optional<std::vector<Notice>> got = mgr.fetch_notices("https://n.test/feed");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 1u);
    EXPECT_TRUE(mgr.notices.empty()) << "a fetch leaves the list to its caller";
    feed.body = "<html>";
    EXPECT_TRUE(mgr.update_notice("https://n.test/feed")) << "answered, if badly";
}

TEST_F(NoticeTest, BrokenFeedReachesTheLogEscapedAndCut) {
    // The 4 MiB body with CR, LF and a terminal escape sequence checks that the log line escapes
    // control characters and is cut short.
    feed.body = "<html>\r\nFAKE error line\x1b[2J" + std::string(4u << 20, 'A');
    test_log::LogMark mark;
    // The trailing newline in the URL must reach the log escaped as well.
    mgr.update_notice("https://n.test/feed\n");
    const std::string log = mark.since();
    EXPECT_NE(log.find("body:<html>\\r\\nFAKE error line\\x1b[2J"), std::string::npos) << log;
    EXPECT_NE(log.find("bytes)  url:https://n.test/feed\\n?per_page=6"), std::string::npos);
    EXPECT_EQ(log.find("\nFAKE"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    // Well under 8 KiB from a body of over 4 MiB, so the body was truncated.
    EXPECT_LT(log.size(), 8192u);
}

TEST_F(NoticeTest, WithoutASourceTheListIsEmpty) {
    NoticeMgr alone(store);
    // With a null source, update_notice leaves the list empty instead of failing.
    alone.set_source(nullptr);
    alone.update_notice("https://n.test/feed");
    EXPECT_TRUE(alone.notices.empty());
}

TEST_F(NoticeTest, ReadMarksLiveInTheSettingsStore) {
    mgr.set_notice_read("Maintenance");
    mgr.set_notice_read("Maintenance");
    EXPECT_TRUE(store.is_notice_read("Maintenance"));
    // A second store over the same folder shows that set_notice_read reached the file.
    core::UserDataStore next_run([this] { return folder; });
    next_run.load();
    EXPECT_TRUE(next_run.is_notice_read("Maintenance"));

    store.change_notice_read([](std::set<std::string>& read) {
        read.clear();
        for (int i = 0; i < 10000; ++i)
            read.insert("t" + std::to_string(i));
    });
    // 10000 marks plus this one make 10001, and all of them are still kept.
    mgr.set_notice_read("new one");
    EXPECT_TRUE(store.is_notice_read("t0"));
    EXPECT_TRUE(store.is_notice_read("new one"));  // 10001 marks now
    // This mark passes the limit: the set is cleared before the new title goes in, so only this
    // one remains.
    mgr.set_notice_read("one more");
    EXPECT_FALSE(store.is_notice_read("t0"));
    EXPECT_FALSE(store.is_notice_read("new one"));
    EXPECT_TRUE(store.is_notice_read("one more"));
    core::UserDataStore after([this] { return folder; });
    after.load();
    EXPECT_TRUE(after.is_notice_read("one more"));
    // The cleared set reached the file too, not just memory.
    EXPECT_FALSE(after.is_notice_read("t1"));
}

// Builds an instant from local calendar fields; tm_isdst -1 lets mktime decide daylight saving
// itself, so the zone with a summer rule gives correct instants.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

TEST(NoticeAgeTest, OldAfterThreeDays) {
    // Run under UTC and under a zone with daylight saving, to show that age is counted from local
    // midnight.
    for (const char* zone : {"UTC", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        const std::time_t midnight = local_time(2026, 3, 10, 0, 0, 0);
        // Age counts from the local start of the notice's day: exactly three days later is not
        // old, and one second more is.
        EXPECT_FALSE(core::is_old_notice_date("2026-03-07", midnight)) << "exactly three days";
        EXPECT_TRUE(core::is_old_notice_date("2026-03-07", midnight + 1));
        // The time part is ignored, so a notice whose day began more than three days earlier is
        // old late on the third day.
        EXPECT_TRUE(
            core::is_old_notice_date("2026-03-07T08:00:00", local_time(2026, 3, 10, 23, 59, 59)));
        EXPECT_FALSE(core::is_old_notice_date("2026-03-08", local_time(2026, 3, 10, 23, 59, 59)));
        // Slash, dot and leading-space forms parse as well.
        EXPECT_FALSE(core::is_old_notice_date("2026/3/9", midnight));
        EXPECT_TRUE(core::is_old_notice_date(" 2025.12.31", midnight));
    }
    setenv("TZ", "UTC", 1);
    tzset();
    test_log::LogMark mark;
    // Text that cannot be parsed counts as not old and logs a message; empty text also counts as
    // not old.
    EXPECT_FALSE(core::is_old_notice_date("March 7", local_time(2030, 1, 1, 0, 0, 0)));
    EXPECT_FALSE(core::is_old_notice_date("", local_time(2030, 1, 1, 0, 0, 0)));
    EXPECT_TRUE(mark.has("错误：无法解析日期字符串 March 7"));
}

}  // namespace
