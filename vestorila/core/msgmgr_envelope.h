// The service API's request and response envelopes, the result of one
// request, and the reading rules that every answer reader shares.
//
// Request: {"device_id","msg_type","platform","request","role_id",
// "system_version","version"}, one compact JSON object, keys in ascending
// byte order. Answer: {"version","error_info":{"error_code","error_descripte",
// "error_level"},"msg_type","response"}.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utilities/util/json.h"

namespace core {

struct ServiceRequest {
    std::int32_t version = 1;
    std::string platform;
    std::string system_version;
    std::string device_id;
    std::string role_id;
    std::string msg_type;
    util::Json request;  // the message's body; null when it has none
};

struct ServiceError {
    std::int32_t error_code = 0;
    std::string error_descripte = "success";
    std::int32_t error_level = 0;
};

struct ServiceResponse {
    std::int32_t version = 0;
    ServiceError error_info;
    std::string msg_type;
    util::Json response;  // the message's payload; null when absent
};

// The outcome of one request. It succeeded when io_error is 0 and
// response.error_info.error_code is 0.
struct MsgResult {
    std::intptr_t tag = 0;      // the caller's value (a window handle), handed back
    std::int32_t io_error = 0;  // -1: no valid answer envelope was read
    ServiceResponse response;   // empty when io_error is -1
    std::string raw_body;       // the GET's body (MsgMgr::iHttpGet only)
    // The failure was for want of the service: no connection, no whole
    // answer in time, or a 5xx status (worth asking again once it answers).
    bool unanswered = false;
};

// The request as one compact JSON text (keys ascending, texts as UTF-8).
// Raises what the text hooks raise for a text that cannot be converted.
std::string write_request_text(const ServiceRequest& request);

// Reads an answer body into out, which is replaced only when the whole body
// was readable: a JSON object, every number key a number or boolean, an
// "error_info" that is an object when present. False otherwise.
bool read_service_response(std::string_view body, ServiceResponse& out);

// Reading rules of the payload readers. Each raises a JSON type_error (302)
// for a value of a type the key does not accept.
namespace sread {

using util::Json;

// An integer, a floating-point number cut toward zero or, when allow_bool, a
// boolean (1 or 0); wrapped into 32 bits. Non-finite numbers give fallback.
std::int32_t to_i32(const Json& v, std::int32_t fallback, bool allow_bool = true);
// An integer or a floating-point number cut toward zero, wrapped modulo 2^64
// (never an out-of-range conversion); a boolean only when allow_bool.
// Non-finite numbers give fallback.
std::int64_t to_i64(const Json& v, std::int64_t fallback, bool allow_bool = false);

// The value of key in object j, nullptr when absent; type_error 306 when j
// is not an object.
const Json* find(const Json& j, const char* key);
void require_object(const Json& j);

// Key readers: the field gets dflt when the key is absent.
void read_i32(const Json& j, const char* key, std::int32_t& field, std::int32_t dflt,
              bool allow_bool = true);
void read_i64(const Json& j, const char* key, std::int64_t& field, std::int64_t dflt,
              bool allow_bool = false);
void read_bool(const Json& j, const char* key, bool& field, bool dflt);
// A string converted from UTF-8 to the OEM charset; any other value gives "".
void read_text(const Json& j, const char* key, std::string& field, const std::string& dflt);

// Runs a reader; true when it completed without a JSON or conversion error.
template <typename F>
bool attempt(F&& f) {
    try {
        f();
        return true;
    } catch (const Json::exception&) {
    } catch (const std::runtime_error&) {
    }
    return false;
}

}  // namespace sread

}  // namespace core
