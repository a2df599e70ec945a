// Probe layouts, the token, and probings that fail before anything is sent.
#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <cstring>
#include <set>
#include <vector>

#include "tests/support/log_capture.h"
#include "utilities/acc/server_ping.h"

using acc::ping_entry;

TEST(PingToken, BytesFromOneTo200AndFreshEachTime) {
    std::set<int> values;
    const acc::PingToken first = acc::make_ping_token();
    bool differs = false;
    for (int i = 0; i < 20; ++i) {
        const acc::PingToken t = acc::make_ping_token();
        for (std::uint8_t b : t.bytes) {
            EXPECT_GE(b, 1);
            EXPECT_LE(b, 200);
            values.insert(b);
        }
        differs |= std::memcmp(t.bytes, first.bytes, sizeof t.bytes) != 0;
    }
    EXPECT_TRUE(differs);
    EXPECT_GT(values.size(), 150u);
}

TEST(ProbeLayout, UdpProbes) {
    std::uint8_t common[acc::kUdpPingPackageLen];
    acc::make_common_probe(7, common);
    EXPECT_EQ(std::vector<std::uint8_t>(common, common + 4),
              (std::vector<std::uint8_t>{6, 7, 0, 0}));
    std::uint8_t global[acc::kGlobalPingPackageLen];
    acc::make_global_probe(9, 50001, global);
    EXPECT_EQ(std::vector<std::uint8_t>(global, global + 6),
              (std::vector<std::uint8_t>{8, 9, 0, 0, 0x51, 0xc3}));
}

TEST(ProbeLayout, IcmpEchoRequestWithValidChecksum) {
    acc::PingToken token{};
    for (int i = 0; i < 32; ++i)
        token.bytes[i] = static_cast<std::uint8_t>(i + 1);
    std::uint8_t p[acc::kIcmpPingPackageLen];
    const std::uint32_t target = inet_addr("203.0.113.30");
    acc::make_icmp_probe(4, target, token, p);
    EXPECT_EQ(p[0], 8);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ((p[4] << 8) | p[5], 5) << "identifier = cycle + 1, network order";
    EXPECT_EQ((p[6] << 8) | p[7], 5) << "sequence = cycle + 1, network order";
    EXPECT_EQ(p[8], 0x02);
    EXPECT_EQ(p[9], 4);
    EXPECT_EQ(std::memcmp(p + 10, &target, 4), 0);
    EXPECT_EQ(std::memcmp(p + 14, token.bytes + 6, 26), 0);
    // The one's-complement sum over the whole message, checksum included, is 0xffff.
    std::uint32_t sum = 0;
    for (int i = 0; i < acc::kIcmpPingPackageLen; i += 2)
        sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu);
}

TEST(ServerPing, BindFailureLoggedAndNothingMeasured) {
    // No traffic: the bind to an address this machine does not have fails first.
    std::vector<ping_entry> list(1);
    list[0].type = acc::kPingGlobal;
    list[0].ip = inet_addr("192.0.2.1");
    list[0].port = 7000;
    acc::map_ret_best_line_server best;
    test_log::LogMark mark;
    EXPECT_EQ(acc::server_ping::ServerPing(list, inet_addr("192.0.2.77"), &best, 10), -1);
    EXPECT_TRUE(mark.has("bind addr 192.0.2.77:0 error, GetError()=10049")) << mark.since();
    EXPECT_TRUE(best.empty());
    EXPECT_EQ(list[0].average_delay, 0u);
    EXPECT_EQ(list[0].lost_persent, 0);
    EXPECT_EQ(list[0].delay[0], 0) << "set-up failed before the probing began";
}
