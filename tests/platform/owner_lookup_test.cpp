// Owner lookup against real sockets held by a child process.
#include "platform/owner_lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ostream>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win_errors.h"

namespace {

sockaddr_storage make_addr(int family, const char* text, std::uint16_t port) {
    sockaddr_storage ss{};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, text, &in->sin_addr);
        in->sin_port = htons(port);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &in6->sin6_addr);
        in6->sin6_port = htons(port);
    }
    return ss;
}

std::uint16_t port_of(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
}

const sockaddr* sa(const sockaddr_storage& ss) {
    return reinterpret_cast<const sockaddr*>(&ss);
}

socklen_t sa_len(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

bool ipv6_loopback_usable() {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_storage a = make_addr(AF_INET6, "::1", 0);
    bool ok = bind(fd, sa(a), sa_len(a)) == 0;
    close(fd);
    return ok;
}

// A child process that opens a socket with `open_socket` (which returns the
// socket's local address), reports that address and holds the socket until
// the holder is destroyed.
class SocketHolder {
public:
    explicit SocketHolder(const std::function<sockaddr_storage()>& open_socket) {
        int report[2], hold[2];
        if (pipe2(report, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            close(hold[1]);
            sockaddr_storage local = open_socket();
            (void)!write(report[1], &local, sizeof(local));
            char c;
            (void)!read(hold[0], &c, 1);  // until the parent closes its end
            _exit(0);
        }
        close(report[1]);
        close(hold[0]);
        hold_fd_ = hold[1];
        ok_ = read(report[0], &local_, sizeof(local_)) == sizeof(local_) &&
              local_.ss_family != AF_UNSPEC;
        close(report[0]);
    }
    ~SocketHolder() {
        if (hold_fd_ >= 0)
            close(hold_fd_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    const sockaddr_storage& local() const { return local_; }

private:
    pid_t pid_ = -1;
    int hold_fd_ = -1;
    bool ok_ = false;
    sockaddr_storage local_{};
};

sockaddr_storage local_of(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss;
}

int bound_socket(int family, int type, const char* addr, bool v6only = true) {
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (family == AF_INET6) {
        int on = v6only ? 1 : 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    }
    sockaddr_storage a = make_addr(family, addr, 0);
    if (bind(fd, sa(a), sa_len(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Listener {
    int fd = -1;
    sockaddr_storage addr{};
    Listener(int family, const char* text, bool v6only = true) {
        fd = bound_socket(family, SOCK_STREAM, text, v6only);
        if (fd >= 0) {
            listen(fd, 4);
            addr = local_of(fd);
        }
    }
    ~Listener() {
        if (fd >= 0)
            close(fd);
    }
};

struct TcpCase {
    const char* name;
    int listen_family;
    const char* listen_addr;
    bool listen_v6only;
    int client_family;
    const char* connect_addr;  // as the client dials it
    int query_family;          // how the looker-up names the ends
    const char* query_client_addr;
    const char* query_server_addr;
    int expect_table;
};

// A case prints as its name, so that test names stay the same from build to
// build (the default printer shows the record's bytes, pointers included).
void PrintTo(const TcpCase& c, std::ostream* os) {
    *os << c.name;
}

class OwnerLookupTcp : public ::testing::TestWithParam<TcpCase> {};

TEST_P(OwnerLookupTcp, FindsConnectedSocketAndItsProcess) {
    const TcpCase& c = GetParam();
    if ((c.listen_family == AF_INET6 || c.client_family == AF_INET6) && !ipv6_loopback_usable())
        GTEST_SKIP() << "no IPv6 loopback";
    Listener server(c.listen_family, c.listen_addr, c.listen_v6only);
    ASSERT_GE(server.fd, 0);
    const std::uint16_t server_port = port_of(server.addr);

    SocketHolder child([&] {
        int fd = socket(c.client_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage to = make_addr(c.client_family, c.connect_addr, server_port);
        if (connect(fd, sa(to), sa_len(to)) != 0)
            return sockaddr_storage{};
        return local_of(fd);
    });
    ASSERT_TRUE(child.ok());
    const std::uint16_t client_port = port_of(child.local());

    sockaddr_storage local = make_addr(c.query_family, c.query_client_addr, client_port);
    sockaddr_storage remote = make_addr(c.query_family, c.query_server_addr, server_port);
    plat::SocketIdentity id;
    ASSERT_EQ(plat::find_socket(IPPROTO_TCP, sa(local), sa(remote), plat::kMatchExact, &id), 0u);
    EXPECT_NE(id.inode, 0u);
    EXPECT_EQ(id.uid, getuid());
    EXPECT_EQ(id.family, c.expect_table);
    EXPECT_EQ(id.state, 1);  // established

    EXPECT_EQ(plat::find_socket_owner(id.inode), child.pid());
    EXPECT_EQ(plat::find_socket_owner(id.inode, {getpid(), child.pid()}), child.pid());
    EXPECT_TRUE(plat::process_holds_socket(child.pid(), id.inode));
    EXPECT_FALSE(plat::process_holds_socket(getpid(), id.inode));

    // Our end of the connection: found once accepted (a queued connection has
    // no inode yet), and a socket of its own.
    plat::SocketIdentity other;
    EXPECT_EQ(plat::find_socket(IPPROTO_TCP, sa(remote), sa(local), plat::kMatchExact, &other),
              plat::kErrorNotFound);
    int accepted = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(plat::find_socket(IPPROTO_TCP, sa(remote), sa(local), plat::kMatchExact, &other), 0u);
    EXPECT_NE(other.inode, id.inode);
    EXPECT_EQ(plat::find_socket_owner(other.inode, {child.pid()}), getpid());
    close(accepted);

    // A wrong remote port finds nothing.
    sockaddr_storage wrong =
        make_addr(c.query_family, c.query_server_addr, static_cast<std::uint16_t>(server_port ^ 1));
    EXPECT_EQ(plat::find_socket(IPPROTO_TCP, sa(local), sa(wrong), plat::kMatchExact, &id),
              plat::kErrorNotFound);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, OwnerLookupTcp,
    ::testing::Values(TcpCase{"ipv4", AF_INET, "127.0.0.1", true, AF_INET, "127.0.0.1", AF_INET,
                              "127.0.0.1", "127.0.0.1", AF_INET},
                      TcpCase{"ipv6", AF_INET6, "::1", true, AF_INET6, "::1", AF_INET6, "::1",
                              "::1", AF_INET6},
                      // A dual-stack client socket dialling an IPv4 address sits in the IPv6
                      // table as ::ffff:127.0.0.1 and is found by its IPv4 name.
                      TcpCase{"dual_stack", AF_INET6, "::", false, AF_INET6, "::ffff:127.0.0.1",
                              AF_INET, "127.0.0.1", "127.0.0.1", AF_INET6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OwnerLookupTcp, ListenerFoundByLocalEndOnly) {
    Listener server(AF_INET, "127.0.0.1");
    ASSERT_GE(server.fd, 0);
    plat::SocketIdentity id;
    ASSERT_EQ(plat::find_socket(IPPROTO_TCP, sa(server.addr), nullptr, plat::kMatchExact, &id), 0u);
    EXPECT_EQ(id.state, 10);  // listen
    EXPECT_TRUE(plat::process_holds_socket(getpid(), id.inode));
    EXPECT_EQ(plat::find_socket_owner(id.inode, {getpid()}), getpid());
}

struct UdpCase {
    const char* name;
    int family;
    const char* bind_addr;
    bool v6only;
    int query_family;
    const char* query_addr;
    unsigned match;
    bool found;
};

void PrintTo(const UdpCase& c, std::ostream* os) {
    *os << c.name;
}

class OwnerLookupUdp : public ::testing::TestWithParam<UdpCase> {};

TEST_P(OwnerLookupUdp, UnconnectedSocket) {
    const UdpCase& c = GetParam();
    if ((c.family == AF_INET6 || c.query_family == AF_INET6) && !ipv6_loopback_usable())
        GTEST_SKIP() << "no IPv6 loopback";
    SocketHolder child([&] {
        int fd = bound_socket(c.family, SOCK_DGRAM, c.bind_addr, c.v6only);
        return fd < 0 ? sockaddr_storage{} : local_of(fd);
    });
    ASSERT_TRUE(child.ok());
    // A flow from the socket's port to some peer on loopback.
    sockaddr_storage local = make_addr(c.query_family, c.query_addr, port_of(child.local()));
    sockaddr_storage peer =
        make_addr(c.query_family, c.query_family == AF_INET ? "127.0.0.9" : "::1", 4242);
    plat::SocketIdentity id;
    std::uint32_t rc = plat::find_socket(IPPROTO_UDP, sa(local), sa(peer), c.match, &id);
    if (!c.found) {
        EXPECT_EQ(rc, plat::kErrorNotFound);
        return;
    }
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(id.uid, getuid());
    EXPECT_EQ(plat::find_socket_owner(id.inode, {}), child.pid());
}

constexpr unsigned kLoose = plat::kMatchWildcardLocal | plat::kMatchUnconnected;

INSTANTIATE_TEST_SUITE_P(
    Tables, OwnerLookupUdp,
    ::testing::Values(
        UdpCase{"ipv4_bound", AF_INET, "127.0.0.1", true, AF_INET, "127.0.0.1",
                plat::kMatchUnconnected, true},
        UdpCase{"ipv4_exact_needs_connected", AF_INET, "127.0.0.1", true, AF_INET, "127.0.0.1",
                plat::kMatchExact, false},
        UdpCase{"ipv4_any_needs_wildcard", AF_INET, "0.0.0.0", true, AF_INET, "127.0.0.1",
                plat::kMatchUnconnected, false},
        UdpCase{"ipv4_any", AF_INET, "0.0.0.0", true, AF_INET, "127.0.0.1", kLoose, true},
        UdpCase{"ipv6_bound", AF_INET6, "::1", true, AF_INET6, "::1", plat::kMatchUnconnected,
                true},
        UdpCase{"dual_stack_any_ipv4_flow", AF_INET6, "::", false, AF_INET, "127.0.0.1", kLoose,
                true},
        UdpCase{"ipv6_any_ipv6_flow", AF_INET6, "::", true, AF_INET6, "::1", kLoose, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OwnerLookup, ConnectedUdpMatchesItsPeerExactly) {
    SocketHolder child([] {
        int fd = bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.1");
        sockaddr_storage peer = make_addr(AF_INET, "127.0.0.7", 5353);
        connect(fd, sa(peer), sa_len(peer));
        return local_of(fd);
    });
    ASSERT_TRUE(child.ok());
    sockaddr_storage local = make_addr(AF_INET, "127.0.0.1", port_of(child.local()));
    sockaddr_storage peer = make_addr(AF_INET, "127.0.0.7", 5353);
    plat::SocketIdentity id;
    ASSERT_EQ(plat::find_socket(IPPROTO_UDP, sa(local), sa(peer), plat::kMatchExact, &id), 0u);
    EXPECT_EQ(plat::find_socket_owner(id.inode), child.pid());
    sockaddr_storage other = make_addr(AF_INET, "127.0.0.8", 5353);
    EXPECT_EQ(plat::find_socket(IPPROTO_UDP, sa(local), sa(other), plat::kMatchExact, &id),
              plat::kErrorNotFound);
}

TEST(OwnerLookup, BadArgumentsAndUnknownInode) {
    plat::SocketIdentity id;
    sockaddr_storage v4 = make_addr(AF_INET, "127.0.0.1", 1);
    sockaddr_storage v6 = make_addr(AF_INET6, "::1", 1);
    EXPECT_EQ(plat::find_socket(IPPROTO_ICMP, sa(v4), nullptr, 0, &id),
              plat::kErrorInvalidParameter);
    EXPECT_EQ(plat::find_socket(IPPROTO_TCP, nullptr, nullptr, 0, &id),
              plat::kErrorInvalidParameter);
    EXPECT_EQ(plat::find_socket(IPPROTO_TCP, sa(v4), sa(v6), 0, &id), plat::kErrorInvalidParameter);
    EXPECT_EQ(plat::find_socket_owner(0), 0);
    EXPECT_EQ(plat::find_socket_owner(~0ull >> 1, {getpid()}), 0);
    EXPECT_FALSE(plat::process_holds_socket(-1, 1));
}

// The single look-up by both ends: the very socket, whatever else shares a
// port; a closed socket is not found.
std::uint64_t inode_of(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

sockaddr_in v4_of(const sockaddr_storage& ss) {
    sockaddr_in in{};
    std::memcpy(&in, &ss, sizeof(in));
    return in;
}

TEST(ExactSocket, TcpConnectionsFoundExactlyNeverTheListener) {
    const int listener = bound_socket(AF_INET, SOCK_STREAM, "127.0.0.1");
    ASSERT_EQ(listen(listener, 4), 0);
    const sockaddr_in server = v4_of(local_of(listener));
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof(server)), 0);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const sockaddr_in near = v4_of(local_of(client));

    plat::SocketIdentity id;
    ASSERT_EQ(plat::exact_socket(IPPROTO_TCP, near, server, &id), 1);
    EXPECT_EQ(id.inode, inode_of(client));
    EXPECT_EQ(id.uid, geteuid());
    EXPECT_EQ(id.family, AF_INET);
    EXPECT_EQ(plat::exact_socket_inode(IPPROTO_TCP, server, near), inode_of(accepted));
    EXPECT_NE(inode_of(accepted), inode_of(listener));
    // A pair that is no connection: the kernel would offer the listener.
    sockaddr_in stranger = near;
    stranger.sin_port = htons(1);
    EXPECT_EQ(plat::exact_socket(IPPROTO_TCP, server, stranger, &id), 0);
    EXPECT_EQ(plat::exact_socket_inode(IPPROTO_TCP, server, stranger), 0u);

    // Reset at close: no socket left behind in time-wait or otherwise.
    linger hard{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(client);
    EXPECT_EQ(plat::exact_socket(IPPROTO_TCP, near, server, &id), 0);
    close(accepted);
    close(listener);
}

TEST(ExactSocket, UdpReceiverOfADatagramBoundAnyOrConnected) {
    const int any = bound_socket(AF_INET, SOCK_DGRAM, "0.0.0.0");
    const sockaddr_in any_end = v4_of(local_of(any));
    sockaddr_in local = any_end;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const sockaddr_in from = v4_of(make_addr(AF_INET, "127.0.0.9", 4000));
    EXPECT_EQ(plat::exact_socket_inode(IPPROTO_UDP, local, from), inode_of(any));

    const int connected = bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.1");
    const sockaddr_in peer = v4_of(make_addr(AF_INET, "127.0.0.7", 5353));
    ASSERT_EQ(connect(connected, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)), 0);
    const sockaddr_in near = v4_of(local_of(connected));
    plat::SocketIdentity id;
    ASSERT_EQ(plat::exact_socket(IPPROTO_UDP, near, peer, &id), 1);
    EXPECT_EQ(id.inode, inode_of(connected));
    EXPECT_TRUE(plat::process_holds_socket(getpid(), id.inode));
    const sockaddr_in other = v4_of(make_addr(AF_INET, "127.0.0.8", 5353));
    EXPECT_EQ(plat::exact_socket(IPPROTO_UDP, near, other, &id), 0);

    close(connected);
    close(any);
    EXPECT_EQ(plat::exact_socket(IPPROTO_UDP, near, peer, &id), 0);
    EXPECT_EQ(plat::exact_socket_inode(IPPROTO_UDP, local, from), 0u);
    EXPECT_EQ(plat::exact_socket(IPPROTO_ICMP, near, peer, &id), -1);
}

// A socket made for another user (its uid is the file system uid at its
// creation), bound to `port` of 0.0.0.0 (or :: when IPv6) with SO_REUSEADDR,
// bound to `link` when given. -1 on failure.
int others_socket(uid_t uid, int family, int type, std::uint16_t port, const char* link,
                  bool v6only = false) {
    setfsuid(uid);
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    setfsuid(0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (family == AF_INET6) {
        int only = v6only ? 1 : 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
    }
    if (link && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, link,
                           static_cast<socklen_t>(std::strlen(link))) != 0) {
        close(fd);
        return -1;
    }
    const sockaddr_storage a = make_addr(family, family == AF_INET ? "0.0.0.0" : "::", port);
    if (bind(fd, sa(a), sa_len(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool names_uid(const std::vector<plat::SocketIdentity>& ids, uid_t uid) {
    for (const plat::SocketIdentity& id : ids)
        if (id.uid == uid)
            return true;
    return false;
}

// Another user's socket takes the acting user's port through SO_REUSEADDR,
// bound to the link its datagrams go out of: asked with that link, the
// look-up finds it (without, the kernel passes over it and names the acting
// user's), and every sender on the port is named, whichever the look-up
// finds: bound to the link or to none, IPv4 or dual-stack IPv6; a socket
// bound to another link or IPv6-only is not.
TEST(ExactSocket, SocketsSharingAPortWithAnotherUserAreAllNamed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making another user's sockets needs root";
    constexpr uid_t kOther = 64871;
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    int on = 1;
    const int mine = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(setsockopt(mine, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
    const sockaddr_storage any = make_addr(AF_INET, "0.0.0.0", 0);
    ASSERT_EQ(bind(mine, sa(any), sa_len(any)), 0);
    const std::uint16_t port = port_of(local_of(mine));
    const sockaddr_in local = v4_of(make_addr(AF_INET, "127.0.0.1", port));
    const sockaddr_in peer = v4_of(make_addr(AF_INET, "127.0.0.9", 4000));

    plat::SocketIdentity id;
    std::vector<plat::SocketIdentity> senders;
    ASSERT_EQ(plat::udp_senders(local, lo, &senders), 0);
    ASSERT_EQ(senders.size(), 1u);
    EXPECT_EQ(senders[0].inode, inode_of(mine));

    const int bound = others_socket(kOther, AF_INET, SOCK_DGRAM, port, "lo");
    ASSERT_GE(bound, 0) << std::strerror(errno);
    ASSERT_EQ(plat::exact_socket(IPPROTO_UDP, local, peer, &id, lo), 1);
    EXPECT_EQ(id.inode, inode_of(bound));
    EXPECT_EQ(id.uid, kOther);
    EXPECT_EQ(id.bound_interface, lo);
    ASSERT_EQ(plat::exact_socket(IPPROTO_UDP, local, peer, &id), 1);
    EXPECT_EQ(id.inode, inode_of(mine));
    ASSERT_EQ(plat::udp_senders(local, lo, &senders), 0);
    EXPECT_EQ(senders.size(), 2u);
    EXPECT_TRUE(names_uid(senders, kOther));
    // Bound to a link the datagram did not go out of: not a sender.
    ASSERT_EQ(plat::udp_senders(local, lo + 1000, &senders), 0);
    EXPECT_FALSE(names_uid(senders, kOther));
    close(bound);

    // Bound to no link, with the acting user's socket connected to the
    // destination: the kernel's look-up names the acting user's alone.
    ASSERT_EQ(connect(mine, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)), 0);
    const int plain = others_socket(kOther, AF_INET, SOCK_DGRAM, port, nullptr);
    ASSERT_GE(plain, 0) << std::strerror(errno);
    ASSERT_EQ(plat::exact_socket(IPPROTO_UDP, local, peer, &id, lo), 1);
    EXPECT_EQ(id.inode, inode_of(mine));
    ASSERT_EQ(plat::udp_senders(local, lo, &senders), 0);
    EXPECT_TRUE(names_uid(senders, kOther));
    close(plain);

    if (ipv6_loopback_usable()) {
        const int only = others_socket(kOther, AF_INET6, SOCK_DGRAM, port, nullptr, true);
        ASSERT_GE(only, 0) << std::strerror(errno);
        ASSERT_EQ(plat::udp_senders(local, lo, &senders), 0);
        EXPECT_FALSE(names_uid(senders, kOther));
        close(only);
        const int dual = others_socket(kOther, AF_INET6, SOCK_DGRAM, port, "lo");
        ASSERT_GE(dual, 0) << std::strerror(errno);
        ASSERT_EQ(plat::udp_senders(local, lo, &senders), 0);
        EXPECT_TRUE(names_uid(senders, kOther));
        close(dual);
    }
    ASSERT_EQ(plat::udp_senders(local, lo, &senders), 0);
    EXPECT_EQ(senders.size(), 1u);
    close(mine);
}

// A TCP connection bound to a link is found only when the look-up names
// that link, as the adapter's flows now ask.
TEST(ExactSocket, TcpConnectionBoundToTheLinkFoundByItsLink) {
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    const int listener = bound_socket(AF_INET, SOCK_STREAM, "127.0.0.1");
    ASSERT_EQ(listen(listener, 4), 0);
    const sockaddr_in server = v4_of(local_of(listener));
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (setsockopt(client, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2) != 0)
        GTEST_SKIP() << "SO_BINDTODEVICE: " << std::strerror(errno);
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof(server)), 0);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const sockaddr_in near = v4_of(local_of(client));
    plat::SocketIdentity id;
    EXPECT_EQ(plat::exact_socket(IPPROTO_TCP, near, server, &id), 0);
    ASSERT_EQ(plat::exact_socket(IPPROTO_TCP, near, server, &id, lo), 1);
    EXPECT_EQ(id.inode, inode_of(client));
    EXPECT_EQ(id.bound_interface, lo);
    close(accepted);
    close(client);
    close(listener);
}

}  // namespace

namespace {

// Descriptors seen at an earlier search are read after new ones, never
// skipped: a socket opened on a number that was seen holding another one
// (closed and reused) is still found, and a closed socket is not.
TEST(ProcessHoldsSocket, FoundOnNewAndOnReusedDescriptors) {
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i)
        fds.push_back(bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.1"));
    for (int fd : fds)
        EXPECT_TRUE(plat::process_holds_socket(getpid(), inode_of(fd))) << fd;

    // The lowest free number goes to the next socket: the one just closed.
    const int reused = fds[5];
    const std::uint64_t closed = inode_of(reused);
    close(reused);
    fds[5] = bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.1");
    ASSERT_EQ(fds[5], reused);
    EXPECT_TRUE(plat::process_holds_socket(getpid(), inode_of(fds[5])));
    EXPECT_FALSE(plat::process_holds_socket(getpid(), closed));

    // A number never seen before, then the earlier ones again.
    fds.push_back(bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.1"));
    EXPECT_TRUE(plat::process_holds_socket(getpid(), inode_of(fds.back())));
    EXPECT_TRUE(plat::process_holds_socket(getpid(), inode_of(fds[0])));
    EXPECT_TRUE(plat::process_holds_socket(getpid(), inode_of(fds[39])));
    const std::uint64_t first = inode_of(fds[0]);
    for (int fd : fds)
        close(fd);
    EXPECT_FALSE(plat::process_holds_socket(getpid(), first));
}

}  // namespace

namespace {

// A child that, when told, opens `count` UDP sockets on 127.0.0.1, reports
// their ports and holds them until it is destroyed.
class ManySockets {
public:
    explicit ManySockets(int count) : count_(count) {
        int go[2], report[2], hold[2];
        if (pipe2(go, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0 ||
            pipe2(hold, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only its own pipes: an end of another child's hold pipe kept
            // here would keep that child from ever seeing its end.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != go[0] && fd != report[1] && fd != hold[0])
                    close(fd);
            char c;
            (void)!read(go[0], &c, 1);
            for (int i = 0; i < count; ++i) {
                const int fd = bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.1");
                const std::uint16_t port = fd < 0 ? 0 : port_of(local_of(fd));
                (void)!write(report[1], &port, sizeof(port));
            }
            (void)!read(hold[0], &c, 1);
            _exit(0);
        }
        close(go[0]);
        close(report[1]);
        close(hold[0]);
        go_fd_ = go[1];
        report_fd_ = report[0];
        hold_fd_ = hold[1];
    }
    ~ManySockets() {
        for (int fd : {go_fd_, report_fd_, hold_fd_})
            if (fd >= 0)
                close(fd);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

    // Opens the sockets; their identities (inode, uid) in the order opened.
    std::vector<plat::SocketIdentity> open() {
        std::vector<plat::SocketIdentity> ids;
        (void)!write(go_fd_, "g", 1);
        for (int i = 0; i < count_; ++i) {
            std::uint16_t port = 0;
            if (read(report_fd_, &port, sizeof(port)) != sizeof(port) || port == 0)
                return {};
            const sockaddr_storage local = make_addr(AF_INET, "127.0.0.1", port);
            plat::SocketIdentity id;
            if (plat::find_socket(IPPROTO_UDP, sa(local), nullptr, plat::kMatchExact, &id) != 0)
                return {};
            ids.push_back(id);
        }
        return ids;
    }

private:
    int count_;
    pid_t pid_ = -1;
    int go_fd_ = -1;
    int report_fd_ = -1;
    int hold_fd_ = -1;
};

// Looks every socket's owner up at once, one thread each, all released
// together; the owners found, in the order of `ids`.
std::vector<pid_t> owners_at_once(const std::vector<plat::SocketIdentity>& ids) {
    std::vector<pid_t> found(ids.size(), -1);
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return go; });
            }
            found[i] = plat::find_socket_owner(ids[i].inode, ids[i].uid, {});
        });
    }
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    for (std::thread& t : threads)
        t.join();
    return found;
}

// Flows opened together by several programs all miss the table at once:
// they share one walk of /proc and each still gets its own program. Then a
// program started since opens a burst of sockets: they are all in the one
// walk made after them.
TEST(SharedOwnerLookup, ConcurrentLookUpsShareOneWalkAndEachGetsItsOwnProcess) {
    std::vector<std::unique_ptr<ManySockets>> programs;
    std::vector<plat::SocketIdentity> ids;
    std::vector<pid_t> expected;
    for (int p = 0; p < 4; ++p) {
        programs.push_back(std::make_unique<ManySockets>(20));
        ASSERT_GT(programs.back()->pid(), 0);
        const std::vector<plat::SocketIdentity> opened = programs.back()->open();
        ASSERT_EQ(opened.size(), 20u);
        for (const plat::SocketIdentity& id : opened) {
            ids.push_back(id);
            expected.push_back(programs.back()->pid());
        }
    }
    std::uint64_t walks = plat::shared_owner_walks();
    EXPECT_EQ(owners_at_once(ids), expected);
    EXPECT_EQ(plat::shared_owner_walks() - walks, 1u) << "80 concurrent look-ups";

    // Answered from the table now, each checked against the process.
    walks = plat::shared_owner_walks();
    EXPECT_EQ(owners_at_once(ids), expected);
    EXPECT_EQ(plat::shared_owner_walks(), walks);

    ManySockets burst(60);
    ASSERT_GT(burst.pid(), 0);
    const std::vector<plat::SocketIdentity> fresh = burst.open();
    ASSERT_EQ(fresh.size(), 60u);
    walks = plat::shared_owner_walks();
    EXPECT_EQ(owners_at_once(fresh), std::vector<pid_t>(fresh.size(), burst.pid()));
    EXPECT_EQ(plat::shared_owner_walks() - walks, 1u) << "a burst of a new process";

    // A program that ended: its sockets are in the table still, and have no
    // owner.
    const std::vector<plat::SocketIdentity> gone(ids.begin(), ids.begin() + 20);
    programs.front().reset();
    EXPECT_EQ(owners_at_once(gone), std::vector<pid_t>(gone.size(), 0));
}

}  // namespace
