#include "vestorila/core/acc_ping_info.h"

#include <cmath>

namespace core {
namespace {

std::int64_t number_value(const util::Json& v, const char* key) {
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18)
            throw util::Json::type_error::create(302, std::string("number out of range: ") + key,
                                                 &v);
        return static_cast<std::int64_t>(d);
    }
    if (!v.is_number())
        throw util::Json::type_error::create(
            302, std::string("type must be number, but is ") + v.type_name() + ": " + key, &v);
    return v.is_number_unsigned() ? static_cast<std::int64_t>(v.get<std::uint64_t>())
                                  : v.get<std::int64_t>();
}

}  // namespace

std::int64_t read_frame_integer(const util::Json& msg, const char* key, std::int64_t missing) {
    auto it = msg.find(key);
    if (it == msg.end())
        return missing;
    return number_value(*it, key);
}

void read_acc_ping_info(const util::Json& msg, AccPingInfo* out) {
    auto i32 = [&](const char* key, std::int32_t missing) {
        return static_cast<std::int32_t>(read_frame_integer(msg, key, missing));
    };
    out->global_acc_line =
        static_cast<std::uint16_t>(read_frame_integer(msg, "global_acc_line", -1));
    out->global_delay = i32("global_delay", -1);
    out->global_lost_persent = i32("global_lost_persent", -1);
    out->global_load = i32("global_load", -1);
    out->global_vec_delay.clear();
    if (auto it = msg.find("global_vec_delay"); it != msg.end()) {
        if (!it->is_array())
            throw util::Json::type_error::create(
                302, std::string("global_vec_delay must be an array, but is ") + it->type_name(),
                &*it);
        for (const auto& v : *it)
            out->global_vec_delay.push_back(
                static_cast<std::int32_t>(number_value(v, "global_vec_delay")));
    }
    out->entry_delay = i32("entry_delay", -1);
    out->gay_way_delay = i32("gay_way_delay", -1);
    out->node_name.clear();
    if (auto it = msg.find("node_name"); it != msg.end()) {
        if (!it->is_string())
            throw util::Json::type_error::create(
                302, std::string("node_name must be a string, but is ") + it->type_name(), &*it);
        out->node_name = it->get<std::string>();  // UTF-8 to the OEM charset
    }
    out->mode = i32("mode", 0);
}

}  // namespace core
