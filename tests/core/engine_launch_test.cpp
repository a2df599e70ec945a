// Launch decisions and the owner check of the engine's connection.
#include "vestorila/core/engine_launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/core/core_test_support.h"

namespace {

std::string cap_blob(std::uint32_t magic, std::uint32_t permitted, int rootid = -1) {
    std::string b;
    auto le = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    le(magic);
    le(permitted);
    le(0);  // inheritable
    le(0);  // upper words
    le(0);
    if (rootid >= 0)
        le(static_cast<std::uint32_t>(rootid));
    return b;
}

TEST(EngineLaunch, FileCapabilities) {
    if (geteuid() != 0)
        GTEST_SKIP() << "writing file capabilities needs root";
    coretest::TempDir dir;
    const std::string file = dir.path() + "ove_trin";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_FALSE(core::engine_file_has_capabilities(file));  // none at all

    const std::uint32_t kV2 = 0x02000000, kV3 = 0x03000000, kEff = 1;
    const std::uint32_t admin = 1u << 12, raw = 1u << 13;
    struct Case {
        const char* name;
        std::string blob;
        bool want;
    } cases[] = {
        {"both, effective", cap_blob(kV2 | kEff, admin | raw), true},
        {"both and more", cap_blob(kV2 | kEff, admin | raw | 1u), true},
        {"not effective", cap_blob(kV2, admin | raw), false},
        {"raw only", cap_blob(kV2 | kEff, raw), false},
        {"admin only", cap_blob(kV2 | kEff, admin), false},
        {"v3, root of this namespace", cap_blob(kV3 | kEff, admin | raw, 0), true},
        {"v3, another namespace's root", cap_blob(kV3 | kEff, admin | raw, 100000), false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(setxattr(file.c_str(), "security.capability", c.blob.data(), c.blob.size(), 0), 0)
            << c.name << ": " << std::strerror(errno);
        EXPECT_EQ(core::engine_file_has_capabilities(file), c.want) << c.name;
    }
    EXPECT_FALSE(core::engine_file_has_capabilities(dir.path() + "missing"));
}

// A child process that connects to `port` and holds the connection until
// told to go (by closing the pipe).
struct Dialer {
    pid_t pid = -1;
    int hold = -1;
    Dialer(std::uint16_t port_network_order) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(p[1]);
            int fd = coretest::connect_loopback(port_network_order);
            char c;
            (void)!read(p[0], &c, 1);
            if (fd >= 0)
                close(fd);
            _exit(0);
        }
        close(p[0]);
        hold = p[1];
    }
    ~Dialer() {
        if (hold >= 0)
            close(hold);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

TEST(EngineLaunch, PeerCheckMatchesTheLaunchedProcessOnly) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener, 4);

    Dialer engine(addr.sin_port);
    Dialer intruder(addr.sin_port);
    ASSERT_GT(engine.pid, 0);
    ASSERT_GT(intruder.pid, 0);
    for (int i = 0; i < 2; ++i) {
        sockaddr_in peer{}, local{};
        socklen_t pl = sizeof(peer), ll = sizeof(local);
        int s = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
        ASSERT_GE(s, 0);
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll);
        const bool is_engine = core::is_engine_peer(engine.pid, false, peer, local);
        const bool is_intruder = core::is_engine_peer(intruder.pid, false, peer, local);
        EXPECT_NE(is_engine, is_intruder) << "exactly one of the two holds each connection";
        // Elevated: a uid-0 socket of the launched process while it runs (as
        // root every table is readable, so the holder counts too).
        EXPECT_EQ(core::is_engine_peer(engine.pid, true, peer, local), geteuid() == 0 && is_engine);
        // Our own end of the connection is never the peer.
        EXPECT_FALSE(core::is_engine_peer(getpid(), false, peer, local));
        close(s);
    }
    close(listener);
}

TEST(EngineLaunch, PeerSocketIsFoundByItsOwnAddresses) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener, 4);
    const int dialer = coretest::connect_loopback(addr.sin_port);
    ASSERT_GE(dialer, 0);
    sockaddr_in peer{}, local{};
    socklen_t pl = sizeof(peer), ll = sizeof(local);
    const int s = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll);

    plat::SocketIdentity id;
    ASSERT_TRUE(core::find_peer_socket(peer, local, &id));
    struct stat st {};
    ASSERT_EQ(fstat(dialer, &st), 0);
    EXPECT_EQ(id.inode, st.st_ino) << "the dialling socket, not ours or the listener";
    EXPECT_EQ(id.uid, geteuid());
    EXPECT_EQ(core::engine_socket_uid(false), geteuid());
    EXPECT_EQ(core::engine_socket_uid(true), 0u);

    // A port nobody dialled from: nothing (not the listener either).
    sockaddr_in other = peer;
    other.sin_port = addr.sin_port;
    EXPECT_FALSE(core::find_peer_socket(other, local, &id));
    close(dialer);
    close(s);
    close(listener);
}

TEST(EngineLaunch, ProcessAliveSeesAnUnreapedChildAsEnded) {
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    for (int i = 0; i < 6000 && core::process_alive(child); ++i)
        usleep(5000);
    EXPECT_FALSE(core::process_alive(child));  // a zombie until reaped
    EXPECT_EQ(kill(child, 0), 0);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(core::process_alive(getpid()));
    EXPECT_FALSE(core::process_alive(0));
}

}  // namespace
