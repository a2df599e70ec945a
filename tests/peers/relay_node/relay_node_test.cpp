// The test relay node on loopback: reply layouts and every fault it can make.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/peers/relay_node/relay_node.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Reply {
    Bytes bytes;
    std::int64_t after_ms;
    std::uint16_t from_port;
};

class RelayNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { close(fd_); }

    // Starts a node on 127.0.0.1 with a free port.
    void start(peers::ServerSetup setup) {
        for (std::uint16_t port = 41000; port < 41100; ++port) {
            setup.address = "127.0.0.1";
            setup.port = port;
            if (node_.add_server(setup)) {
                port_ = port;
                break;
            }
        }
        ASSERT_NE(port_, 0);
        ASSERT_TRUE(node_.start());
    }

    // Sends one probe and gathers the replies of the next window_ms.
    std::vector<Reply> probe(const Bytes& probe, int window_ms = 150) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::int64_t sent = now_ms();
        EXPECT_EQ(
            sendto(fd_, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(probe.size()));
        std::vector<Reply> replies;
        for (;;) {
            const std::int64_t left = sent + window_ms - now_ms();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            unsigned char buf[64];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0)
                replies.push_back(
                    Reply{Bytes(buf, buf + n), now_ms() - sent, ntohs(from.sin_port)});
        }
        return replies;
    }

    static Bytes common(int cycle) { return {0x06, static_cast<unsigned char>(cycle), 0, 0}; }
    static Bytes global(int cycle, int line) {
        return {
            0x08, static_cast<unsigned char>(cycle),       0,
            0,    static_cast<unsigned char>(line & 0xff), static_cast<unsigned char>(line >> 8)};
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    peers::RelayNode node_;
};

TEST_F(RelayNodeTest, AnswersBothProbeKindsWithLoadFromTheProbedPort) {
    peers::ServerSetup s;
    s.load = 37;
    start(s);
    auto c = probe(common(3));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].bytes, (Bytes{0x06, 3, 37, 0}));
    EXPECT_EQ(c[0].from_port, port_);
    auto g = probe(global(9, 50001));
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].bytes, (Bytes{0x08, 9, 37, 0, 0x51, 0xc3}));
    // Anything else is no probe.
    EXPECT_TRUE(probe({0x06, 1, 0}, 60).empty());
    EXPECT_TRUE(probe({0x07, 1, 0, 0}, 60).empty());
    auto seen = node_.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].kind, peers::ProbeKind::kGlobal);
    EXPECT_EQ(seen[1].cycle, 9);
    EXPECT_EQ(seen[1].line, 50001);
}

TEST_F(RelayNodeTest, RulesMakeFaultsPerKindAndCycle) {
    peers::ServerSetup s;
    s.load = 5;
    const char* rules[] = {"common:1:drop",    "global:2:twice",    "common:3:cycle=+20",
                           "global:4:line=+1", "common:5:length=3", "global:6:length=7",
                           "any:7:delay=80"};
    for (const char* text : rules) {
        peers::Rule r;
        ASSERT_TRUE(peers::parse_rule(text, r)) << text;
        s.rules.push_back(r);
    }
    start(s);
    EXPECT_EQ(probe(common(0)).size(), 1u);
    EXPECT_TRUE(probe(common(1)).empty());
    EXPECT_EQ(probe(global(1, 7)).size(), 1u) << "the drop was for common probes only";
    EXPECT_EQ(probe(global(2, 7)).size(), 2u);
    EXPECT_EQ(probe(common(2)).size(), 1u);
    auto wrong_cycle = probe(common(3));
    ASSERT_EQ(wrong_cycle.size(), 1u);
    EXPECT_EQ(wrong_cycle[0].bytes[1], 23);
    auto wrong_line = probe(global(4, 255));
    ASSERT_EQ(wrong_line.size(), 1u);
    EXPECT_EQ(wrong_line[0].bytes, (Bytes{0x08, 4, 5, 0, 0x00, 0x01}));
    auto short_reply = probe(common(5));
    ASSERT_EQ(short_reply.size(), 1u);
    EXPECT_EQ(short_reply[0].bytes, (Bytes{0x06, 5, 5}));
    auto long_reply = probe(global(6, 1));
    ASSERT_EQ(long_reply.size(), 1u);
    EXPECT_EQ(long_reply[0].bytes.size(), 7u);
    auto slow = probe(global(7, 1), 300);
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_GE(slow[0].after_ms, 80);
}

TEST_F(RelayNodeTest, BaseDelayAppliesWhereNoRuleSetsOne) {
    peers::ServerSetup s;
    s.delay_ms = 60;
    peers::Rule twice;
    ASSERT_TRUE(peers::parse_rule("any:*:twice", twice));
    s.rules.push_back(twice);
    start(s);
    auto r = probe(common(0), 300);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_GE(r[0].after_ms, 60);
}

TEST(RelayNodeRules, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        peers::ProbeKind kind;
        int cycle;
    };
    const Case cases[] = {
        {"common:0:drop", true, peers::ProbeKind::kCommon, 0},
        {"global:*:delay=30", true, peers::ProbeKind::kGlobal, -1},
        {"any:9:length=5", true, peers::ProbeKind::kAny, 9},
        {"icmp:1:drop", false, {}, 0},
        {"common:x:drop", false, {}, 0},
        {"common:1", false, {}, 0},
        {"common:1:explode", false, {}, 0},
        {"common:1:delay=", false, {}, 0},
    };
    for (const Case& c : cases) {
        peers::Rule r;
        EXPECT_EQ(peers::parse_rule(c.text, r), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(r.kind, c.kind) << c.text;
            EXPECT_EQ(r.cycle, c.cycle) << c.text;
        }
    }
}

}  // namespace
