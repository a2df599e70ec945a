// The signed-in user: the login result, refreshed by every heart beat, kept
// in memory only. One re-entrant lock, made with the object, guards every
// field; composite results are computed under it. While nobody is signed in
// every getter gives the empty value (no phone number, no login key, the
// local clock as service clock), so nothing of a previous user is handed out.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "vestorila/core/message_post.h"

namespace core {

// The session's membership fields read together under its lock.
struct SessionSnapshot {
    bool logged_in = false;
    std::string phone_num;
    std::string show_phone_num;  // get_show_phone_num
    std::int32_t vip_type = 0;
    std::int64_t user_vip_time = 0;
    std::int64_t last_login_time = 0;
    std::int64_t server_time = 0;  // get_server_time at the moment of the snapshot
};

class UserSessionMgr {
public:
    static UserSessionMgr& instance();

    UserSessionMgr() = default;
    UserSessionMgr(const UserSessionMgr&) = delete;
    UserSessionMgr& operator=(const UserSessionMgr&) = delete;

    // The main window's poster for WM_LOGIN_SUCCESS (null: posts fail).
    void set_poster(MainWindowPoster* poster);

    // Stores a login result and marks the user signed in, then, still under
    // the lock, posts WM_LOGIN_SUCCESS (both parameters 0) to the main window.
    void set_login_info(const std::string& phone_num, const std::string& user_key,
                        std::int64_t server_time, std::int64_t user_vip_time, std::int32_t vip_type,
                        std::int64_t heart_beat_time, std::int64_t last_login_time);
    // Refreshes the service clock and the membership; ignored while nobody is
    // signed in (a heart beat answered after a logout belongs to nobody).
    void update_heart_beat_info(std::int64_t server_time, std::int64_t user_vip_time,
                                std::int32_t vip_type, std::int64_t heart_beat_time);
    // Signs out and forgets the user's fields.
    void logout();

    bool is_login() const;
    std::string get_phone_num() const;
    std::string get_user_key() const;
    // The heart-beat period in ms: the service's value, 120000 when it gave 0.
    std::int64_t get_heart_beat_time() const;
    // The service's clock now: its last report carried forward by the
    // monotonic clock; the local clock while nobody is signed in.
    std::int64_t get_server_time() const;
    // vip_type 100 and the service clock strictly before user_vip_time.
    bool is_vip() const;
    // Longer than 6 characters: characters 3-5, "****", the last 4.
    std::string get_show_phone_num() const;
    // The user-info window's fields, read together.
    SessionSnapshot snapshot() const;

    // The session's lock, for a caller that must act while the session
    // cannot change (the logout button posts WM_LOGOUT under it).
    std::unique_lock<std::recursive_mutex> hold() const {
        return std::unique_lock<std::recursive_mutex>(mu_);
    }

private:
    mutable std::recursive_mutex mu_;
    std::string user_key_;
    std::int64_t server_time_ = 0;
    std::int64_t user_vip_time_ = 0;
    std::int64_t login_local_time_ = 0;  // local clock when server_time_ was stored
    std::int64_t login_monotonic_ = 0;   // monotonic clock at the same moment
    std::int32_t vip_type_ = 0;
    std::int64_t heart_beat_time_ = 0;
    std::int64_t last_login_time_ = 0;
    bool logged_in_ = false;
    std::string phone_num_;
    std::atomic<MainWindowPoster*> poster_{nullptr};
};

}  // namespace core
