// The engine's own name lookup in the network lab: three resolvers (and a
// stranger) in "wan" answer as a test tells them, the lookup runs in "client".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/net_sock/sock_dispatcher.h"
#include "tests/lab/lab_fixture.h"
#include "tests/net_sock/dns_build.h"
#include "tests/support/log_capture.h"
#include "utilities/util/util_time.h"

namespace {

using dnsb::Bytes;

const char* const kResolvers[] = {"192.0.2.53", "192.0.2.54", "192.0.2.55"};
constexpr const char* kStranger = "192.0.2.99";  // sends from port 53 but is no resolver

// A response to `query` (its id and question copied) with the given A answers,
// led by a CNAME when cname is set.
Bytes answer(const Bytes& query, std::vector<Bytes> addresses, bool cname = false,
             int id_offset = 0) {
    Bytes m = query;
    unsigned id = ((query[0] << 8) | query[1]) + id_offset;
    m[0] = static_cast<std::uint8_t>(id >> 8);
    m[1] = static_cast<std::uint8_t>(id);
    m[2] = 0x81;
    m[3] = 0x80;
    unsigned count = static_cast<unsigned>(addresses.size()) + (cname ? 1 : 0);
    m[6] = static_cast<std::uint8_t>(count >> 8);
    m[7] = static_cast<std::uint8_t>(count);
    unsigned owner = 12;
    if (cname) {
        std::size_t data = m.size() + 12;
        dnsb::pointer(m, 12);
        dnsb::rr_tail(m, 5, 1, 60, {3, 'c', 'd', 'n', 0xc0, 12});
        owner = static_cast<unsigned>(data);
    }
    for (const Bytes& a : addresses) {
        dnsb::pointer(m, owner);
        dnsb::rr_tail(m, 1, 1, 60, a);
    }
    return m;
}

// UDP servers on port 53 in "wan"; each query is handed to the test's handler
// on the server thread, which answers with reply().
class Resolvers {
public:
    using Handler = std::function<void(Resolvers&, int index, const Bytes& query)>;

    bool open(vlab::Namespace& wan) {
        std::vector<std::string> all(std::begin(kResolvers), std::end(kResolvers));
        all.push_back(kStranger);
        for (const std::string& address : all) {
            int fd = wan.in([&] {
                int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(53);
                inet_pton(AF_INET, address.c_str(), &a.sin_addr);
                if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                    close(s);
                    s = -1;
                }
                return s;
            });
            if (fd < 0)
                return false;
            fds_.push_back(fd);
        }
        return true;
    }

    void start(Handler handler) {
        handler_ = std::move(handler);
        thread_ = std::thread([this] { serve(); });
    }

    ~Resolvers() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : fds_)
            close(fd);
    }

    // Sends bytes from server `index` (3 = the stranger) to the last asker.
    void reply(int index, const Bytes& bytes) {
        sendto(fds_[index], bytes.data(), bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&asker_), sizeof(asker_));
    }

    std::vector<Bytes> queries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queries_;
    }

    // The queries once at least `count` have come in (or the time is up):
    // an answer may end the lookup before the last query was read here.
    std::vector<Bytes> wait_queries(std::size_t count, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::vector<Bytes> got = queries();
            if (got.size() >= count || std::chrono::steady_clock::now() >= deadline)
                return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    void serve() {
        while (!stop_) {
            std::vector<pollfd> p;
            for (int fd : fds_)
                p.push_back({fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 20) <= 0)
                continue;
            for (std::size_t i = 0; i < p.size(); ++i) {
                if (!(p[i].revents & POLLIN))
                    continue;
                Bytes q(2048);
                socklen_t len = sizeof(asker_);
                ssize_t n = recvfrom(fds_[i], q.data(), q.size(), 0,
                                     reinterpret_cast<sockaddr*>(&asker_), &len);
                if (n <= 0)
                    continue;
                q.resize(static_cast<std::size_t>(n));
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    queries_.push_back(q);
                }
                handler_(*this, static_cast<int>(i), q);
            }
        }
    }

    std::vector<int> fds_;
    Handler handler_;
    sockaddr_in asker_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Bytes> queries_;
};

class DnsResolveLab : public vlab::LabTest {
protected:
    void SetUp() override {
        vlab::LabTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char* a : kResolvers)
            ASSERT_TRUE(lab().add_wan_host(a));
        ASSERT_TRUE(lab().add_wan_host(kStranger));
        setenv("VESTORILA_DNS_RESOLVERS", "192.0.2.53,192.0.2.54,192.0.2.55", 1);
        ASSERT_TRUE(resolvers_.open(lab().wan()));
    }
    void TearDown() override { unsetenv("VESTORILA_DNS_RESOLVERS"); }

    std::vector<std::string> resolve(const std::string& name, std::int64_t* took_ms = nullptr) {
        std::int64_t start = util::monotonic_ms();
        auto r = lab().client().in(
            [&] { return sock_dispatcher::domain_resovle(vlab::ipv4(vlab::kClientAddr), name); });
        if (took_ms)
            *took_ms = util::monotonic_ms() - start;
        return r;
    }

    Resolvers resolvers_;
};

// The first resolver is silent, the second answers (a CNAME and two A), the
// third answers later with another address: the second's addresses win.
TEST_F(DnsResolveLab, FirstUsableAnswerWins) {
    resolvers_.start([](Resolvers& r, int index, const Bytes& q) {
        if (index == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            r.reply(1, answer(q, {dnsb::ipv4(203, 0, 113, 7), dnsb::ipv4(203, 0, 113, 8)}, true));
        } else if (index == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            r.reply(2, answer(q, {dnsb::ipv4(203, 0, 113, 9)}));
        }
    });
    test_log::LogMark mark;
    auto addresses = resolve("game.example.org");
    EXPECT_EQ(addresses, (std::vector<std::string>{"203.0.113.7", "203.0.113.8"}));
    for (const char* a : kResolvers)
        EXPECT_TRUE(
            mark.has(std::string("send domain:game.example.org dns resolve pkg to ") + a + ":53"));
    EXPECT_TRUE(
        mark.has("tcp dns parse game.example.org domain_ip:203.0.113.7-203.0.113.8- "
                 "req_type:1 req_domain:game.example.org srvip:192.0.2.54 srcport:53"));

    // The same query went to all three: header, labels, type A, class IN.
    auto qs = resolvers_.wait_queries(3, std::chrono::seconds(30));
    ASSERT_EQ(qs.size(), 3u);
    Bytes want = {qs[0][0], qs[0][1], 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    dnsb::name(want, "game.example.org");
    want.insert(want.end(), {0, 1, 0, 1});
    for (const Bytes& q : qs)
        EXPECT_EQ(q, want);
}

// Answers from a stranger, with a wrong identifier, or without an address are
// passed over; the lookup goes on waiting and takes the good one.
TEST_F(DnsResolveLab, UnusableAnswersArePassedOver) {
    resolvers_.start([](Resolvers& r, int index, const Bytes& q) {
        if (index == 0) {
            r.reply(3, answer(q, {dnsb::ipv4(6, 6, 6, 6)}));            // stranger
            r.reply(0, answer(q, {dnsb::ipv4(6, 6, 6, 7)}, false, 1));  // wrong id
            r.reply(0, answer(q, {}));                                  // no address
        } else if (index == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            r.reply(2, answer(q, {dnsb::ipv4(203, 0, 113, 20)}));
        }
    });
    test_log::LogMark mark;
    EXPECT_EQ(resolve("play.example.net"), std::vector<std::string>{"203.0.113.20"});
    EXPECT_EQ(mark.count("tcp dns parse error. dnsserver:192.0.2.53:53"), 1u);
    EXPECT_FALSE(mark.has("6.6.6."));
    EXPECT_TRUE(mark.has("srvip:192.0.2.55 srcport:53"));
}

// Nobody answers: one wait of 500 ms. A name that cannot be sent ends at
// once; CR LF of a name never reach the log as line breaks.
TEST_F(DnsResolveLab, NoAnswerAndNamesTooLong) {
    resolvers_.start([](Resolvers&, int, const Bytes&) {});
    test_log::LogMark mark;
    std::int64_t took = 0;
    EXPECT_TRUE(resolve("bad\r\nname.example", &took).empty());
    EXPECT_GE(took, 480);
    EXPECT_LT(took, 1500);
    EXPECT_TRUE(mark.has("tcp domain bad\\r\\nname.example resovle failed."));
    EXPECT_FALSE(mark.has("bad\r\n"));

    std::string long_name;
    for (int i = 0; i < 4; ++i)
        long_name += std::string(58, 'a' + i) + ".";
    long_name += "abcdef";  // 4 * 59 + 6 = 242
    long_name.resize(238);
    std::size_t before = resolvers_.queries().size();
    EXPECT_TRUE(resolve(long_name, &took).empty());
    EXPECT_LT(took, 300);
    EXPECT_TRUE(mark.has("tcp domain " + long_name + " resovle failed."));
    EXPECT_TRUE(resolve(std::string(64, 'x') + ".example", &took).empty());  // label of 64
    EXPECT_LT(took, 300);

    long_name.resize(237);  // the longest name that can be sent: a 255-byte query
    resolve(long_name);
    auto qs = resolvers_.wait_queries(before + 3, std::chrono::seconds(30));
    ASSERT_EQ(qs.size(), before + 3 * 1);
    EXPECT_EQ(qs.back().size(), 255u);
}

}  // namespace

// The resolver list comes from the setting; entries that are not addresses
// are skipped; without a usable entry the built-in three are used.
TEST(DnsResolve, ResolverSetting) {
    auto text = [](const std::vector<std::uint32_t>& v) {
        std::string s;
        for (std::uint32_t a : v) {
            in_addr in{a};
            s += inet_ntoa(in);
            s += ' ';
        }
        return s;
    };
    setenv("VESTORILA_DNS_RESOLVERS", " 192.0.2.53, junk ,192.0.2.54,", 1);
    EXPECT_EQ(text(dns_resolver_addresses()), "192.0.2.53 192.0.2.54 ");
    setenv("VESTORILA_DNS_RESOLVERS", "nothing", 1);
    EXPECT_EQ(text(dns_resolver_addresses()), "114.114.114.114 114.114.115.115 8.8.4.4 ");
    unsetenv("VESTORILA_DNS_RESOLVERS");
}

TEST(DnsResolve, QueryBytes) {
    Bytes q = build_dns_query(0xbeef, "..a.example..");
    Bytes want = {0xbe, 0xef, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    dnsb::name(want, "a.example");
    want.insert(want.end(), {0, 1, 0, 1});
    EXPECT_EQ(q, want);
    EXPECT_TRUE(build_dns_query(1, std::string(64, 'a')).empty());
    EXPECT_EQ(build_dns_query(1, std::string(63, 'a')).size(), 12u + 1 + 63 + 1 + 4);
}
