#include "vestorila/core/login_info.h"

#include "vestorila/core/msgmgr_envelope.h"

namespace core {

using namespace sread;

bool LoginInfo::from_json(const util::Json& payload, LoginInfo& out) {
    return attempt([&] {
        LoginInfo info;
        require_object(payload);
        read_text(payload, "phone_num", info.phone_num, "");
        read_text(payload, "passwd_md5", info.passwd_md5, "");
        read_text(payload, "user_key", info.user_key, "");
        read_i64(payload, "server_time", info.server_time, 0);
        read_i64(payload, "user_vip_time", info.user_vip_time, 0);
        // Read as a 64-bit number (no boolean) and kept in 32 bits.
        std::int64_t vip = 0;
        read_i64(payload, "vip_type", vip, 0);
        info.vip_type = static_cast<std::int32_t>(static_cast<std::uint32_t>(vip));
        read_i64(payload, "heart_beat_time", info.heart_beat_time, 0);
        read_i64(payload, "last_login_time", info.last_login_time, 0);
        out = std::move(info);
    });
}

bool UserInfo::from_json(const util::Json& payload, UserInfo& out) {
    return attempt([&] {
        UserInfo info;
        require_object(payload);
        read_text(payload, "phone_num", info.phone_num, "");
        read_i64(payload, "server_time", info.server_time, 0);
        read_i64(payload, "user_vip_time", info.user_vip_time, 0);
        read_i32(payload, "vip_type", info.vip_type, 0, true);
        read_i64(payload, "heart_beat_time", info.heart_beat_time, 0);
        out = std::move(info);
    });
}

util::Json phone_login_request_json(const std::string& phone, const std::string& passwd) {
    util::Json j = util::Json::object();
    j["phone_num"] = phone;
    j["user_passwd"] = passwd;
    return j;
}

util::Json phone_register_request_json(const std::string& phone, const std::string& passwd,
                                       std::int32_t check_code) {
    util::Json j = phone_login_request_json(phone, passwd);
    j["check_code"] = check_code;
    return j;
}

}  // namespace core
