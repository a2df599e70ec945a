// The stack's acknowledgements held while a batch of captured packets is
// taken in: which are merged, which pass, and in what order they leave.
#include "engine/net_sock/ack_coalescer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Packet = std::vector<std::uint8_t>;

constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kFin = 0x01;

// An IPv4 TCP segment from 10.6.6.1:src_port to 10.6.6.8:dst_port.
Packet segment(std::uint16_t src_port, std::uint32_t ack, std::uint16_t window,
               std::uint8_t flags = kAck, std::size_t data = 0, std::uint8_t protocol = 6) {
    Packet p(40 + data, 0);
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[8] = 255;
    p[9] = protocol;
    const std::uint8_t src[4] = {10, 6, 6, 1};
    const std::uint8_t dst[4] = {10, 6, 6, 8};
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
    std::uint8_t* t = p.data() + 20;
    t[0] = static_cast<std::uint8_t>(src_port >> 8);
    t[1] = static_cast<std::uint8_t>(src_port);
    t[2] = 0x13;
    t[3] = 0x88;
    for (int i = 0; i < 4; ++i)
        t[8 + i] = static_cast<std::uint8_t>(ack >> (24 - 8 * i));
    t[12] = 5 << 4;
    t[13] = flags;
    t[14] = static_cast<std::uint8_t>(window >> 8);
    t[15] = static_cast<std::uint8_t>(window);
    return p;
}

// Offers each packet as the stack sends it, then releases: what reached the
// adapter, in order.
struct Adapter {
    std::vector<Packet> written;
    AckCoalescer acks;
    AckCoalescer::Write write = [this](const std::uint8_t* p, std::size_t n) {
        written.emplace_back(p, p + n);
    };
    void send(const Packet& p) {
        if (!acks.offer(p.data(), p.size(), write))
            written.push_back(p);
    }
    std::vector<Packet> batch(const std::vector<Packet>& sent) {
        for (const Packet& p : sent)
            send(p);
        acks.release(write);
        return written;
    }
};

TEST(AckCoalescer, WhatLeavesAfterABatch) {
    const Packet a1 = segment(4000, 1000, 500);
    const Packet a2 = segment(4000, 2000, 500);
    const Packet a3 = segment(4000, 3000, 480);
    const Packet b1 = segment(4001, 7000, 500);
    const Packet b2 = segment(4001, 9000, 500);
    const Packet data = segment(4000, 3500, 500, kAck | kPsh, 100);
    const Packet fin = segment(4000, 3500, 500, kAck | kFin);
    const Packet udp = segment(4000, 0, 0, 0, 0, 17);
    struct Case {
        const char* what;
        std::vector<Packet> sent;
        std::vector<Packet> written;
    };
    const Case cases[] = {
        {"advancing acknowledgements: the latest alone", {a1, a2, a3}, {a3}},
        {"a window update with the same number: the latest",
         {a2, segment(4000, 2000, 900)},
         {segment(4000, 2000, 900)}},
        {"a repeated acknowledgement: both, in order", {a2, a2}, {a2, a2}},
        {"a third repeat is held again", {a2, a2, a2}, {a2, a2, a2}},
        {"connections apart, in the order first held", {a1, b1, a2, b2}, {a2, b2}},
        {"data supersedes the held acknowledgement", {a1, a2, data}, {data}},
        {"a FIN supersedes it too", {a1, fin}, {fin}},
        {"held after data is released after it", {data, a3}, {data, a3}},
        {"not TCP: passes and leaves what is held", {a1, udp}, {udp, a1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Adapter run;
        EXPECT_EQ(run.batch(c.sent), c.written);
        EXPECT_EQ(run.acks.held(), 0u);
    }
}

TEST(AckCoalescer, PacketsItCannotHoldPass) {
    Adapter run;
    // Every slot taken by a connection of its own: the next one passes.
    for (std::uint16_t port = 1; port <= AckCoalescer::kSlots; ++port)
        EXPECT_TRUE(run.acks.offer(segment(port, 1, 1).data(), 40, run.write));
    const Packet extra = segment(9999, 1, 1);
    EXPECT_FALSE(run.acks.offer(extra.data(), extra.size(), run.write));
    EXPECT_TRUE(run.written.empty());
    run.acks.clear();
    EXPECT_EQ(run.acks.held(), 0u);

    // Cut short, or claiming more bytes than it has: not parsed as held.
    const Packet ack = segment(4000, 1, 1);
    EXPECT_FALSE(run.acks.offer(ack.data(), 30, run.write));
    Packet longer = ack;
    longer[3] = 60;
    EXPECT_FALSE(run.acks.offer(longer.data(), longer.size(), run.write));
    EXPECT_EQ(run.acks.held(), 0u);
}

}  // namespace
