/*
 * Writes the request envelope as one compact JSON text and reads an answer envelope, and holds the
 * key readers that every payload reader shares. read_service_response fills a local record and
 * assigns it to out only once the whole parse has succeeded. Most readers defer to the model::jr
 * helpers; to_i64 converts numbers itself so that any finite value wraps modulo 2^64.
 */
#include "vestorila/core/msgmgr_envelope.h"

#include <cmath>

#include "utilities/model/json_read.h"

namespace core {

std::string write_request_text(const ServiceRequest& request) {
    util::Json j = util::Json::object();
    j["version"] = request.version;
    j["platform"] = request.platform;
    j["system_version"] = request.system_version;
    j["device_id"] = request.device_id;
    j["role_id"] = request.role_id;
    j["msg_type"] = request.msg_type;
    // A message without a body is written as "request": null.
    j["request"] = request.request;
    // Texts entered through the hooks are valid UTF-8; a body built elsewhere
    // may not be, and is written with replacement characters.
    return j.dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

bool read_service_response(std::string_view body, ServiceResponse& out) {
    using namespace sread;
    // Filling a local record means a failed read leaves out exactly as it was.
    ServiceResponse r;
    // attempt turns a parse error, a type error or a conversion error into false.
    return attempt([&] {
        const Json doc = Json::parse(body.begin(), body.end());
        require_object(doc);
        read_i32(doc, "version", r.version, 0);
        // When "error_info" is absent, the ServiceError defaults stay (code 0, "success"), so the
        // answer counts as a success.
        if (const Json* info = find(doc, "error_info")) {
            require_object(*info);
            read_i32(*info, "error_code", r.error_info.error_code, 0);
            read_text(*info, "error_descripte", r.error_info.error_descripte, "success");
            read_i32(*info, "error_level", r.error_info.error_level, 0);
        }
        read_text(doc, "msg_type", r.msg_type, "");
        if (const Json* payload = find(doc, "response"))
            r.response = *payload;
        out = std::move(r);
    });
}

namespace sread {

namespace {
[[noreturn]] void not_a_number(const Json& v) {
    model::jr::throw_type_error(302, std::string("type must be number, but is ") + v.type_name(),
                                v);
}
}  // namespace

std::int32_t to_i32(const Json& v, std::int32_t fallback, bool allow_bool) {
    // Without allow_bool a boolean raises a type error before to_int sees it.
    if (v.is_boolean() && !allow_bool)
        not_a_number(v);
    return model::jr::to_int<std::int32_t>(v, fallback);
}

std::int64_t to_i64(const Json& v, std::int64_t fallback, bool allow_bool) {
    std::uint64_t bits = 0;
    switch (v.type()) {
        case Json::value_t::boolean:
            if (!allow_bool)
                not_a_number(v);
            bits = v.get<bool>() ? 1 : 0;
            break;
        case Json::value_t::number_integer:
            // A negative integer keeps its two's-complement bits here, and the cast at the end
            // restores it.
            bits = static_cast<std::uint64_t>(*v.get_ptr<const Json::number_integer_t*>());
            break;
        case Json::value_t::number_unsigned:
            bits = *v.get_ptr<const Json::number_unsigned_t*>();
            break;
        case Json::value_t::number_float: {
            const double d = *v.get_ptr<const Json::number_float_t*>();
            if (!std::isfinite(d))
                return fallback;
            // Example: -1.5 truncates to m = -1, which becomes ~1 + 1 = 2^64-1 and then -1 as
            // int64. 3e19 wraps to 3e19 - 2^64, about 1.16e19, which reads back as a negative
            // int64.
            constexpr double modulus = 18446744073709551616.0;   // 2^64, exact
            const double m = std::fmod(std::trunc(d), modulus);  // exact, |m| < 2^64
            // Negative remainders wrap in integer arithmetic: adding 2^64 in
            // double could round up to 2^64, which no 64-bit integer holds.
            bits = m < 0 ? ~static_cast<std::uint64_t>(-m) + 1 : static_cast<std::uint64_t>(m);
            break;
        }
        default:
            not_a_number(v);
    }
    return static_cast<std::int64_t>(bits);
}

const Json* find(const Json& j, const char* key) {
    return model::jr::find(j, key);
}

void require_object(const Json& j) {
    model::jr::require_object(j);
}

void read_i32(const Json& j, const char* key, std::int32_t& field, std::int32_t dflt,
              bool allow_bool) {
    const Json* v = find(j, key);
    // A present key whose value is a non-finite float also yields dflt, through the fallback.
    field = v ? to_i32(*v, dflt, allow_bool) : dflt;
}

void read_i64(const Json& j, const char* key, std::int64_t& field, std::int64_t dflt,
              bool allow_bool) {
    const Json* v = find(j, key);
    field = v ? to_i64(*v, dflt, allow_bool) : dflt;
}

void read_bool(const Json& j, const char* key, bool& field, bool dflt) {
    model::jr::read_bool(j, key, field, dflt);
}

void read_text(const Json& j, const char* key, std::string& field, const std::string& dflt) {
    model::jr::read_text(j, key, field, dflt);
}

}  // namespace sread

}  // namespace core
