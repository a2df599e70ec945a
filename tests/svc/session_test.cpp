// The signed-in session: what each getter gives before, during and after a
// sign-in, the service clock, the member test, the shown phone number.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

#include "utilities/util/util_time.h"
#include "vestorila/core/tools/post_queue.h"
#include "vestorila/core/user_session_mgr.h"
#include "vestorila/core/window_messages.h"

using namespace std::chrono_literals;

namespace {

// With nobody signed in the heart beat is 120000 ms and the service clock has no offset, so it
// tracks the local clock within a second.
TEST(UserSession, NobodySignedInGivesEmptyValues) {
    core::UserSessionMgr s;
    EXPECT_FALSE(s.is_login());
    EXPECT_EQ(s.get_phone_num(), "");
    EXPECT_EQ(s.get_user_key(), "");
    EXPECT_EQ(s.get_heart_beat_time(), 120000);
    EXPECT_FALSE(s.is_vip());
    EXPECT_EQ(s.get_show_phone_num(), "");
    const std::int64_t local = util::local_now_ms();
    EXPECT_NEAR(static_cast<double>(s.get_server_time()), static_cast<double>(local), 1000.0);
    const core::SessionSnapshot snap = s.snapshot();
    EXPECT_FALSE(snap.logged_in);
    EXPECT_EQ(snap.phone_num, "");
}

TEST(UserSession, LoginStoresAndPostsThenLogoutForgets) {
    core::PostQueue queue;
    core::UserSessionMgr s;
    s.set_poster(&queue);
    const std::int64_t now = static_cast<std::int64_t>(util::now_ms());
    // The arguments are the phone, key, server time, member end time, vip_type, heart beat and
    // last sign-in time. A heart beat of 0 leaves the 120000 ms default.
    s.set_login_info("+8613812345678", "key-1", now, now + 3600000, 100, 0, now - 86400000);
    auto m = queue.take(0ms);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, core::WM_LOGIN_SUCCESS);
    // Exactly one WM_LOGIN_SUCCESS with param 0 is posted to the queue set by set_poster.
    EXPECT_EQ(m->param, 0);
    EXPECT_TRUE(s.is_login());
    EXPECT_EQ(s.get_phone_num(), "+8613812345678");
    EXPECT_EQ(s.get_user_key(), "key-1");
    EXPECT_EQ(s.get_heart_beat_time(), 120000);
    EXPECT_TRUE(s.is_vip());
    const core::SessionSnapshot snap = s.snapshot();
    EXPECT_TRUE(snap.logged_in);
    EXPECT_EQ(snap.vip_type, 100);
    EXPECT_EQ(snap.user_vip_time, now + 3600000);
    EXPECT_EQ(snap.last_login_time, now - 86400000);
    // "+8613812345678" is shown as the three characters after the first three, four stars, then
    // the last four.
    EXPECT_EQ(snap.show_phone_num, "138****5678");

    s.logout();
    EXPECT_FALSE(s.is_login());
    EXPECT_EQ(s.get_phone_num(), "");  // the previous user's values are not handed out
    EXPECT_EQ(s.get_user_key(), "");
    EXPECT_FALSE(s.is_vip());
    EXPECT_FALSE(s.snapshot().logged_in);
    EXPECT_EQ(s.snapshot().vip_type, 0);

    // A heart beat answered after the logout changes nothing.
    s.update_heart_beat_info(now, now + 1, 100, 5000);
    // The heart beat after logout is dropped: the interval stays at the default and nothing is
    // posted.
    EXPECT_EQ(s.get_heart_beat_time(), 120000);
    EXPECT_FALSE(queue.take(0ms));
}

TEST(UserSession, ServiceClockAndMembership) {
    core::UserSessionMgr s;
    const std::int64_t local = util::local_now_ms();
    const std::int64_t ahead = local + 5 * 60000;  // the service is 5 minutes ahead
    // The service time 5 minutes ahead of the local clock sets the offset that get_server_time
    // adds; the member end time lies only 1500 ms later.
    s.set_login_info("p", "k", ahead, ahead + 1500, 100, 30000, 0);
    EXPECT_EQ(s.get_heart_beat_time(), 30000);
    EXPECT_NEAR(static_cast<double>(s.get_server_time() - util::local_now_ms()), 5 * 60000.0,
                1000.0);
    EXPECT_TRUE(s.is_vip());
    // 1600 ms puts the service clock 100 ms past user_vip_time.
    std::this_thread::sleep_for(1600ms);  // the service clock passes user_vip_time
    EXPECT_FALSE(s.is_vip());

    // The membership ends exactly at user_vip_time: reached means no member.
    s.update_heart_beat_info(local, local, 100, 0);
    EXPECT_FALSE(s.is_vip());
    EXPECT_EQ(s.get_heart_beat_time(), 120000);
    // vip_type 99 with a minute left is not a member, while 100 was; a zero heart beat again gives
    // 120000.
    s.update_heart_beat_info(local, local + 60000, 99, 0);
    EXPECT_FALSE(s.is_vip());
    // Heart beats keep the phone number and the key.
    EXPECT_EQ(s.get_phone_num(), "p");
    EXPECT_EQ(s.get_user_key(), "k");

    // Far-off values never overflow.
    s.update_heart_beat_info(INT64_MAX, INT64_MAX, 100, 0);
    (void)s.get_server_time();
    (void)s.is_vip();
}

// The first three characters are dropped, and the next three plus the last four are shown around
// four stars, so "abcdefg" gives "def****defg". Six characters or fewer are shown unchanged.
TEST(UserSession, ShownPhoneNumber) {
    struct Case {
        const char* phone;
        const char* shown;
    } cases[] = {
        {"+8613812345678", "138****5678"},
        {"abcdefg", "def****defg"},
        {"abcdef", "abcdef"},
        {"", ""},
    };
    for (const Case& c : cases) {
        core::UserSessionMgr s;
        s.set_login_info(c.phone, "k", 0, 0, 0, 0, 0);
        EXPECT_EQ(s.get_show_phone_num(), c.shown) << c.phone;
    }
}

// A writer thread alternates two full sign-ins; each snapshot must show one sign-in's fields
// together, never the phone of one with the vip_type or last_login_time of the other.
TEST(UserSession, ReadersSeeOneLoginAtATime) {
    core::UserSessionMgr s;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            if (i % 2)
                s.set_login_info("+8611111111111", "key-a", 1, 1, 100, 0, 1);
            else
                s.set_login_info("+8622222222222", "key-b", 2, 2, 7, 0, 2);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const core::SessionSnapshot snap = s.snapshot();
        if (!snap.logged_in)
            continue;
        if (snap.phone_num == "+8611111111111") {
            EXPECT_EQ(snap.vip_type, 100);
            EXPECT_EQ(snap.last_login_time, 1);
        } else {
            EXPECT_EQ(snap.vip_type, 7);
            EXPECT_EQ(snap.last_login_time, 2);
        }
    }
    stop = true;
    writer.join();
}

}  // namespace
