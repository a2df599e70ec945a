/*
 * Holds the signed-in user's login result in memory, guarded by one recursive mutex.
 * set_login_info stores a result, stamps the local and monotonic clocks, and then posts
 * WM_LOGIN_SUCCESS if a poster has been set. update_heart_beat_info refreshes the same values, but
 * only while signed in, and logout zeroes all of them. Every getter checks logged_in_ first and
 * gives an empty or local value when nobody is signed in. The service clock is the last reported
 * server time plus the monotonic time elapsed since it was stored.
 */
#include "vestorila/core/user_session_mgr.h"

#include "utilities/util/util_time.h"
#include "vestorila/core/window_messages.h"

namespace core {

UserSessionMgr& UserSessionMgr::instance() {
    // The object is allocated once and never freed, so no destructor runs at exit.
    static UserSessionMgr* session = new UserSessionMgr();  // never destroyed
    return *session;
}

void UserSessionMgr::set_poster(MainWindowPoster* poster) {
    // The poster is atomic so it can be set or read without taking mu_.
    poster_.store(poster);
}

void UserSessionMgr::set_login_info(const std::string& phone_num, const std::string& user_key,
                                    std::int64_t server_time, std::int64_t user_vip_time,
                                    std::int32_t vip_type, std::int64_t heart_beat_time,
                                    std::int64_t last_login_time) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    user_key_ = user_key;
    server_time_ = server_time;
    login_local_time_ = util::local_now_ms();
    // The monotonic stamp taken with server_time_ is what get_server_time adds elapsed time from,
    // so a change to the wall clock does not move the service clock.
    login_monotonic_ = util::monotonic_ms();
    user_vip_time_ = user_vip_time;
    vip_type_ = vip_type;
    heart_beat_time_ = heart_beat_time;
    logged_in_ = true;
    phone_num_ = phone_num;
    last_login_time_ = last_login_time;
    // With no poster set, the login is stored but nothing is posted.
    if (MainWindowPoster* poster = poster_.load())
        poster->post(WM_LOGIN_SUCCESS, 0, nullptr);
}

void UserSessionMgr::update_heart_beat_info(std::int64_t server_time, std::int64_t user_vip_time,
                                            std::int32_t vip_type, std::int64_t heart_beat_time) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // A heart beat answered after a logout is dropped here, so it cannot bring back a signed-out
    // session's values.
    if (!logged_in_)
        return;
    server_time_ = server_time;
    login_local_time_ = util::local_now_ms();
    login_monotonic_ = util::monotonic_ms();
    heart_beat_time_ = heart_beat_time;
    user_vip_time_ = user_vip_time;
    vip_type_ = vip_type;
}

void UserSessionMgr::logout() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    logged_in_ = false;
    user_key_.clear();
    phone_num_.clear();
    server_time_ = user_vip_time_ = login_local_time_ = login_monotonic_ = 0;
    heart_beat_time_ = last_login_time_ = 0;
    vip_type_ = 0;
}

bool UserSessionMgr::is_login() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return logged_in_;
}

std::string UserSessionMgr::get_phone_num() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return logged_in_ ? phone_num_ : std::string();
}

std::string UserSessionMgr::get_user_key() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return logged_in_ ? user_key_ : std::string();
}

std::int64_t UserSessionMgr::get_heart_beat_time() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // A service value of 0, or no session, gives 120000.
    return logged_in_ && heart_beat_time_ != 0 ? heart_beat_time_ : 120000;
}

std::int64_t UserSessionMgr::get_server_time() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!logged_in_)
        return util::local_now_ms();
    // Unsigned arithmetic: service clocks far from ours wrap instead of overflowing.
    const std::uint64_t elapsed =
        static_cast<std::uint64_t>(util::monotonic_ms() - login_monotonic_);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(server_time_) + elapsed);
}

bool UserSessionMgr::is_vip() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // get_server_time takes mu_ again, which the recursive mutex allows. The comparison is strict,
    // so membership ends at user_vip_time_ itself.
    return logged_in_ && vip_type_ == 100 && get_server_time() < user_vip_time_;
}

std::string UserSessionMgr::get_show_phone_num() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!logged_in_)
        return std::string();
    // Example: "12345678901" (11 characters) gives "456" + "****" + "8901" = "456****8901".
    // Numbers of 6 characters or fewer come back unmasked.
    if (phone_num_.size() > 6)
        return phone_num_.substr(3, 3) + "****" + phone_num_.substr(phone_num_.size() - 4);
    return phone_num_;
}

SessionSnapshot UserSessionMgr::snapshot() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    SessionSnapshot s;
    s.logged_in = logged_in_;
    // server_time is filled even when signed out, in which case it is the local clock.
    s.server_time = get_server_time();
    if (!logged_in_)
        return s;
    s.phone_num = phone_num_;
    s.show_phone_num = get_show_phone_num();
    s.vip_type = vip_type_;
    s.user_vip_time = user_vip_time_;
    s.last_login_time = last_login_time_;
    return s;
}

}  // namespace core
