// The adapter's offloads with crafted packets: large reads split into the
// packets the kernel's own segmentation makes, checksums the kernel left to
// us, and runs of segments planned into one large write. Expected packets
// are built here from the wire formats (tests/net_sock/packets.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/wintun/tun_offload.h"
#include "engine/wintun/wintun.h"
#include "engine/wintun/wintun_offload.h"
#include "tests/net_sock/packets.h"

namespace {

using testpkt::Bytes;
using testpkt::get16;
using testpkt::get32;
using testpkt::put16;
using testpkt::put32;

constexpr std::uint32_t kSrc = testpkt::ip(10, 6, 6, 8);
constexpr std::uint32_t kDst = testpkt::ip(10, 6, 6, 9);
constexpr std::uint8_t kAck = testpkt::kAck;
constexpr std::uint8_t kPsh = testpkt::kPsh;
constexpr std::uint8_t kFin = testpkt::kFin;

Bytes payload_bytes(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// The shape of an IPv4 TCP packet: everything but the per-segment fields.
struct Shape {
    Bytes ip_options;   // a multiple of 4
    Bytes tcp_options;  // a multiple of 4
    std::uint8_t ttl = 64;
    std::uint16_t window = 5000;
    std::uint32_t ack = 77;
    std::uint16_t sport = 40000;
    std::uint16_t dport = 5201;
};

// One IPv4 TCP packet with valid checksums, built from the wire format.
Bytes tcp4(const Shape& s, std::uint16_t id, std::uint32_t seq, std::uint8_t flags,
           const Bytes& data) {
    const std::size_t ihl = 20 + s.ip_options.size();
    const std::size_t thl = 20 + s.tcp_options.size();
    Bytes p(ihl + thl + data.size());
    p[0] = static_cast<std::uint8_t>(0x40 | ihl / 4);
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    put16(p, 4, id);
    p[8] = s.ttl;
    p[9] = 6;
    put32(p, 12, kSrc);
    put32(p, 16, kDst);
    std::copy(s.ip_options.begin(), s.ip_options.end(), p.begin() + 20);
    put16(p, 10, testpkt::checksum(p.data(), ihl));
    std::uint8_t* t = p.data() + ihl;
    Bytes th(thl);
    put16(th, 0, s.sport);
    put16(th, 2, s.dport);
    put32(th, 4, seq);
    put32(th, 8, s.ack);
    th[12] = static_cast<std::uint8_t>((thl / 4) << 4);
    th[13] = flags;
    put16(th, 14, s.window);
    std::copy(s.tcp_options.begin(), s.tcp_options.end(), th.begin() + 20);
    std::copy(th.begin(), th.end(), t);
    std::copy(data.begin(), data.end(), t + thl);
    const std::size_t tl = thl + data.size();
    put16(p, ihl + 16, testpkt::checksum(t, tl, testpkt::pseudo_sum(kSrc, kDst, 6, tl)));
    return p;
}

// One IPv6 TCP packet with a valid checksum.
Bytes tcp6(std::uint32_t seq, std::uint8_t flags, const Bytes& data) {
    Bytes p(40 + 20 + data.size());
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint16_t>(20 + data.size()));
    p[6] = 6;
    p[7] = 64;
    for (int i = 0; i < 16; ++i) {
        p[8 + i] = static_cast<std::uint8_t>(0xfd);
        p[24 + i] = static_cast<std::uint8_t>(0xfd);
    }
    p[23] = 1;
    p[39] = 2;
    put16(p, 40, 40000);
    put16(p, 42, 80);
    put32(p, 44, seq);
    put32(p, 48, 9);
    p[52] = 0x50;
    p[53] = flags;
    put16(p, 54, 1000);
    std::copy(data.begin(), data.end(), p.begin() + 60);
    std::uint32_t pseudo =
        testpkt::sum16(p.data() + 8, 32) + 6 + static_cast<std::uint32_t>(20 + data.size());
    put16(p, 56, testpkt::checksum(p.data() + 40, 20 + data.size(), pseudo));
    return p;
}

// A read as the kernel hands it: the offload header, then the packet, whose
// checksum field holds only the pseudo header's sum when `partial`.
Bytes read_of(Bytes packet, std::uint8_t gso_type, std::uint16_t gso_size, bool partial,
              std::uint16_t csum_start, std::uint16_t csum_offset) {
    tun_offload::VnetHeader vnet{};
    vnet.gso_type = gso_type;
    vnet.gso_size = gso_size;
    if (partial) {
        vnet.flags = tun_offload::kNeedsCsum;
        vnet.csum_start = csum_start;
        vnet.csum_offset = csum_offset;
        const std::size_t tl = packet.size() - csum_start;
        std::uint32_t pseudo;
        if ((packet[0] >> 4) == 4)
            pseudo = testpkt::pseudo_sum(get32(packet, 12), get32(packet, 16), packet[9], tl);
        else
            pseudo =
                testpkt::sum16(packet.data() + 8, 32) + packet[6] + static_cast<std::uint32_t>(tl);
        put16(packet, csum_start + csum_offset,
              static_cast<std::uint16_t>(testpkt::sum16(nullptr, 0, pseudo)));
    }
    Bytes out(sizeof(vnet));
    std::memcpy(out.data(), &vnet, sizeof(vnet));
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// Runs split_read on a copy of `read`: the packets it hands on.
std::vector<Bytes> split(Bytes read, tun_offload::SplitResult& result) {
    std::vector<std::uint8_t> out;
    std::vector<tun_offload::PacketRef> refs;
    result = tun_offload::split_read(read.data(), read.size(), out, refs);
    std::vector<Bytes> packets;
    const std::uint8_t* base = result == tun_offload::SplitResult::split ? out.data() : read.data();
    for (const auto& r : refs)
        packets.emplace_back(base + r.offset, base + r.offset + r.length);
    return packets;
}

struct GsoCase {
    const char* name;
    Shape shape;
    std::uint8_t flags;   // of the large segment
    std::size_t payload;  // of the large segment
    std::uint16_t mss;
    bool ecn = false;
};

class SplitGso : public ::testing::TestWithParam<GsoCase> {};

// Every packet is the one the kernel's segmentation makes: ids counting up,
// sequence numbers contiguous, FIN and PSH only on the last, CWR only on the
// first, lengths and both checksums right, the payload in order.
TEST_P(SplitGso, GivesTheKernelsSegments) {
    const GsoCase& c = GetParam();
    const Bytes data = payload_bytes(c.payload);
    const std::uint32_t seq = 0xFFFFF000u;  // wraps inside the segment
    const std::uint16_t id = 0xFFFE;        // so does the id
    const Bytes large = tcp4(c.shape, id, seq, c.flags, data);
    const std::uint16_t l4 = static_cast<std::uint16_t>(20 + c.shape.ip_options.size());
    std::uint8_t type = tun_offload::kGsoTcp4;
    if (c.ecn)
        type |= tun_offload::kGsoEcn;
    tun_offload::SplitResult result;
    const std::vector<Bytes> got = split(read_of(large, type, c.mss, true, l4, 16), result);
    ASSERT_EQ(result, tun_offload::SplitResult::split);
    const std::size_t count = (c.payload + c.mss - 1) / c.mss;
    ASSERT_EQ(got.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t part = std::min<std::size_t>(c.mss, c.payload - i * c.mss);
        std::uint8_t flags = c.flags;
        if (i + 1 < count)
            flags &= static_cast<std::uint8_t>(~(kFin | kPsh));
        if (i > 0)
            flags &= static_cast<std::uint8_t>(~0x80);
        const Bytes want =
            tcp4(c.shape, static_cast<std::uint16_t>(id + i),
                 seq + static_cast<std::uint32_t>(i * c.mss), flags, slice(data, i * c.mss, part));
        EXPECT_EQ(got[i], want) << c.name << ": segment " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitGso,
    ::testing::Values(GsoCase{"push_odd_last", {}, kAck | kPsh, 3 * 1448 + 333, 1448},
                      GsoCase{"no_push_exact", {}, kAck, 4 * 1448, 1448},
                      GsoCase{"fin_push", {}, kAck | kPsh | kFin, 2 * 1000 + 1, 1000},
                      GsoCase{"cwr_first_only", {}, kAck | 0x80 | 0x40, 3 * 500, 500, true},
                      GsoCase{"options",
                              {Bytes{1, 1, 1, 0}, Bytes{1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}},
                              kAck | kPsh,
                              5 * 1436 + 7,
                              1436},
                      GsoCase{"full_64k", {}, kAck | kPsh, 65535 - 40, 1460}),
    [](const ::testing::TestParamInfo<GsoCase>& i) { return std::string(i.param.name); });

TEST(SplitRead, Ipv6SegmentsCarryTheirPayloadLength) {
    const Bytes data = payload_bytes(2500, 9);
    const Bytes large = tcp6(1000, kAck | kPsh, data);
    tun_offload::SplitResult result;
    const std::vector<Bytes> got =
        split(read_of(large, tun_offload::kGsoTcp6, 1200, true, 40, 16), result);
    ASSERT_EQ(result, tun_offload::SplitResult::split);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], tcp6(1000, kAck, slice(data, 0, 1200)));
    EXPECT_EQ(got[1], tcp6(2200, kAck, slice(data, 1200, 1200)));
    EXPECT_EQ(got[2], tcp6(3400, kAck | kPsh, slice(data, 2400, 100)));
}

// A packet that is no large segment goes on as it came, its checksum
// completed where the kernel left it to us (zero becomes 0xFFFF for UDP).
TEST(SplitRead, SinglePacketsPassWithTheirChecksumCompleted) {
    tun_offload::SplitResult result;
    const Bytes tcp_packet = tcp4({}, 5, 100, kAck | kPsh, payload_bytes(301));
    EXPECT_EQ(split(read_of(tcp_packet, 0, 0, true, 20, 16), result),
              std::vector<Bytes>{tcp_packet});
    EXPECT_EQ(result, tun_offload::SplitResult::passed);

    // A "large" segment no longer than its segment size is one packet.
    EXPECT_EQ(split(read_of(tcp_packet, tun_offload::kGsoTcp4, 1448, true, 20, 16), result),
              std::vector<Bytes>{tcp_packet});
    EXPECT_EQ(result, tun_offload::SplitResult::passed);

    const Bytes udp_packet = testpkt::udp(kSrc, 53, kDst, 4000, payload_bytes(99, 3));
    EXPECT_EQ(split(read_of(udp_packet, 0, 0, true, 20, 6), result),
              std::vector<Bytes>{udp_packet});

    // A UDP datagram whose checksum comes to zero: the last two payload bytes
    // make the sum 0xFFFF.
    Bytes data = payload_bytes(40, 5);
    data[38] = data[39] = 0;
    Bytes zero = testpkt::udp(kSrc, 53, kDst, 4000, data);
    put16(zero, 26, 0);
    const std::uint32_t rest = testpkt::sum16(
        zero.data() + 20, zero.size() - 20, testpkt::pseudo_sum(kSrc, kDst, 17, zero.size() - 20));
    put16(zero, zero.size() - 2, static_cast<std::uint16_t>(~rest));
    const std::vector<Bytes> got = split(read_of(zero, 0, 0, true, 20, 6), result);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(get16(got[0], 26), 0xFFFF);
    EXPECT_EQ(testpkt::checksum(got[0].data() + 20, got[0].size() - 20,
                                testpkt::pseudo_sum(kSrc, kDst, 17, got[0].size() - 20)),
              0);

    // Nothing asked: the bytes are the kernel's, untouched (a bad checksum too).
    Bytes odd = tcp_packet;
    odd[odd.size() - 1] ^= 0xFF;
    EXPECT_EQ(split(read_of(odd, 0, 0, false, 0, 0), result), std::vector<Bytes>{odd});
}

TEST(SplitRead, HeadersThatDoNotFitThePacketAreDropped) {
    const Bytes good = tcp4({}, 1, 1, kAck, payload_bytes(3000));
    Bytes wrong_length = good;
    put16(wrong_length, 2, 2000);
    Bytes udp_packet = testpkt::udp(kSrc, 1, kDst, 2, payload_bytes(3000));
    Bytes long_offset = tcp4({}, 1, 1, kAck, payload_bytes(10));
    long_offset[32] = 0xF0;  // data offset 60 bytes, in a 50-byte packet
    struct {
        const char* name;
        Bytes read;
    } cases[] = {
        {"no packet", Bytes(tun_offload::kVnetHeader, 0)},
        {"short read", Bytes(4, 0)},
        {"checksum past the end", read_of(good, 0, 0, true, 20, 16)},
        {"segment size zero", read_of(good, tun_offload::kGsoTcp4, 0, true, 20, 16)},
        {"UDP large segment", read_of(udp_packet, tun_offload::kGsoUdp, 1000, true, 20, 6)},
        {"IP length disagrees", read_of(wrong_length, tun_offload::kGsoTcp4, 1000, false, 0, 0)},
        {"not TCP", read_of(udp_packet, tun_offload::kGsoTcp4, 1000, false, 0, 0)},
        {"IPv4 as IPv6", read_of(good, tun_offload::kGsoTcp6, 1000, false, 0, 0)},
        {"checksum not at TCP's", read_of(good, tun_offload::kGsoTcp4, 1000, true, 20, 6)},
        {"TCP header past the end", read_of(long_offset, tun_offload::kGsoTcp4, 1000, false, 0, 0)},
    };
    // "checksum past the end": the offset is moved beyond the packet.
    tun_offload::VnetHeader* h = reinterpret_cast<tun_offload::VnetHeader*>(cases[2].read.data());
    h->csum_start = static_cast<std::uint16_t>(good.size() - 1);
    for (auto& c : cases) {
        tun_offload::SplitResult result;
        EXPECT_TRUE(split(c.read, result).empty()) << c.name;
        EXPECT_EQ(result, tun_offload::SplitResult::bad) << c.name;
    }
}

// ---- writes ----

struct Run {
    std::vector<Bytes> packets;
    void add(Bytes p) { packets.push_back(std::move(p)); }
};

std::vector<tun_offload::WriteGroup> plan(const std::vector<Bytes>& packets) {
    std::vector<const std::uint8_t*> ptrs;
    std::vector<std::uint32_t> sizes;
    for (const Bytes& p : packets) {
        ptrs.push_back(p.data());
        sizes.push_back(static_cast<std::uint32_t>(p.size()));
    }
    std::vector<tun_offload::WriteGroup> groups;
    tun_offload::coalesce_writes(ptrs.data(), sizes.data(), packets.size(), groups);
    return groups;
}

// The large segment of a planned group, as written: its offload header and
// bytes. Split the way the kernel would, it must give the group back.
Bytes gso_write(const std::vector<Bytes>& packets, const tun_offload::WriteGroup& g,
                tun_offload::VnetHeader& vnet) {
    std::vector<const std::uint8_t*> ptrs;
    std::vector<std::uint32_t> sizes;
    for (std::size_t k = g.first; k < g.first + g.count; ++k) {
        ptrs.push_back(packets[k].data());
        sizes.push_back(static_cast<std::uint32_t>(packets[k].size()));
    }
    std::vector<std::uint8_t> headers;
    tun_offload::build_gso_header(ptrs.data(), sizes.data(), g.count, vnet, headers);
    Bytes out(sizeof(vnet));
    std::memcpy(out.data(), &vnet, sizeof(vnet));
    out.insert(out.end(), headers.begin(), headers.end());
    for (std::size_t k = 0; k < g.count; ++k)
        out.insert(out.end(), packets[g.first + k].begin() + static_cast<long>(headers.size()),
                   packets[g.first + k].end());
    return out;
}

std::vector<std::size_t> counts(const std::vector<tun_offload::WriteGroup>& groups) {
    std::vector<std::size_t> out;
    std::size_t next = 0;
    for (const auto& g : groups) {
        EXPECT_EQ(g.first, next);  // in order, nothing left out
        next = g.first + g.count;
        out.push_back(g.count);
    }
    return out;
}

// n segments of `mss` bytes of one connection from seq 1000, id 10 on.
std::vector<Bytes> stream(std::size_t n, std::size_t mss, const Shape& shape = {},
                          std::uint8_t last_flags = kAck, std::size_t last_size = 0) {
    std::vector<Bytes> out;
    std::uint32_t seq = 1000;
    for (std::size_t i = 0; i < n; ++i) {
        const bool last = i + 1 == n;
        const std::size_t size = last && last_size ? last_size : mss;
        out.push_back(tcp4(shape, static_cast<std::uint16_t>(10 + i), seq, last ? last_flags : kAck,
                           payload_bytes(size, static_cast<std::uint8_t>(i))));
        seq += static_cast<std::uint32_t>(size);
    }
    return out;
}

TEST(CoalesceWrites, OneConnectionsRunIsOneLargeSegmentThatSplitsBack) {
    Shape options{Bytes{1, 1, 1, 0}, Bytes{1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}};
    struct {
        const char* name;
        std::vector<Bytes> packets;
    } cases[] = {
        {"push on a short last", stream(5, 1460, {}, kAck | kPsh, 700)},
        {"all full", stream(3, 1460)},
        {"options", stream(4, 1400, options, kAck | kPsh)},
    };
    for (auto& c : cases) {
        const auto groups = plan(c.packets);
        ASSERT_EQ(counts(groups), std::vector<std::size_t>{c.packets.size()}) << c.name;
        tun_offload::VnetHeader vnet{};
        Bytes write = gso_write(c.packets, groups[0], vnet);
        const std::size_t ihl = (c.packets[0][0] & 0x0F) * 4u;
        const std::size_t headers = ihl + (c.packets[0][ihl + 12] >> 4) * 4u;
        EXPECT_EQ(vnet.gso_type, tun_offload::kGsoTcp4) << c.name;
        EXPECT_EQ(vnet.flags, tun_offload::kNeedsCsum) << c.name;
        EXPECT_EQ(vnet.gso_size, c.packets[0].size() - headers) << c.name;
        EXPECT_EQ(vnet.hdr_len, headers) << c.name;
        EXPECT_EQ(vnet.csum_start, ihl) << c.name;
        EXPECT_EQ(vnet.csum_offset, 16) << c.name;
        // The large segment's IP header is whole and valid; its TCP checksum
        // field holds the pseudo header's sum, for the kernel to complete.
        const Bytes large(write.begin() + tun_offload::kVnetHeader, write.end());
        EXPECT_EQ(get16(large, 2), large.size()) << c.name;
        EXPECT_EQ(testpkt::checksum(large.data(), ihl), 0) << c.name;
        EXPECT_EQ(
            get16(large, ihl + 16),
            testpkt::sum16(nullptr, 0, testpkt::pseudo_sum(kSrc, kDst, 6, large.size() - ihl)))
            << c.name;
        tun_offload::SplitResult result;
        EXPECT_EQ(split(write, result), c.packets) << c.name;
    }
}

TEST(CoalesceWrites, OnlyWhatSplitsBackByteForByteIsMerged) {
    auto with = [](std::vector<Bytes> s, std::size_t i, auto change) {
        Bytes& p = s[i];
        change(p);
        // Both checksums stay valid after the change.
        const std::size_t ihl = (p[0] & 0x0F) * 4u;
        put16(p, 10, 0);
        put16(p, 10, testpkt::checksum(p.data(), ihl));
        const std::size_t tl = p.size() - ihl;
        put16(p, ihl + 16, 0);
        put16(p, ihl + 16,
              testpkt::checksum(p.data() + ihl, tl, testpkt::pseudo_sum(kSrc, kDst, 6, tl)));
        return s;
    };
    const std::vector<Bytes> base = stream(4, 1000);
    std::vector<Bytes> interleaved;
    {
        Shape other;
        other.sport = 40001;
        const std::vector<Bytes> b = stream(2, 1000, other);
        interleaved = {base[0], b[0], base[1], b[1]};
    }
    std::vector<Bytes> too_long = stream(46, 1460);
    std::vector<Bytes> mixed = {base[0], base[1], testpkt::udp(kSrc, 1, kDst, 2, payload_bytes(10)),
                                base[2], base[3]};
    std::vector<Bytes> pure_ack = {tcp4({}, 9, 1000, kAck, {}), base[0], base[1]};
    struct {
        const char* name;
        std::vector<Bytes> packets;
        std::vector<std::size_t> groups;
    } cases[] = {
        // A change to the third packet ends the run before it; the fourth
        // then differs from the third as well.
        {"id gap", with(base, 2, [](Bytes& p) { put16(p, 4, 40); }), {2, 1, 1}},
        {"sequence gap",
         with(base, 2, [](Bytes& p) { put32(p, 24, get32(p, 24) + 1); }),
         {2, 1, 1}},
        {"other window", with(base, 2, [](Bytes& p) { put16(p, 34, 1); }), {2, 1, 1}},
        {"other ack", with(base, 2, [](Bytes& p) { put32(p, 28, 1); }), {2, 1, 1}},
        {"other TTL", with(base, 2, [](Bytes& p) { p[8] = 63; }), {2, 1, 1}},
        {"other tos", with(base, 2, [](Bytes& p) { p[1] = 0x10; }), {2, 1, 1}},
        {"short middle",
         {tcp4({}, 10, 1000, kAck, payload_bytes(1000)),
          tcp4({}, 11, 2000, kAck, payload_bytes(500)),
          tcp4({}, 12, 2500, kAck, payload_bytes(1000))},
         {2, 1}},
        {"short first",
         {tcp4({}, 10, 1000, kAck, payload_bytes(999)),
          tcp4({}, 11, 1999, kAck, payload_bytes(1000)),
          tcp4({}, 12, 2999, kAck, payload_bytes(1000))},
         {1, 2}},
        {"push in the middle", with(base, 1, [](Bytes& p) { p[33] = kAck | kPsh; }), {2, 2}},
        {"FIN", with(base, 3, [](Bytes& p) { p[33] = kAck | kFin; }), {3, 1}},
        {"interleaved connections", interleaved, {1, 1, 1, 1}},
        {"over 64 KiB", too_long, {44, 2}},
        {"not TCP between", mixed, {2, 1, 2}},
        {"pure acknowledgement", pure_ack, {1, 2}},
    };
    for (auto& c : cases) {
        const auto groups = plan(c.packets);
        EXPECT_EQ(counts(groups), c.groups) << c.name;
        // Whatever was merged splits back into exactly its packets.
        for (const auto& g : groups) {
            if (g.count < 2)
                continue;
            tun_offload::VnetHeader vnet{};
            tun_offload::SplitResult result;
            const std::vector<Bytes> back = split(gso_write(c.packets, g, vnet), result);
            EXPECT_EQ(back,
                      std::vector<Bytes>(c.packets.begin() + static_cast<long>(g.first),
                                         c.packets.begin() + static_cast<long>(g.first + g.count)))
                << c.name;
        }
    }
}

// ---- a session's reads and writes, over a socket pair in place of a TUN ----

class SessionOverPair : public ::testing::Test {
protected:
    void open(std::uint32_t capacity) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        peer_ = sv[1];
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        session_ = wintun_session_over(sv[0], true, capacity);
        fd_ = sv[0];
    }
    void TearDown() override {
        if (session_)
            WintunEndSession(session_);
        if (peer_ >= 0)
            close(peer_);
    }
    // Sends the packets through the ring: all allocated first, then marked
    // ready last first, as the engine does at the end of a pass.
    void send_together(const std::vector<Bytes>& packets) {
        std::vector<std::uint8_t*> rooms;
        for (const Bytes& p : packets) {
            std::uint8_t* room =
                WintunAllocateSendPacket(session_, static_cast<std::uint32_t>(p.size()));
            ASSERT_NE(room, nullptr);
            std::memcpy(room, p.data(), p.size());
            rooms.push_back(room);
        }
        for (std::size_t i = rooms.size(); i-- > 1;)
            WintunSendPacket(session_, rooms[i]);
        pollfd p{peer_, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing leaves before the first packet is ready";
        WintunSendPacket(session_, rooms[0]);
    }
    // The next `n` writes the kernel side would have seen.
    std::vector<Bytes> writes(std::size_t n) {
        std::vector<Bytes> out;
        std::vector<std::uint8_t> buffer(70000);
        while (out.size() < n) {
            pollfd p{peer_, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1)
                break;
            const ssize_t got = recv(peer_, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                break;
            out.emplace_back(buffer.begin(), buffer.begin() + got);
        }
        return out;
    }
    int fd_ = -1;
    int peer_ = -1;
    WINTUN_SESSION_HANDLE session_ = nullptr;
};

Bytes plain_write(const Bytes& packet) {
    Bytes out(tun_offload::kVnetHeader, 0);
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

TEST_F(SessionOverPair, PacketsReadyTogetherLeaveInOrderWithRunsMerged) {
    open(4 << 20);
    std::vector<Bytes> packets = stream(4, 1000);
    const Bytes datagram = testpkt::udp(kSrc, 53, kDst, 4000, payload_bytes(30));
    packets.push_back(datagram);
    packets.push_back(tcp4({}, 14, 5000, kAck, payload_bytes(1000, 4)));
    packets.push_back(tcp4({}, 15, 6000, kAck | kPsh, payload_bytes(10, 5)));
    send_together(packets);
    const std::vector<Bytes> got = writes(3);
    ASSERT_EQ(got.size(), 3u);
    tun_offload::SplitResult result;
    EXPECT_EQ(split(got[0], result), std::vector<Bytes>(packets.begin(), packets.begin() + 4));
    EXPECT_EQ(result, tun_offload::SplitResult::split);
    EXPECT_EQ(got[1], plain_write(datagram));
    EXPECT_EQ(split(got[2], result), std::vector<Bytes>(packets.begin() + 5, packets.end()));
    const WintunOffloadCounts counts = wintun_offload_counts(session_);
    EXPECT_EQ(counts.coalesced_writes, 2u);
    EXPECT_EQ(counts.coalesced_packets, 6u);
    EXPECT_EQ(counts.refused_writes, 0u);

    // One at a time, as the adapter's other users send: nothing is merged.
    const std::vector<Bytes> more = stream(3, 1000);
    for (const Bytes& p : more) {
        std::uint8_t* room =
            WintunAllocateSendPacket(session_, static_cast<std::uint32_t>(p.size()));
        ASSERT_NE(room, nullptr);
        std::memcpy(room, p.data(), p.size());
        WintunSendPacket(session_, room);
    }
    const std::vector<Bytes> singles = writes(3);
    ASSERT_EQ(singles.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(singles[i], plain_write(more[i]));
}

// A large write the other side refuses (here: too long for the socket's
// buffer) is written again packet by packet, in order, and counted.
TEST_F(SessionOverPair, RefusedLargeWriteGoesPacketByPacket) {
    open(4 << 20);
    const int small = 2304;
    ASSERT_EQ(setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    const std::vector<Bytes> packets = stream(6, 1000, {}, kAck | kPsh);
    std::vector<Bytes> got;
    std::thread reader([&] { got = writes(packets.size()); });
    // The socket is non-blocking: a single write may find it full; the
    // reader drains it meanwhile, and the session's blocking fallback is
    // not what is tested here, so the descriptor blocks for this case.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    send_together(packets);
    reader.join();
    ASSERT_EQ(got.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i)
        EXPECT_EQ(got[i], plain_write(packets[i])) << i;
    const WintunOffloadCounts counts = wintun_offload_counts(session_);
    EXPECT_EQ(counts.refused_writes, 1u);
    EXPECT_EQ(counts.coalesced_writes, 0u);
    EXPECT_EQ(counts.failed_writes, 0u);
}

// Reads: a large segment's packets are handed out one by one from one
// buffer, which is free again only when all of them are released; a read
// whose header does not fit is skipped and counted; the ring's capacity
// bounds the buffers lent at once.
TEST_F(SessionOverPair, SplitPacketsAreLentFromOneBufferUntilAllAreReleased) {
    open(WINTUN_MIN_RING_CAPACITY);  // two read buffers
    const Bytes data = payload_bytes(3 * 1448 + 100);
    const Bytes large = tcp4({}, 100, 7000, kAck | kPsh, data);
    const Bytes single = tcp4({}, 200, 1, kAck, payload_bytes(50));
    for (const Bytes& read :
         {read_of(large, tun_offload::kGsoTcp4, 1448, true, 20, 16),
          Bytes(4, 0),  // no room for a header: dropped
          read_of(single, 0, 0, false, 0, 0), read_of(single, 0, 0, false, 0, 0)})
        ASSERT_EQ(send(peer_, read.data(), read.size(), 0), static_cast<ssize_t>(read.size()));

    std::vector<std::uint8_t*> lent;
    std::vector<Bytes> got;
    for (int i = 0; i < 5; ++i) {
        std::uint32_t size = 0;
        std::uint8_t* p = WintunReceivePacket(session_, &size);
        ASSERT_NE(p, nullptr) << i;
        lent.push_back(p);
        got.emplace_back(p, p + size);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t part = std::min<std::size_t>(1448, data.size() - i * 1448);
        EXPECT_EQ(got[i], tcp4({}, static_cast<std::uint16_t>(100 + i),
                               7000 + static_cast<std::uint32_t>(i * 1448),
                               i == 3 ? kAck | kPsh : kAck, slice(data, i * 1448, part)))
            << i;
    }
    EXPECT_EQ(got[4], single);
    EXPECT_EQ(wintun_offload_counts(session_).bad_reads, 1u);
    EXPECT_EQ(wintun_offload_counts(session_).large_reads, 1u);

    // Both buffers are lent: the next read waits although a packet does.
    std::uint32_t size = 0;
    EXPECT_EQ(WintunReceivePacket(session_, &size), nullptr);
    EXPECT_EQ(errno, EAGAIN);
    // Releasing three of the four split packets frees nothing yet.
    for (int i : {2, 0, 3})
        WintunReleaseReceivePacket(session_, lent[static_cast<std::size_t>(i)]);
    EXPECT_EQ(WintunReceivePacket(session_, &size), nullptr);
    WintunReleaseReceivePacket(session_, lent[1]);
    std::uint8_t* last = WintunReceivePacket(session_, &size);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(Bytes(last, last + size), single);
    WintunReleaseReceivePacket(session_, last);
    WintunReleaseReceivePacket(session_, lent[4]);
    EXPECT_EQ(WintunReceivePacket(session_, &size), nullptr);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(Checksum, SumMatchesTheWordBySumForEveryLengthAndAlignment) {
    const Bytes data = payload_bytes(300, 200);
    for (std::size_t at = 0; at < 8; ++at) {
        for (std::size_t n = 0; n + at <= data.size(); n += 13) {
            EXPECT_EQ(tun_offload::fold(tun_offload::sum_bytes(data.data() + at, n, 0x1234)),
                      testpkt::sum16(data.data() + at, n, 0x1234))
                << at << " " << n;
        }
    }
}

}  // namespace
