// Probing relay servers: numbered UDP probes ("common", "global") and ICMP
// echo requests, their replies matched per cycle, and per probe the average
// delay, loss and load; per line the best "global" server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "utilities/acc/ping_entry.h"

namespace acc {

// The 32 bytes that mark the ICMP probes of one probing: each uniform in 1 to
// 200, from an mt19937 seeded from the system's random source. Bytes 6 to 31
// travel in the probes.
struct PingToken {
    std::uint8_t bytes[32];
};
PingToken make_ping_token();

// What the sender thread of one probing works on.
struct PingContext {
    int common_fd = -1;
    int global_fd = -1;
    int icmp_fd = -1;  // -1: no ICMP socket (ICMP probes are not sent)
    PingToken token{};
    const std::vector<ping_entry>* entries = nullptr;
    int cycles = 0;
    // Per entry and cycle: the monotonic millisecond clock when the probe
    // left, -1 until then. Written by the sender, read by the receiver.
    std::unique_ptr<std::atomic<std::int64_t>[]> sent_at;
    // Set by the receiver when it is done; cuts the sender's pause short.
    std::mutex stop_mutex;
    std::condition_variable stop_wake;
    bool stop = false;
};

class server_ping {
public:
    // The engine's probing: probes `entries` in place for `cycles` cycles
    // (1 to 10) from bind_ip (network order, 0 for any) and, when `best` is
    // given, logs every result and fills it with the best "global" probe of
    // each line. Needs a raw ICMP socket. 0; -1 on a set-up failure (logged)
    // or when a line of `best` has no answering server.
    static int ServerPing(std::vector<ping_entry>& entries, std::uint32_t bind_ip,
                          map_ret_best_line_server* best, int cycles);

    // The client's probing (node choice window): any local address, 10
    // cycles, always with a result map, UDP probes only (no ICMP socket, so
    // no privilege is needed; ICMP entries get no replies).
    static int ServerPing(std::vector<ping_entry>& entries, map_ret_best_line_server& best);

    // The sender thread of one probing: cycle after cycle every entry's probe,
    // 100 ms between cycles.
    static void PingWorkThread(PingContext* context);

private:
    static int probe(std::vector<ping_entry>& entries, std::uint32_t bind_ip,
                     map_ret_best_line_server* best, int cycles, bool with_icmp);
};

// Probe wire sizes.
constexpr int kUdpPingPackageLen = 4;     // "common" probe and reply
constexpr int kGlobalPingPackageLen = 6;  // "global" probe and reply
constexpr int kIcmpPingPackageLen = 40;   // ICMP echo request

// Builds the probe datagrams (exposed for the tests of their layout).
void make_common_probe(std::uint8_t cycle, std::uint8_t out[kUdpPingPackageLen]);
void make_global_probe(std::uint8_t cycle, std::uint16_t line,
                       std::uint8_t out[kGlobalPingPackageLen]);
void make_icmp_probe(std::uint8_t cycle, std::uint32_t target_ip, const PingToken& token,
                     std::uint8_t out[kIcmpPingPackageLen]);

}  // namespace acc
