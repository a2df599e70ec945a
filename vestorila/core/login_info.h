// Bodies and answers of the account requests: sign-in with the password or
// with the saved digest, registration, password change, SMS code, heart beat.
#pragma once

#include <cstdint>
#include <string>

#include "utilities/util/json.h"

namespace core {

// Payload of a successful "phone_num_login" / "phone_num_md5_login" answer.
struct LoginInfo {
    std::string phone_num;
    std::string passwd_md5;
    std::string user_key;
    std::int64_t server_time = 0;
    std::int64_t user_vip_time = 0;
    std::int32_t vip_type = 0;  // 100: a member
    std::int64_t heart_beat_time = 0;
    std::int64_t last_login_time = 0;

    // Fills the record key by key (missing keys: empty or 0). False when the
    // payload is not an object or a key holds a value of a type it does not
    // accept; the record is then not to be used.
    static bool from_json(const util::Json& payload, LoginInfo& info);

    // A sign-in answer is of use only with the account and its password
    // digest: without them it is a failure and nothing stored changes.
    bool complete() const { return !phone_num.empty() && !passwd_md5.empty(); }
};

// Payload of a successful "client_heart_beat" answer.
struct UserInfo {
    std::string phone_num;
    std::int64_t server_time = 0;
    std::int64_t user_vip_time = 0;
    std::int32_t vip_type = 0;
    std::int64_t heart_beat_time = 0;

    static bool from_json(const util::Json& payload, UserInfo& info);
};

// {"phone_num", "user_passwd"}: both sign-ins.
util::Json phone_login_request_json(const std::string& phone, const std::string& passwd);
// {"check_code", "phone_num", "user_passwd"}: registration and password change.
util::Json phone_register_request_json(const std::string& phone, const std::string& passwd,
                                       std::int32_t check_code);

}  // namespace core
