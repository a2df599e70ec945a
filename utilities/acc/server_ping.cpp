#include "utilities/acc/server_ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "platform/owner_lookup.h"
#include "platform/win_errors.h"
#include "utilities/util/net_text.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_socket.h"
#include "utilities/util/util_time.h"

namespace acc {
namespace {

constexpr int kPollWaitMs = 50;
constexpr int kCycleGapMs = 100;
constexpr int kUdpRecvLen = 10;
constexpr int kIcmpRecvLen = 100;
constexpr std::uint8_t kIcmpMarker = 0x02;
constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint8_t kIcmpEchoRequest = 8;

// Outcome of taking one datagram from a readable socket.
enum class Take { kDone, kRefused };

std::uint16_t internet_checksum(const std::uint8_t* data, std::size_t len) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2) {
        std::uint16_t word;
        std::memcpy(&word, data + i, 2);
        sum += word;
    }
    if (len & 1)
        sum += data[len - 1];  // little-endian hosts: the odd byte is the low half
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

sockaddr_in socket_address(std::uint32_t ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    return a;
}

// One UDP probing socket, non-blocking, bound to bind_ip port 0; -1 (logged).
int open_udp_socket(std::uint32_t bind_ip) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        LOG_ERROR("create socket error:%u", plat::set_last_error_from_errno());
        return -1;
    }
    util::set_non_blocking(fd);
    sockaddr_in local = socket_address(bind_ip, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        const std::uint32_t err = plat::set_last_error_from_errno();
        LOG_ERROR("bind addr %s:%hu error, GetError()=%u", util::inet_ntoa_string(bind_ip).c_str(),
                  static_cast<unsigned short>(0), err);
        close(fd);
        return -1;
    }
    return fd;
}

void close_fd(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// The receiving side of one probing.
class Receiver {
public:
    Receiver(std::vector<ping_entry>& entries, PingContext& context)
        : entries_(entries), context_(context) {
        expected_ = static_cast<long>(entries.size()) * context.cycles;
    }

    bool all_in() const { return expected_ == 0; }

    Take take_common() {
        std::uint8_t buf[kUdpRecvLen] = {};
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t ret = recvfrom(context_.common_fd, buf, sizeof buf, 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (ret < 0) {
            LOG_ERROR("ret:%d errorcode:%u", static_cast<int>(ret),
                      plat::set_last_error_from_errno());
            return Take::kRefused;
        }
        const int cycle = buf[1];
        if (cycle >= context_.cycles) {
            LOG_ERROR("buf[1]:%d >= max_ping_time:%d", cycle, context_.cycles);
            return Take::kDone;
        }
        if (ret != kUdpPingPackageLen) {
            LOG_ERROR("ret:%d != UDP_PING_PACKAGE_LEN", static_cast<int>(ret));
            return Take::kDone;
        }
        count_first(kPingCommon, from.sin_addr.s_addr, ntohs(from.sin_port), nullptr, cycle,
                    buf[2]);
        return Take::kDone;
    }

    Take take_global() {
        std::uint8_t buf[kUdpRecvLen] = {};
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t ret = recvfrom(context_.global_fd, buf, sizeof buf, 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (ret < 0) {
            plat::set_last_error_from_errno();
            return Take::kRefused;
        }
        const int cycle = buf[1];
        if (cycle >= context_.cycles || ret != kGlobalPingPackageLen)
            return Take::kDone;
        const std::uint16_t line = static_cast<std::uint16_t>(buf[4] | (buf[5] << 8));
        count_first(kPingGlobal, from.sin_addr.s_addr, ntohs(from.sin_port), &line, cycle, buf[2]);
        return Take::kDone;
    }

    Take take_icmp() {
        std::uint8_t buf[kIcmpRecvLen] = {};
        const ssize_t ret = recv(context_.icmp_fd, buf, sizeof buf, 0);
        if (ret < 0) {
            plat::set_last_error_from_errno();
            return Take::kRefused;
        }
        const std::size_t header = static_cast<std::size_t>(buf[0] & 0x0f) * 4;
        if (static_cast<std::size_t>(ret) < header + kIcmpPingPackageLen)
            return Take::kDone;
        const std::uint8_t* icmp = buf + header;
        // Only echo replies answer: the raw socket also sees echo requests,
        // among them our own probes when they are aimed at a local address.
        if (icmp[0] != kIcmpEchoReply)
            return Take::kDone;
        const std::uint8_t* payload = icmp + 8;
        const int cycle = payload[1];
        if (payload[0] != kIcmpMarker || cycle >= context_.cycles ||
            std::memcmp(payload + 6, context_.token.bytes + 6, 26) != 0)
            return Take::kDone;
        std::uint32_t target;
        std::memcpy(&target, payload + 2, 4);
        count_first(kPingIcmp, target, 0, nullptr, cycle, -1);
        return Take::kDone;
    }

private:
    // Counts a reply for the first entry of the kind that it matches and
    // whose cycle is sent and not yet answered; a reply matching none is dropped.
    void count_first(std::uint32_t type, std::uint32_t ip, std::uint16_t port,
                     const std::uint16_t* line, int cycle, int load) {
        const std::int64_t now = util::monotonic_ms();
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            ping_entry& e = entries_[i];
            if (e.type != type || e.ip != ip || e.answered[cycle])
                continue;
            if (type != kPingIcmp && e.port != port)
                continue;
            if (line && e.line != *line)
                continue;
            const std::int64_t sent =
                context_.sent_at[i * static_cast<std::size_t>(context_.cycles) + cycle].load();
            if (sent < 0)
                continue;  // that cycle's probe has not left yet: not its reply
            const auto delay = static_cast<std::int32_t>(now - sent);
            e.delay[cycle] = delay;
            ++e.received;
            e.average_delay += static_cast<std::uint32_t>(delay);
            if (load >= 0)
                e.load = static_cast<std::uint8_t>(load);
            e.answered[cycle] = 1;
            --expected_;
            return;
        }
    }

    std::vector<ping_entry>& entries_;
    PingContext& context_;
    long expected_;
};

}  // namespace

const char* ping_kind_name(std::uint32_t type) {
    switch (type) {
        case kPingCommon:
            return "common";
        case kPingGlobal:
            return "global";
        case kPingIcmp:
            return "icmp";
        default:
            return "";
    }
}

PingToken make_ping_token() {
    std::random_device source;
    std::mt19937 gen(source());
    std::uniform_int_distribution<int> byte(1, 200);
    PingToken token{};
    for (std::uint8_t& b : token.bytes)
        b = static_cast<std::uint8_t>(byte(gen));
    return token;
}

void make_common_probe(std::uint8_t cycle, std::uint8_t out[kUdpPingPackageLen]) {
    out[0] = 0x06;
    out[1] = cycle;
    out[2] = 0;
    out[3] = 0;
}

void make_global_probe(std::uint8_t cycle, std::uint16_t line,
                       std::uint8_t out[kGlobalPingPackageLen]) {
    out[0] = 0x08;
    out[1] = cycle;
    out[2] = 0;
    out[3] = 0;
    out[4] = static_cast<std::uint8_t>(line & 0xff);
    out[5] = static_cast<std::uint8_t>(line >> 8);
}

void make_icmp_probe(std::uint8_t cycle, std::uint32_t target_ip, const PingToken& token,
                     std::uint8_t out[kIcmpPingPackageLen]) {
    std::memset(out, 0, kIcmpPingPackageLen);
    out[0] = kIcmpEchoRequest;
    out[1] = 0;
    const std::uint16_t id = htons(static_cast<std::uint16_t>(cycle + 1));
    std::memcpy(out + 4, &id, 2);  // identifier
    std::memcpy(out + 6, &id, 2);  // sequence number
    out[8] = kIcmpMarker;
    out[9] = cycle;
    std::memcpy(out + 10, &target_ip, 4);
    std::memcpy(out + 14, token.bytes + 6, 26);
    const std::uint16_t sum = internet_checksum(out, kIcmpPingPackageLen);
    std::memcpy(out + 2, &sum, 2);
}

void server_ping::PingWorkThread(PingContext* context) {
    const std::vector<ping_entry>& entries = *context->entries;
    for (int cycle = 0; cycle < context->cycles; ++cycle) {
        const auto c = static_cast<std::uint8_t>(cycle);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ping_entry& e = entries[i];
            std::uint8_t packet[kIcmpPingPackageLen];
            std::size_t len;
            int fd;
            if (e.type == kPingCommon) {
                make_common_probe(c, packet);
                len = kUdpPingPackageLen;
                fd = context->common_fd;
            } else if (e.type == kPingGlobal) {
                make_global_probe(c, e.line, packet);
                len = kGlobalPingPackageLen;
                fd = context->global_fd;
            } else if (e.type == kPingIcmp && context->icmp_fd >= 0) {
                make_icmp_probe(c, e.ip, context->token, packet);
                len = kIcmpPingPackageLen;
                fd = context->icmp_fd;
            } else {
                continue;
            }
            sockaddr_in to = socket_address(e.ip, e.type == kPingIcmp ? 0 : e.port);
            context->sent_at[i * static_cast<std::size_t>(context->cycles) + cycle].store(
                util::monotonic_ms());
            if (sendto(fd, packet, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                       sizeof to) >= 0)
                continue;
            const std::uint32_t err = plat::set_last_error_from_errno();
            if (err == plat::kWsaEWouldBlock)
                continue;
            const std::string address = util::inet_ntoa_string(e.ip);
            if (e.type == kPingCommon)
                LOG_ERROR("udp sendto %s error:%u", address.c_str(), err);
            else if (e.type == kPingGlobal)
                LOG_ERROR("global udp sendto %s error:%u", address.c_str(), err);
            else
                LOG_ERROR("icmp sendto %s error:%u", address.c_str(), err);
        }
        std::unique_lock<std::mutex> lock(context->stop_mutex);
        if (context->stop_wake.wait_for(lock, std::chrono::milliseconds(kCycleGapMs),
                                        [context] { return context->stop; }))
            return;
    }
}

int server_ping::ServerPing(std::vector<ping_entry>& entries, std::uint32_t bind_ip,
                            map_ret_best_line_server* best, int cycles) {
    return probe(entries, bind_ip, best, cycles, true);
}

int server_ping::ServerPing(std::vector<ping_entry>& entries, map_ret_best_line_server& best) {
    return probe(entries, 0, &best, kMaxPingTimes, false);
}

int server_ping::probe(std::vector<ping_entry>& entries, std::uint32_t bind_ip,
                       map_ret_best_line_server* best, int cycles, bool with_icmp) {
    if (cycles < 1)
        cycles = 1;
    if (cycles > kMaxPingTimes)
        cycles = kMaxPingTimes;

    PingContext ctx;
    ctx.common_fd = open_udp_socket(bind_ip);
    if (ctx.common_fd < 0)
        return -1;
    ctx.global_fd = open_udp_socket(bind_ip);
    if (ctx.global_fd < 0) {
        close_fd(ctx.common_fd);
        return -1;
    }
    if (with_icmp) {
        ctx.icmp_fd = plat::open_own_raw_socket(IPPROTO_ICMP);
        if (ctx.icmp_fd < 0) {
            LOG_ERROR("create socket error:%u", plat::set_last_error_from_errno());
            close_fd(ctx.common_fd);
            close_fd(ctx.global_fd);
            return -1;
        }
        util::set_non_blocking(ctx.icmp_fd);
    }

    for (ping_entry& e : entries) {
        for (int c = 0; c < cycles; ++c) {
            e.delay[c] = kNoReplyDelay;
            e.answered[c] = 0;
        }
        e.received = 0;
        e.average_delay = 0;
    }
    ctx.cycles = cycles;
    ctx.entries = &entries;
    ctx.token = make_ping_token();
    const std::size_t slots = entries.size() * static_cast<std::size_t>(cycles);
    ctx.sent_at = std::make_unique<std::atomic<std::int64_t>[]>(slots);
    for (std::size_t i = 0; i < slots; ++i)
        ctx.sent_at[i].store(-1);

    std::thread sender;
    try {
        sender = std::thread(&server_ping::PingWorkThread, &ctx);
    } catch (const std::system_error& e) {
        LOG_ERROR("create thread error:%u", plat::error_from_errno(e.code().value()));
        close_fd(ctx.common_fd);
        close_fd(ctx.global_fd);
        plat::close_own_raw_socket(ctx.icmp_fd);
        return -1;
    }

    Receiver receiver(entries, ctx);
    const std::int64_t deadline = util::monotonic_ms() + (cycles + 6) * kCycleGapMs;
    util::PollEntry polled[3] = {{ctx.common_fd, util::kPollIn | util::kPollErrors, 0},
                                 {ctx.global_fd, util::kPollIn | util::kPollErrors, 0},
                                 {ctx.icmp_fd, util::kPollIn | util::kPollErrors, 0}};
    const std::size_t polled_count = ctx.icmp_fd >= 0 ? 3 : 2;
    // The deadline is looked at on every pass, so a steady stream of
    // unrelated datagrams (ICMP above all) cannot keep the probing open.
    while (util::monotonic_ms() <= deadline) {
        const int ready = util::poll_sockets(polled, polled_count, kPollWaitMs);
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        if (polled[0].revents && receiver.take_common() == Take::kRefused)
            continue;
        if (receiver.all_in())
            break;
        if (polled[1].revents && receiver.take_global() == Take::kRefused)
            continue;
        if (receiver.all_in())
            break;
        if (polled_count > 2 && polled[2].revents && receiver.take_icmp() == Take::kRefused)
            continue;
        if (receiver.all_in())
            break;
    }

    {
        std::lock_guard<std::mutex> lock(ctx.stop_mutex);
        ctx.stop = true;
    }
    ctx.stop_wake.notify_all();
    sender.join();
    close_fd(ctx.common_fd);
    close_fd(ctx.global_fd);
    plat::close_own_raw_socket(ctx.icmp_fd);

    for (std::size_t i = 0; i < entries.size(); ++i) {
        ping_entry& e = entries[i];
        for (int c = 0; c < cycles; ++c) {
            const std::int64_t sent = ctx.sent_at[i * static_cast<std::size_t>(cycles) + c].load();
            e.send_time[c] = sent < 0 ? 0 : static_cast<std::uint32_t>(sent);
        }
        if (e.received > 0) {
            e.average_delay /= e.received;
            e.lost_persent = static_cast<std::uint8_t>((cycles - e.received) * 100 / cycles);
        } else {
            e.average_delay = kNoReplyDelay;
            e.lost_persent = 100;
        }
        if (!best)
            continue;
        LOG_INFO("ping %s server %s:%hu line:%hu average_delay:%u lost_persent:%d load:%d",
                 ping_kind_name(e.type), util::inet_ntoa_string(e.ip).c_str(), e.port, e.line,
                 e.average_delay, e.lost_persent, e.load);
        if (e.type != kPingGlobal)
            continue;
        auto stored = best->find(e.line);
        if (stored == best->end() || stored->second.average_delay > e.average_delay)
            (*best)[e.line] = e;
    }

    if (best) {
        for (const auto& [line, e] : *best) {
            if (e.lost_persent == 100) {
                LOG_ERROR("ping server error %s:%hu line:%u average_delay:%d lost_persent:%d",
                          util::inet_ntoa_string(e.ip).c_str(), e.port, static_cast<unsigned>(line),
                          static_cast<int>(e.average_delay), e.lost_persent);
                return -1;
            }
        }
    }
    return 0;
}

}  // namespace acc
