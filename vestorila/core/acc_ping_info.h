// The line-quality record built from each "acc_ping_info" frame of the engine
// and posted with WM_ACC_PING_INFO; the acceleration page frees it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utilities/util/json.h"
#include "vestorila/core/message_post.h"

namespace core {

struct AccPingInfo : MessagePayload {
    std::uint16_t global_acc_line = 0;           // relay line in use
    std::int32_t global_delay = 0;               // latest delay of the line, ms
    std::int32_t global_lost_persent = 0;        // loss of the line's probes, percent
    std::int32_t global_load = 0;                // load of the line's server
    std::vector<std::int32_t> global_vec_delay;  // recent delays (at most 50), ms
    std::int32_t entry_delay = 0;                // delay of the entry probe, ms
    std::int32_t gay_way_delay = 0;              // delay to the gateway, ms
    std::string node_name;                       // OEM charset
    std::int32_t mode = 0;                       // capture mode in use
};

// Fills *out from the frame's object. A missing key gives 65535 for the line,
// -1 for the other numbers, an empty list and name, and 0 for the mode. A key
// of the wrong JSON type (or a name that cannot be converted) raises an
// exception derived from std::exception; *out is then partly filled.
void read_acc_ping_info(const util::Json& msg, AccPingInfo* out);

// An integer key of a frame: `missing` when absent; a value that is no number
// raises util::Json::type_error. Numbers are cut to 64 bits.
std::int64_t read_frame_integer(const util::Json& msg, const char* key, std::int64_t missing);

}  // namespace core
