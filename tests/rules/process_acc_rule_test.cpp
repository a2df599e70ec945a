// Decision tables of the per-process rules: TCP, UDP, DNS and ICMP, the
// wildcard match, the name order, the relay tag and the lines of a rule.
#include "engine/net_sock/process_acc_rule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::uint32_t ip(const char* text) {
    return inet_addr(text);
}

AccAddrEntry net(const char* addr, const char* mask) {
    return {ip(addr), ip(mask)};
}

// Outcome of one decision: -1 direct, else the line.
constexpr int kDirect = -1;

int tcp(const ProcessAccConfig& r, const char* dst, std::uint16_t port, const char* domain = "") {
    std::uint16_t line = 0xffff;
    return decide_tcp_flow(r, ip(dst), port, domain, &line) ? line : kDirect;
}

int udp(const ProcessAccConfig& r, const char* dst, std::uint16_t port) {
    std::uint16_t line = 0xffff;
    return decide_udp_acc(r, ip(dst), port, &line) ? line : kDirect;
}

int icmp(const ProcessAccConfig& r, const char* dst) {
    std::uint16_t line = 0xffff;
    return decide_icmp_flow(r, ip(dst), &line) ? line : kDirect;
}

// A rule with every kind of list filled, each entry on a line of its own.
ProcessAccConfig full_rule() {
    ProcessAccConfig r;
    r.acc_tcp = r.acc_udp = r.acc_icmp = true;
    r.acc_line_type = 1;
    r.tcp_acc_line_type = 2;
    r.udp_acc_line_type = 3;
    r.icmp_acc_line_type = 4;
    r.acc_domain_line = {{0, "*.acc.com", 11}, {443, "*.tls.com", 12}, {0, "zero.com", 0}};
    r.pass_domain = {{0, "*.pass.com"}, {80, "*.web.com"}};
    r.acc_ip_line = {{ip("203.0.113.0"), ip("255.255.255.0"), 21},
                     {ip("10.0.0.0"), ip("255.0.0.0"), 22}};
    r.acc_port_line = {{7000, 31}, {7001, 32}};
    r.tcp_acc_port = {8000};
    r.udp_acc_port = {9000};
    r.tcp_pass_ip = {net("198.51.100.0", "255.255.255.0")};
    r.udp_pass_ip = {net("198.51.100.0", "255.255.255.0")};
    r.tcp_pass_port = {8080, 7000};
    r.udp_pass_port = {9090, 7000};
    return r;
}

struct TcpCase {
    const char* what;
    const char* dst;
    std::uint16_t port;
    const char* domain;
    int expect;
};

TEST(DecideTcp, StepsInOrder) {
    const ProcessAccConfig r = full_rule();
    const TcpCase cases[] = {
        {"acc domain, any port", "93.184.216.34", 1234, "a.acc.com", 11},
        {"acc domain, letters lowered", "93.184.216.34", 1234, "A.ACC.COM", 11},
        {"acc domain at a private address", "10.1.2.3", 1234, "a.acc.com", 11},
        {"acc domain of its own port", "93.184.216.34", 443, "x.tls.com", 12},
        {"acc domain of another port falls through", "93.184.216.34", 444, "x.tls.com", 2},
        {"acc domain line 0 uses the tcp line", "93.184.216.34", 1, "zero.com", 2},
        {"pass domain", "93.184.216.34", 8000, "a.pass.com", kDirect},
        {"pass domain of its port", "93.184.216.34", 80, "a.web.com", kDirect},
        {"pass domain of another port falls through", "93.184.216.34", 81, "a.web.com", 2},
        {"private 10/8 (acc_ip_line of 10/8 never reached)", "10.1.2.3", 8000, "", kDirect},
        {"private 172.16/12", "172.31.255.255", 8000, "", kDirect},
        {"172.32 is not private", "172.32.0.1", 1, "", 2},
        {"private 192.168/16", "192.168.1.1", 8000, "", kDirect},
        {"acc ip line before the port lists", "203.0.113.9", 8080, "", 21},
        {"acc port line before pass ip", "198.51.100.7", 7001, "", 32},
        {"acc port line before pass port", "93.184.216.34", 7000, "", 31},
        {"tcp acc port before pass ip", "198.51.100.7", 8000, "", 2},
        {"tcp pass ip", "198.51.100.7", 1, "", kDirect},
        {"tcp pass port", "93.184.216.34", 8080, "", kDirect},
        {"udp lists do not count", "93.184.216.34", 9090, "", 2},
        {"otherwise the tcp line", "93.184.216.34", 1, "", 2},
    };
    for (const TcpCase& c : cases)
        EXPECT_EQ(tcp(r, c.dst, c.port, c.domain), c.expect) << c.what;
}

TEST(DecideTcp, FlagOffSendsEverythingDirectly) {
    ProcessAccConfig r = full_rule();
    r.acc_tcp = false;
    EXPECT_EQ(tcp(r, "93.184.216.34", 1, "a.acc.com"), kDirect);
    EXPECT_EQ(tcp(r, "203.0.113.9", 8000), kDirect);
}

TEST(DecideTcp, ListedDomainAtPrivateAddressOnlyWithTheDomain) {
    ProcessAccConfig r;
    r.acc_tcp = true;
    r.tcp_acc_line_type = 5;
    r.acc_domain_line = {{0, "*.b.c", 7}};
    EXPECT_EQ(tcp(r, "10.1.2.3", 80, "a.b.c"), 7);
    EXPECT_EQ(tcp(r, "10.1.2.3", 80, ""), kDirect);
}

struct UdpCase {
    const char* what;
    const char* dst;
    std::uint16_t port;
    int expect;
};

TEST(DecideUdp, StepsInOrder) {
    const ProcessAccConfig r = full_rule();
    const UdpCase cases[] = {
        {"private, not DNS", "192.168.1.1", 54, kDirect},
        {"private DNS goes on", "192.168.1.1", 53, 3},
        {"private DNS matches acc ip line 10/8", "10.0.0.1", 53, 22},
        {"acc ip line", "203.0.113.1", 9090, 21},
        {"acc port line before pass ip", "198.51.100.1", 7001, 32},
        {"acc port line before pass port", "93.184.216.34", 7000, 31},
        {"udp acc port before pass ip", "198.51.100.1", 9000, 3},
        {"udp pass ip", "198.51.100.1", 1, kDirect},
        {"udp pass port", "93.184.216.34", 9090, kDirect},
        {"tcp lists do not count", "93.184.216.34", 8080, 3},
        {"otherwise the udp line", "93.184.216.34", 1, 3},
    };
    for (const UdpCase& c : cases)
        EXPECT_EQ(udp(r, c.dst, c.port), c.expect) << c.what;
}

TEST(DecideUdp, EmptyRule) {
    ProcessAccConfig r;
    r.acc_udp = true;
    r.udp_acc_line_type = 6;
    EXPECT_EQ(udp(r, "192.168.1.1", 53), 6);
    EXPECT_EQ(udp(r, "192.168.1.1", 54), kDirect);
    r.acc_udp = false;
    EXPECT_EQ(udp(r, "93.184.216.34", 53), kDirect);
}

TEST(DecideDomain, DnsEntriesThenPassDomainsThenUdp) {
    ProcessAccConfig r;
    r.acc_udp = false;  // only dns_acc_info and pass_domain can accelerate or pass
    r.udp_acc_line_type = 3;
    r.dns_acc_info = {{ip("8.8.4.4"), 5353, {"*.first.com", "both.com"}, 41},
                      {ip("1.1.1.1"), 53, {"*.second.com"}, 42}};
    r.pass_domain = {{80, "both.com"}, {80, "*.web.com"}};
    struct Case {
        const char* domain;
        int expect;
        std::uint32_t server;
        std::uint16_t port;
    } cases[] = {
        {"x.first.com", 41, ip("8.8.4.4"), 5353},
        {"both.com", 41, ip("8.8.4.4"), 5353},  // dns entry wins over the pass domain
        {"X.SECOND.COM", 42, ip("1.1.1.1"), 53},
        {"a.web.com", kDirect, 0, 0},  // the entry's port 80 is ignored
        {"other.com", kDirect, 0, 0},  // UDP flag off
    };
    for (const Case& c : cases) {
        std::uint16_t line = 0xffff;
        DnsServerAddr dns{};
        const bool acc = decide_domain_acc(r, ip("93.184.216.34"), 53, &line, &dns, c.domain);
        EXPECT_EQ(acc ? line : kDirect, c.expect) << c.domain;
        EXPECT_EQ(dns.ip, c.server) << c.domain;
        EXPECT_EQ(dns.port, c.port) << c.domain;
    }
    r.acc_udp = true;
    std::uint16_t line = 0;
    DnsServerAddr dns{};
    EXPECT_TRUE(decide_domain_acc(r, ip("192.168.1.1"), 53, &line, &dns, "other.com"));
    EXPECT_EQ(line, 3);
    EXPECT_EQ(dns.ip, 0u);
}

TEST(DecideIcmp, StepsInOrder) {
    ProcessAccConfig r = full_rule();
    EXPECT_EQ(icmp(r, "10.1.1.1"), kDirect);  // private before acc_ip_line 10/8
    EXPECT_EQ(icmp(r, "203.0.113.5"), 21);
    EXPECT_EQ(icmp(r, "93.184.216.34"), 4);  // icmp_acc_ip empty: everything public
    r.icmp_acc_ip = {net("93.184.216.0", "255.255.255.0")};
    EXPECT_EQ(icmp(r, "93.184.216.34"), 4);
    EXPECT_EQ(icmp(r, "93.184.217.34"), kDirect);
    EXPECT_EQ(icmp(r, "203.0.113.5"), 21);  // acc_ip_line still first
    r.acc_icmp = false;
    EXPECT_EQ(icmp(r, "203.0.113.5"), kDirect);
}

TEST(AddressEntries, IpIsComparedUnmasked) {
    ProcessAccConfig r;
    r.acc_udp = true;
    r.udp_acc_line_type = 3;
    r.acc_ip_line = {{ip("93.1.2.3"), ip("255.0.0.0"), 9}};
    EXPECT_EQ(udp(r, "93.1.2.3", 1), 3);  // {93.1.2.3, 255/8} matches nothing
    r.acc_ip_line = {{ip("93.0.0.0"), ip("255.0.0.0"), 9}, {0, 0, 10}};
    EXPECT_EQ(udp(r, "93.1.2.3", 1), 9);              // first match counts
    EXPECT_EQ(udp(r, "94.1.2.3", 1), 10);             // {0.0.0.0, 0.0.0.0} matches every address
    r.acc_ip_line = {{0xffffffffu, 0xffffffffu, 9}};  // an unreadable text
    EXPECT_EQ(udp(r, "94.1.2.3", 1), 3);
}

TEST(MatchWildcard, Table) {
    struct Case {
        const char* pattern;
        const char* name;
        int expect;
    } cases[] = {
        {"*.b.c", "a.b.c", 0},
        {"*.b.c", "A.B.C", 0},
        {"*.b.c", "a.b.c.b.c", -1},  // first place only, never a later one
        {"*.b.c", "a.b.cd", -1},
        {"*.b.c", ".b.c", 0},
        {"a.b*", "a.bc", 0},
        {"a.b*", "a.b", -1},
        {"*", "x", 0},
        {"*", "", -1},
        {"", "x", -1},
        {"", "", -1},
        {"*.B.C", "a.b.c", -1},
        {"*.B.C", "A.B.C", -1},
        {"abc", "abc", 0},
        {"abc", "abcd", -1},
        {"abc", "ab", -1},
        {"a*c", "abbbc", 0},
        {"a*b*c", "axbyc", 0},
        {"a**", "ab", 0},
        {"a*c*", "abc", -1},  // nothing left for the last star
        {"*x*", "axb", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(match_wildcard(c.pattern, c.name), c.expect)
            << "'" << c.pattern << "' vs '" << c.name << "'";
    EXPECT_EQ(match_wildcard(nullptr, "a"), -1);
    EXPECT_EQ(match_wildcard("*", nullptr), -1);
}

TEST(CiLess, LettersInLowerCase) {
    ci_less less;
    EXPECT_FALSE(less("Game.exe", "game.exe"));
    EXPECT_FALSE(less("game.exe", "Game.exe"));
    EXPECT_TRUE(less("a", "B"));
    EXPECT_FALSE(less("B", "a"));
    EXPECT_TRUE(less("ab", "ABC"));  // a prefix sorts first
    // 'Z' is compared as 'z' (0x7a), which sorts after '_' (0x5f).
    EXPECT_TRUE(less("_", "Z"));
    EXPECT_FALSE(less("Z", "_"));
    EXPECT_TRUE(less("a\x7f", "a\x80"));  // bytes compare unsigned
}

TEST(RelayTagAndLines, FromConfigurationAndRule) {
    ProcessAccConfig c;
    c.game_name = "G";
    c.str_process_name = "g.exe";
    EXPECT_EQ(c.relay_tag(), "G+g.exe");
    c.str_process_name = "other";
    ProcessAccRule rule;
    rule.load(c, nullptr);
    EXPECT_EQ(rule.relay_tag(), "G+other");

    ProcessAccConfig r = full_rule();
    r.dns_acc_info = {{0, 53, {"x"}, 41}, {0, 53, {"y"}, 0}};
    std::set<std::uint16_t> lines = {500};
    r.collect_lines(lines);
    EXPECT_EQ(lines, (std::set<std::uint16_t>{1, 2, 3, 4, 11, 12, 21, 22, 31, 32, 41, 500}));
    ProcessAccRule empty;
    std::set<std::uint16_t> none;
    empty.collect_lines(none);
    EXPECT_TRUE(none.empty());
}

TEST(ProcessAccRule, ConstructedValues) {
    ProcessAccRule r;
    EXPECT_FALSE(r.acc_tcp || r.acc_udp || r.acc_icmp);
    EXPECT_TRUE(r.tcp_use_dns_result_get_domain);
    EXPECT_EQ(r.acc_line_type + r.tcp_acc_line_type + r.udp_acc_line_type + r.icmp_acc_line_type,
              0);
    EXPECT_EQ(r.protocol, nullptr);
}

}  // namespace
