// The dispatcher's small pieces: relay header, scrambling and its setting,
// rate limiter, line-resolved domain set, checksum, and the stack's clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

#include "engine/net_sock/acc_domain_set.h"
#include "engine/net_sock/byte_rate_limiter.h"
#include "engine/net_sock/relay_tcp.h"
#include "lwip/sys.h"
#include "tests/net_sock/packets.h"
#include "utilities/util/util_time.h"

using Bytes = std::vector<std::uint8_t>;

TEST(RelayTcpHeader, Layout) {
    std::uint32_t dst = htonl(0xCB007107);  // 203.0.113.7
    Bytes h = build_relay_tcp_header(dst, 443, kEncryptAll, "Game+game.exe");
    Bytes want = {27, 0, 0, 203, 0, 113, 7, 0x01, 0xBB, 2, 0, 0, 13, 0};
    const char* tag = "Game+game.exe";
    want.insert(want.end(), tag, tag + 13);
    EXPECT_EQ(h, want);

    Bytes empty = build_relay_tcp_header(dst, 8080, kEncryptNone, "");
    EXPECT_EQ(empty, (Bytes{14, 0, 0, 203, 0, 113, 7, 0x1F, 0x90, 0, 0, 0, 0, 0}));

    // The tag is bounded by the header's 2000-byte buffer.
    std::string long_tag(3000, 't');
    Bytes big = build_relay_tcp_header(dst, 1, kEncryptFirstByte, long_tag);
    ASSERT_EQ(big.size(), 2000u);
    EXPECT_EQ(big[0] | (big[1] << 8), 2000);
    EXPECT_EQ(big[12] | (big[13] << 8), 1986);
    Bytes just = build_relay_tcp_header(dst, 1, kEncryptFirstByte, std::string(1986, 't'));
    EXPECT_EQ(just.size(), 2000u);
}

TEST(RelayTcpHeader, ScrambleIsAByteXorAtEveryLengthAndAlignment) {
    std::vector<std::uint8_t> data(64);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 37 + 1);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t n = 0; n + offset <= data.size(); ++n) {
            std::vector<std::uint8_t> copy = data;
            scramble(copy.data() + offset, n, 0xA7);
            for (std::size_t i = 0; i < copy.size(); ++i) {
                bool inside = i >= offset && i < offset + n;
                ASSERT_EQ(copy[i], inside ? (data[i] ^ 0xA7) : data[i]) << offset << " " << n;
            }
        }
    }
}

TEST(RelayTcpHeader, ScrambleByteSetting) {
    const std::pair<const char*, int> cases[] = {
        {"0", 0},     {"255", 255}, {"256", -1}, {"0x5A", 0x5A}, {"0XfF", 255},
        {" 17 ", 17}, {"0x", -1},   {"-1", -1},  {"abc", -1},    {"0x100", -1},
        {"", -1},     {"007", 7},   {"12a", -1}, {"0x0", 0},     {"1 2", -1},
    };
    for (const auto& [text, want] : cases) {
        auto got = parse_scramble_byte(text);
        if (want < 0)
            EXPECT_FALSE(got.has_value()) << text;
        else
            EXPECT_EQ(got, std::optional<std::uint8_t>(static_cast<std::uint8_t>(want))) << text;
    }
    setenv("VESTORILA_RELAY_SCRAMBLE_BYTE", "0x2b", 1);
    EXPECT_EQ(relay_scramble_byte(), std::optional<std::uint8_t>(0x2b));
    setenv("VESTORILA_RELAY_SCRAMBLE_BYTE", "43", 1);
    EXPECT_EQ(relay_scramble_byte(), std::optional<std::uint8_t>(43));
    setenv("VESTORILA_RELAY_SCRAMBLE_BYTE", "300", 1);
    EXPECT_FALSE(relay_scramble_byte().has_value());
    unsetenv("VESTORILA_RELAY_SCRAMBLE_BYTE");
}

namespace {

// A clock that moves only when told to (and when the limiter sleeps).
struct FakeTime {
    ByteRateLimiter::Clock::time_point now{};
    std::vector<double> sleeps;  // seconds since the start, the times slept until

    ByteRateLimiter::Time time() {
        return {[this] { return now; },
                [this](ByteRateLimiter::Clock::time_point t) {
                    sleeps.push_back(std::chrono::duration<double>(t.time_since_epoch()).count());
                    if (t > now)
                        now = t;
                }};
    }
    void at(double seconds) {
        now = ByteRateLimiter::Clock::time_point(
            std::chrono::duration_cast<ByteRateLimiter::Clock::duration>(
                std::chrono::duration<double>(seconds)));
    }
};

}  // namespace

TEST(ByteRateLimiter, WindowsOfOneSecond) {
    FakeTime t;
    ByteRateLimiter limiter(t.time());
    limiter.reset(1000);
    limiter.add(600);
    EXPECT_TRUE(t.sleeps.empty());
    t.at(0.2);
    limiter.add(600);  // 1200 > 1000: sleep to the window's end
    ASSERT_EQ(t.sleeps.size(), 1u);
    EXPECT_DOUBLE_EQ(t.sleeps[0], 1.0);
    t.at(1.5);
    limiter.add(1000);  // a new window began at the wake-up (1.0): exactly the limit
    EXPECT_EQ(t.sleeps.size(), 1u);
    t.at(2.6);
    limiter.add(5000);  // a window starts at 2.6 and is over the limit at once
    ASSERT_EQ(t.sleeps.size(), 2u);
    EXPECT_DOUBLE_EQ(t.sleeps[1], 3.6);
    // The bytes that caused a wait are not carried over.
    limiter.add(999);
    EXPECT_EQ(t.sleeps.size(), 2u);
}

TEST(ByteRateLimiter, ZeroLimitWaitsEveryChunk) {
    FakeTime t;
    ByteRateLimiter limiter(t.time());
    limiter.reset(0);
    t.at(0.25);
    limiter.add(1);
    limiter.add(1);
    ASSERT_EQ(t.sleeps.size(), 2u);
    EXPECT_DOUBLE_EQ(t.sleeps[0], 1.0);
    EXPECT_DOUBLE_EQ(t.sleeps[1], 2.0);
}

TEST(AccDomainSet, LowerCasedAndNeverEmpty) {
    AccDomainSet& set = AccDomainSet::instance();
    EXPECT_FALSE(set.contains("play.example.org"));
    set.add("Play.Example.ORG");
    set.add("");
    EXPECT_TRUE(set.contains("play.example.org"));
    EXPECT_TRUE(set.contains("PLAY.example.org"));
    EXPECT_FALSE(set.contains("example.org"));
    EXPECT_FALSE(set.contains(""));
    EXPECT_EQ(to_lower("AbC-\xC3\x84-Z09"), "abc-\xC3\x84-z09");
}

TEST(IcmpChecksum, Rfc1071) {
    // RFC 1071's example: 00 01 f2 03 f4 f5 f6 f7 sums to 0xddf2, checksum 0x220d.
    const std::uint8_t example[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    std::uint16_t sum = icmp_checksum(example, sizeof(example));
    std::uint8_t stored[2];
    std::memcpy(stored, &sum, 2);
    EXPECT_EQ(stored[0], 0x22);
    EXPECT_EQ(stored[1], 0x0d);
    // Stored as it is, the checksum makes an echo message (even and odd length) verify.
    for (std::size_t n : {5u, 6u}) {
        testpkt::Bytes m = testpkt::icmp_echo(8, 0x1234, 7, testpkt::Bytes(n, 0xab));
        m[2] = m[3] = 0;
        std::uint16_t c = icmp_checksum(m.data(), m.size());
        std::memcpy(&m[2], &c, 2);
        EXPECT_EQ(testpkt::checksum(m.data(), m.size()), 0) << n;
    }
}

// The stack's clock is the monotonic one: a wall clock set back cannot stop
// the stack's timers.
TEST(StackClock, SysNowFollowsTheMonotonicClock) {
    for (int i = 0; i < 3; ++i) {
        std::uint32_t before = static_cast<std::uint32_t>(util::monotonic_ms());
        std::uint32_t now = sys_now();
        std::uint32_t after = static_cast<std::uint32_t>(util::monotonic_ms());
        EXPECT_LE(now - before, after - before);
    }
}
