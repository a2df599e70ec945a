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

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/core/core_test_support.h"
#include "vestorila/core/ovetrinio.h"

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

// What the failure tip names for a start the user's engine answered with a
// failure: the cause that stopped that start, never one that merely holds.
TEST(EngineLaunch, FailedStartNamesWhatStoppedIt) {
    using C = core::AccFailureCause;
    struct Case {
        const char* name;
        const char* engine_log;  // what the engine logged during the start
        bool device_usable;
        C cause;
    };
    const Case cases[] = {
        // The relay lines did not answer while the device is closed to this
        // user too: the lines stopped it (the tip named the device).
        {"lines unreachable, device closed",
         "ERROR ping server error 10060\nERROR ServerPing error\n", false, C::kLinesUnreachable},
        {"lines unreachable, device usable", "ERROR ServerPing error\n", true,
         C::kLinesUnreachable},
        {"adapter not made, device closed",
         "INFO Wintun v6.1 loaded\nERROR Failed to create adapter error:5\nERROR wintun acc is "
         "error\n",
         false, C::kAdapterUnusable},
        {"TAP adapter not opened, device closed",
         "ERROR BTap_Init error!\nERROR vpn acc is error\n", false, C::kAdapterUnusable},
        // The adapter failed for another reason: the device is open to this
        // user, so naming it would mislead.
        {"adapter not made, device usable", "ERROR Failed to create adapter error:1\n", true,
         C::kOther},
        {"no such area, device closed", "ERROR can not find area game. game_area:Nowhere\n", false,
         C::kOther},
        {"nothing logged, device closed", "", false, C::kOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::engine_start_failure(c.engine_log, c.device_usable), c.cause);
    }
    EXPECT_EQ(core::acc_failure_text({C::kLinesUnreachable, "", ""}),
              "加速失败：无法连接加速服务器，请检查网络后重新尝试。");
    EXPECT_EQ(core::acc_failure_text({C::kOther, "", ""}), "");
}

// Only the lines the engine wrote since the start count: an adapter failure
// of an earlier start is not this one's cause.
TEST(EngineLaunch, EngineLogIsReadFromTheStartOn) {
    const std::string file = core::engine_log_file();
    ASSERT_FALSE(file.empty());
    const char* data_home = getenv("XDG_DATA_HOME");
    ASSERT_TRUE(data_home != nullptr && file.rfind(data_home, 0) == 0)
        << file << ": not in the test's own data folder";
    const std::string folder = file.substr(0, file.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    std::remove(file.c_str());
    EXPECT_EQ(core::OveTrinIo::engine_log_size(), 0);
    // No log yet at the start: the whole file is the start's.
    std::ofstream(file) << "ERROR ServerPing error\n";
    EXPECT_EQ(core::OveTrinIo::engine_log_since(0), "ERROR ServerPing error\n");
    std::ofstream(file) << "ERROR Failed to create adapter error:5\n";
    const std::int64_t at_start = core::OveTrinIo::engine_log_size();
    std::ofstream(file, std::ios::app) << "ERROR ServerPing error\n";
    EXPECT_EQ(core::OveTrinIo::engine_log_since(at_start), "ERROR ServerPing error\n");
    // A log that rolled over (now shorter than at the start): all of it.
    std::ofstream(file) << "X\n";
    EXPECT_EQ(core::OveTrinIo::engine_log_since(at_start), "X\n");
    std::remove(file.c_str());
    EXPECT_EQ(core::OveTrinIo::engine_log_since(0), "");
}

}  // namespace
