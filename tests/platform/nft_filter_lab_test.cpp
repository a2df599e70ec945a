// The adapter's netfilter table in the lab's "client": the link vc0 plays the
// adapter. Sockets of users other than the acting one never get a packet out
// through it, however they reach it (routed, bound to the link, sent with
// IP_UNICAST_IF, bound to the link's address; IPv4 and IPv6, UDP and TCP);
// the acting user's and the one pass (a user's queries to one address and
// port) do; other links are untouched, and the kernel's own answers (a reset,
// a port-unreachable error) leave through the link. The table replaces
// itself whole and goes without a trace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/nft_filter.h"
#include "tests/lab/lab_fixture.h"

namespace {

constexpr uid_t kActing = 64981;
constexpr uid_t kResolver = 64982;
constexpr uid_t kStranger = 64983;
constexpr const char* kLinkAddr6 = "2001:db8:99::2";
constexpr const char* kPeerAddr6 = "2001:db8:99::1";
constexpr const char* kOtherLink = "other0";
constexpr const char* kOtherPeer = "10.99.0.2";

// How the socket finds its way to the link.
enum class Way { kRouted, kBoundToDevice, kUnicastIf, kBoundToAddress };

struct Send {
    const char* name;
    uid_t uid;
    int type;  // SOCK_DGRAM or SOCK_STREAM
    Way way;
    const char* to;
    std::uint16_t port;
    bool leaves;  // whether the packet gets out
};

// Result of one attempt, from the child's exit status.
enum : int { kLeft = 0, kDropped = 1, kSetUpFailed = 2 };

class NftFilterLab : public vlab::LabTest {
protected:
    void SetUp() override {
        vlab::LabTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::string why;
        ASSERT_TRUE(lab().client().ip({"-6", "addr", "add", std::string(kLinkAddr6) + "/64", "dev",
                                       vlab::kClientLink, "nodad"},
                                      &why))
            << why;
        ASSERT_TRUE(lab().client().ip(
            {"link", "add", kOtherLink, "type", "veth", "peer", "name", "other1"}, &why))
            << why;
        ASSERT_TRUE(lab().client().ip({"link", "set", "other1", "up"}, &why)) << why;
        ASSERT_TRUE(lab().client().ip({"addr", "add", "10.99.0.1/24", "dev", kOtherLink}, &why))
            << why;
        ASSERT_TRUE(lab().client().ip({"link", "set", kOtherLink, "up"}, &why)) << why;
        index_ = lab().client().in([] { return if_nametoindex(vlab::kClientLink); });
        ASSERT_NE(index_, 0u);
    }

    plat::AdapterFilter filter() const {
        plat::AdapterFilter f;
        f.if_index = index_;
        f.acting_uid = kActing;
        f.passes.push_back(plat::FilterPass{kResolver, vlab::ipv4(vlab::kGatewayAddr), 53});
        return f;
    }

    // One attempt in a process of its own in "client" as the user.
    int attempt(const Send& s) {
        return lab().client().in([&] {
            const pid_t pid = fork();
            if (pid == 0)
                _exit(attempt_here(s));
            int status = 0;
            if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
                return -1;
            return WEXITSTATUS(status);
        });
    }

    static int attempt_here(const Send& s) {
        if (setresgid(s.uid, s.uid, s.uid) != 0 || setresuid(s.uid, s.uid, s.uid) != 0)
            return kSetUpFailed;
        const bool v6 = std::strchr(s.to, ':') != nullptr;
        const int fd = socket(v6 ? AF_INET6 : AF_INET, s.type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return kSetUpFailed;
        sockaddr_storage to{};
        socklen_t to_len = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(s.port);
            inet_pton(AF_INET6, s.to, &a->sin6_addr);
            to_len = sizeof(*a);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            a->sin_port = htons(s.port);
            inet_pton(AF_INET, s.to, &a->sin_addr);
            to_len = sizeof(*a);
        }
        const unsigned index = if_nametoindex(vlab::kClientLink);
        switch (s.way) {
            case Way::kRouted:
                break;
            case Way::kBoundToDevice:
                if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, vlab::kClientLink,
                               std::strlen(vlab::kClientLink)) != 0)
                    return kSetUpFailed;
                break;
            case Way::kUnicastIf: {
                // Both options take the index in network order.
                const std::uint32_t be = htonl(index);
                const int ok = v6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &be, sizeof be)
                                  : setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &be, sizeof be);
                if (ok != 0)
                    return kSetUpFailed;
                break;
            }
            case Way::kBoundToAddress: {
                sockaddr_storage local{};
                socklen_t len = 0;
                if (v6) {
                    auto* a = reinterpret_cast<sockaddr_in6*>(&local);
                    a->sin6_family = AF_INET6;
                    inet_pton(AF_INET6, kLinkAddr6, &a->sin6_addr);
                    len = sizeof(*a);
                } else {
                    auto* a = reinterpret_cast<sockaddr_in*>(&local);
                    a->sin_family = AF_INET;
                    inet_pton(AF_INET, vlab::kClientAddr, &a->sin_addr);
                    len = sizeof(*a);
                }
                if (bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0)
                    return kSetUpFailed;
                break;
            }
        }
        if (s.type == SOCK_DGRAM) {
            // A dropped datagram fails its send at once.
            const ssize_t n = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), to_len);
            return n == 1 ? kLeft : errno == EPERM ? kDropped : kSetUpFailed;
        }
        // A connect: nothing listens in "wan", whose reset comes at once when
        // the SYN got out; a dropped SYN leaves the connect waiting.
        fcntl(fd, F_SETFL, O_NONBLOCK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) == 0)
            return kLeft;
        if (errno != EINPROGRESS)
            return errno == ECONNREFUSED ? kLeft : errno == EPERM ? kDropped : kSetUpFailed;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 1500) != 1)
            return kDropped;
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        return err == ECONNREFUSED || err == 0 ? kLeft : kSetUpFailed;
    }

    unsigned index_ = 0;
};

TEST_F(NftFilterLab, OnlyTheActingUsersSocketsAndThePassLeaveThroughTheLink) {
    ASSERT_EQ(lab().client().in([&] { return plat::add_adapter_filter(filter()); }), 0);
    EXPECT_TRUE(lab().client().in([] { return plat::adapter_filter_exists(); }));

    const char* gateway = vlab::kGatewayAddr;
    const Send cases[] = {
        {"acting, routed", kActing, SOCK_DGRAM, Way::kRouted, gateway, 9999, true},
        {"acting, bound to the link", kActing, SOCK_DGRAM, Way::kBoundToDevice, gateway, 9999,
         true},
        {"acting, TCP", kActing, SOCK_STREAM, Way::kBoundToDevice, gateway, 9, true},
        {"acting, IPv6", kActing, SOCK_DGRAM, Way::kBoundToDevice, kPeerAddr6, 9999, true},
        {"stranger, routed", kStranger, SOCK_DGRAM, Way::kRouted, gateway, 9999, false},
        {"stranger, bound to the link", kStranger, SOCK_DGRAM, Way::kBoundToDevice, gateway, 9999,
         false},
        {"stranger, IP_UNICAST_IF", kStranger, SOCK_DGRAM, Way::kUnicastIf, gateway, 9999, false},
        {"stranger, bound to the link's address", kStranger, SOCK_DGRAM, Way::kBoundToAddress,
         gateway, 9999, false},
        {"stranger, TCP bound to the link", kStranger, SOCK_STREAM, Way::kBoundToDevice, gateway, 9,
         false},
        {"stranger, IPv6 bound to the link", kStranger, SOCK_DGRAM, Way::kBoundToDevice, kPeerAddr6,
         9999, false},
        {"stranger, IPv6 IPV6_UNICAST_IF", kStranger, SOCK_DGRAM, Way::kUnicastIf, kPeerAddr6, 9999,
         false},
        {"stranger, IPv6 bound to the link's address", kStranger, SOCK_DGRAM, Way::kBoundToAddress,
         kPeerAddr6, 9999, false},
        {"root, bound to the link", 0, SOCK_DGRAM, Way::kBoundToDevice, gateway, 9999, false},
        {"stranger, another link", kStranger, SOCK_DGRAM, Way::kRouted, kOtherPeer, 9999, true},
        {"the pass's user to its address and port", kResolver, SOCK_DGRAM, Way::kBoundToDevice,
         gateway, 53, true},
        {"the pass's user over TCP", kResolver, SOCK_STREAM, Way::kBoundToDevice, gateway, 53,
         true},
        {"the pass's user to another port", kResolver, SOCK_DGRAM, Way::kBoundToDevice, gateway, 54,
         false},
        {"the pass's user to another address", kResolver, SOCK_DGRAM, Way::kBoundToDevice,
         "198.51.100.7", 53, false},
    };
    for (const Send& s : cases) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(attempt(s), s.leaves ? kLeft : kDropped);
    }
    const long long drops = lab().client().in([] { return plat::adapter_filter_drops(); });
    EXPECT_GE(drops, 9);

    // Made again: the old table is replaced whole, the rules hold.
    ASSERT_EQ(lab().client().in([&] { return plat::add_adapter_filter(filter()); }), 0);
    EXPECT_EQ(attempt(cases[0]), kLeft);
    EXPECT_EQ(attempt(cases[5]), kDropped);
    EXPECT_EQ(lab().client().in([] { return plat::adapter_filter_drops(); }), 1);

    // Removed: every socket leaves again; a second removal finds nothing.
    EXPECT_EQ(lab().client().in([] { return plat::remove_adapter_filter(); }), 0);
    EXPECT_FALSE(lab().client().in([] { return plat::adapter_filter_exists(); }));
    EXPECT_EQ(attempt(cases[5]), kLeft);
    EXPECT_EQ(lab().client().in([] { return plat::remove_adapter_filter(); }), 0);
    EXPECT_EQ(lab().client().in([] { return plat::adapter_filter_drops(); }), -1);
}

// The kernel's own answers carry no user's socket: a reset to a connect and a
// port-unreachable error to a datagram, both to closed ports of "client",
// reach "wan" through the filtered link.
TEST_F(NftFilterLab, TheKernelsOwnAnswersLeave) {
    ASSERT_EQ(lab().client().in([&] { return plat::add_adapter_filter(filter()); }), 0);
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(type == SOCK_STREAM ? "reset" : "port unreachable");
        const int err = lab().wan().in([type] {
            const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(9);
            inet_pton(AF_INET, vlab::kClientAddr, &to.sin_addr);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                const int e = errno;
                close(fd);
                return e;
            }
            if (send(fd, "x", 1, 0) != 1) {
                close(fd);
                return -1;
            }
            pollfd p{fd, POLLIN, 0};
            char c;
            const int r = poll(&p, 1, 3000) == 1 && recv(fd, &c, 1, 0) < 0 ? errno : 0;
            close(fd);
            return r;
        });
        EXPECT_EQ(err, ECONNREFUSED);
    }
    EXPECT_EQ(lab().client().in([] { return plat::adapter_filter_drops(); }), 0);
    EXPECT_EQ(lab().client().in([] { return plat::remove_adapter_filter(); }), 0);
}

}  // namespace
