#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/lab/lab_fixture.h"
#include "tests/lab/vlab.h"

namespace fs = std::filesystem;
using vlab::LabTest;

namespace {

ino_t inode_of(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Inodes of the network namespaces that any process or open descriptor on
// the machine refers to.
// Network namespaces held by this test process or its children (a thread's or
// process's own namespace, or an open descriptor). Only our own process tree
// is looked at: a namespace's inode number is reused by the kernel as soon as
// it is freed, so a lab made at the same moment by another test program may
// carry the number ours had.
std::set<ino_t> live_net_namespaces() {
    std::set<ino_t> found;
    const std::string self = std::to_string(getpid());
    std::error_code ec;
    auto ours = [&](const fs::path& proc) {
        if (proc.filename() == self)
            return true;
        std::ifstream stat_file(proc / "stat");
        std::string line;
        std::getline(stat_file, line);
        std::size_t close = line.rfind(')');
        if (close == std::string::npos)
            return false;
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        return ppid == self;
    };
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        if (!ours(proc.path()))
            continue;
        for (const auto& task : fs::directory_iterator(proc.path() / "task", ec)) {
            struct stat st {};
            if (stat((task.path() / "ns/net").c_str(), &st) == 0)
                found.insert(st.st_ino);
        }
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
            std::string target = fs::read_symlink(fd.path(), ec).string();
            if (!ec && target.rfind("net:[", 0) == 0)
                found.insert(std::stoull(target.substr(5)));
        }
    }
    return found;
}

std::set<std::string> link_names(const std::string& ip_output) {
    std::set<std::string> names;
    std::size_t pos = 0;
    while (pos < ip_output.size()) {
        std::size_t end = ip_output.find('\n', pos);
        if (end == std::string::npos)
            end = ip_output.size();
        std::string row = ip_output.substr(pos, end - pos);
        // "2: vc0@if2: <...>"
        std::size_t a = row.find(": ");
        if (a != std::string::npos) {
            std::size_t b = row.find_first_of(":@", a + 2);
            names.insert(row.substr(a + 2, b - a - 2));
        }
        pos = end + 1;
    }
    return names;
}

// True while the process exists and is not a zombie.
bool running(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return false;
    char state = 'X';
    int ignored = std::fscanf(f, "%*d (%*[^)]) %c", &state);
    (void)ignored;
    std::fclose(f);
    return state != 'Z' && state != 'X';
}

}  // namespace

TEST_F(LabTest, ClientReachesGatewayAndWanHosts) {
    ASSERT_TRUE(lab().add_wan_host("203.0.113.10"));
    ASSERT_TRUE(lab().add_wan_host("192.0.2.53"));
    ASSERT_TRUE(lab().add_wan_host("203.0.113.10")) << "adding twice is not an error";
    for (const char* target : {vlab::kGatewayAddr, "203.0.113.10", "192.0.2.53"}) {
        vlab::RunResult r = lab().client().run({"ping", "-c", "1", "-W", "2", target});
        EXPECT_EQ(r.status, 0) << target << "\n" << r.out << r.err;
    }
    vlab::RunResult r = lab().client().run({"ip", "route", "show", "default"});
    EXPECT_NE(r.out.find("via 198.51.100.1"), std::string::npos) << r.out;
}

TEST_F(LabTest, CodeRunsInsideNamespacesAndUdpCrossesTheLink) {
    ASSERT_TRUE(lab().add_wan_host("203.0.113.20"));
    ino_t client_ns = inode_of(lab().client().fd());
    ino_t seen = lab().client().in([] {
        struct stat st {};
        stat("/proc/thread-self/ns/net", &st);
        return st.st_ino;
    });
    EXPECT_EQ(seen, client_ns);
    struct stat host {};
    ASSERT_EQ(stat("/proc/thread-self/ns/net", &host), 0);
    EXPECT_NE(host.st_ino, client_ns) << "the calling thread must stay in its own namespace";

    // A server socket made in "wan" keeps serving from there.
    int server = lab().wan().in([] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7000);
        a.sin_addr.s_addr = vlab::ipv4("203.0.113.20");
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    });
    ASSERT_GE(server, 0);
    int client = lab().client().in([] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7000);
    to.sin_addr.s_addr = vlab::ipv4("203.0.113.20");
    ASSERT_EQ(sendto(client, "hi", 2, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to),
              2);
    pollfd p{server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char buf[8];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 2);
    EXPECT_EQ(from.sin_addr.s_addr, vlab::ipv4(vlab::kClientAddr));
    close(server);
    close(client);
}

TEST_F(LabTest, NothingLeadsOutOfTheLab) {
    // Only our own links, no default route in "wan", no forwarding.
    vlab::RunResult wl = lab().wan().run({"ip", "-o", "link", "show"});
    vlab::RunResult cl = lab().client().run({"ip", "-o", "link", "show"});
    EXPECT_EQ(link_names(wl.out), (std::set<std::string>{"lo", vlab::kWanLink}));
    EXPECT_EQ(link_names(cl.out), (std::set<std::string>{"lo", vlab::kClientLink}));
    EXPECT_EQ(lab().wan().run({"ip", "route", "show", "default"}).out, "");
    EXPECT_EQ(lab().wan().run({"cat", "/proc/sys/net/ipv4/ip_forward"}).out, "0\n");
    vlab::RunResult route = lab().wan().run({"ip", "route", "get", "192.0.2.99"});
    EXPECT_NE(route.status, 0) << route.out;
    // An address outside the lab is unreachable from the client.
    vlab::RunResult ping = lab().client().run({"ping", "-c", "1", "-W", "1", "192.0.2.99"});
    EXPECT_NE(ping.status, 0);
    // The host's namespace did not get our links.
    std::error_code ec;
    EXPECT_FALSE(fs::exists(std::string("/sys/class/net/") + vlab::kClientLink, ec));
    EXPECT_FALSE(fs::exists(std::string("/sys/class/net/") + vlab::kWanLink, ec));
    // A program in the lab sees the /sys of its namespace.
    if (const std::string why = vlab::own_sys_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    vlab::RunResult host = lab().client().run({"ls", "/sys/class/net"});
    EXPECT_NE(host.out.find(vlab::kClientLink), std::string::npos) << "/sys is the namespace's";
}

TEST_F(LabTest, RunCollectsOutputStatusAndTimesOut) {
    vlab::RunResult r = lab().wan().run({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.timed_out);

    vlab::RunResult slow = lab().wan().run({"sleep", "30"}, 200);
    EXPECT_TRUE(slow.timed_out);
    EXPECT_EQ(slow.status, 128 + SIGTERM);

    EXPECT_EQ(lab().wan().run({"no-such-program-here"}).status, -1);

    auto p = lab().client().spawn({"sh", "-c", "echo ready; read x"});
    ASSERT_TRUE(p);
    std::string line;
    ASSERT_TRUE(p->read_line(line, 2000));
    EXPECT_EQ(line, "ready");
}

TEST(LabLifetime, NamespacesGoneWhenTheLabEnds) {
    std::string why;
    auto lab = vlab::Lab::create(&why);
    if (!lab) {
        if (vlab::under_ci())
            FAIL() << why;
        GTEST_SKIP() << "network lab not available: " << why;
    }
    ino_t client = inode_of(lab->client().fd());
    ino_t wan = inode_of(lab->wan().fd());
    auto sleeper = lab->wan().spawn({"sleep", "60"});
    ASSERT_TRUE(sleeper);
    EXPECT_TRUE(live_net_namespaces().count(wan));
    sleeper.reset();
    lab.reset();
    std::set<ino_t> live = live_net_namespaces();
    EXPECT_FALSE(live.count(client));
    EXPECT_FALSE(live.count(wan));
}

TEST(LabLifetime, ProgramsDieWithAKilledTestProcess) {
    int pipe_fd[2];
    ASSERT_EQ(pipe(pipe_fd), 0);
    pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        // A test process that is killed while its lab is up.
        close(pipe_fd[0]);
        auto lab = vlab::Lab::create(nullptr);
        pid_t sleeper_pid = -1;
        std::unique_ptr<vlab::Process> sleeper;
        if (lab) {
            sleeper = lab->wan().spawn({"sleep", "60"});
            sleeper_pid = sleeper ? sleeper->pid() : -1;
        }
        ssize_t ignored = write(pipe_fd[1], &sleeper_pid, sizeof sleeper_pid);
        (void)ignored;
        pause();
        _exit(0);
    }
    close(pipe_fd[1]);
    pid_t sleeper = -1;
    ASSERT_EQ(read(pipe_fd[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    close(pipe_fd[0]);
    kill(test, SIGKILL);
    waitpid(test, nullptr, 0);
    if (sleeper < 0) {
        if (vlab::under_ci())
            FAIL() << "network lab cannot be built under CI";
        GTEST_SKIP() << "network lab not available";
    }
    // The program it started inside "wan" (the last holder of that namespace) goes too.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !running(sleeper);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}
