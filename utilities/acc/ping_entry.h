// One probed server and probe kind, with what the probing measured, and the
// best "global" probe of every line.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace acc {

// Probe kinds.
constexpr std::uint32_t kPingCommon = 1;  // UDP "common" probe
constexpr std::uint32_t kPingGlobal = 2;  // UDP "global" probe, names its line
constexpr std::uint32_t kPingIcmp = 4;    // ICMP echo request

// Cycles of one probing at most (the size of the per-cycle arrays).
constexpr int kMaxPingTimes = 10;
// Delay of a cycle that got no reply, and the average when nothing answered.
constexpr std::int32_t kNoReplyDelay = 600;

// Lines from this number up are download lines, probed at the download nodes.
constexpr std::uint16_t kFirstDownloadLine = 50000;

struct ping_entry {
    std::uint32_t type = 0;  // kPingCommon, kPingGlobal or kPingIcmp
    std::string name;        // the server's name
    std::uint32_t ip = 0;    // IPv4 address, network order
    std::uint16_t port = 0;  // UDP port, host order (not used for ICMP)
    std::uint16_t line = 0;  // the line the probe is for
    // Per cycle: the low 32 bits of the millisecond clock when it was sent,
    // the reply's delay in ms (600 until a reply came), a reply was counted.
    std::uint32_t send_time[kMaxPingTimes] = {};
    std::int32_t delay[kMaxPingTimes] = {};
    std::uint8_t answered[kMaxPingTimes] = {};
    std::uint8_t received = 0;  // replies counted
    // While probing the sum of the counted delays; afterwards their average
    // (600 when nothing was counted).
    std::uint32_t average_delay = 0;
    std::uint8_t lost_persent = 0;  // percent of cycles without a counted reply
    std::uint8_t load = 0;          // load byte of the last counted UDP reply
};

// Line number to a copy of that line's best "global" probe, ascending by line.
using map_ret_best_line_server = std::map<std::uint16_t, ping_entry>;

// "common", "global" or "icmp" ("" for any other kind).
const char* ping_kind_name(std::uint32_t type);

}  // namespace acc
