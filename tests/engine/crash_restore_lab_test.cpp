// An engine killed while accelerating must not leave the machine without
// network. The real ove_trin runs in the lab's "client", started by the
// client's engine controller and accelerating; it is then killed with SIGKILL
// (a crash, the OOM killer). In mode 16 the adapter and its routes go with the
// process, so direct traffic works again at once; in both modes the
// controller's restore (the handler of the engine-gone notice, or the next
// client start when the controller was killed too) leaves no policy rule,
// route of ours, netfilter table of ours, IPv6 switched off or changed
// resolver file behind, and the link's static IPv6 address and route are
// back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/nft_filter.h"
#include "tests/engine/accel_lab.h"
#include "tests/lab/vlab.h"
#include "vestorila/core/ovetrinio.h"
#include "vestorila/core/window_messages.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kDest = "203.0.113.90";  // a destination reached directly
constexpr std::uint16_t kEchoPort = 8080;
constexpr const char* kOriginalResolver = "nameserver 192.0.2.53\n";

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A TCP echo server on the destination, in "wan".
class EchoServer {
public:
    bool start(vlab::Namespace& wan) {
        fd_ = wan.in([] {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kEchoPort);
            inet_pton(AF_INET, kDest, &a.sin_addr);
            if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 64) != 0) {
                close(s);
                return -1;
            }
            return s;
        });
        if (fd_ < 0)
            return false;
        thread_ = std::thread([this] {
            while (!quit_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 100) != 1)
                    continue;
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                char buffer[256];
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 2000) == 1) {
                    const ssize_t n = recv(c, buffer, sizeof(buffer), 0);
                    if (n > 0)
                        (void)!send(c, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                }
                close(c);
            }
        });
        return true;
    }
    ~EchoServer() {
        quit_.store(true);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }

private:
    int fd_ = -1;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// One direct exchange with the destination from "client" (the test program is
// no accelerated process): true when the echo came back within 500 ms.
bool direct_works(vlab::Namespace& client) {
    return client.in([] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kEchoPort);
        inet_pton(AF_INET, kDest, &a.sin_addr);
        bool ok = false;
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 || errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof(err);
            if (poll(&p, 1, 500) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                err == 0 && send(s, "ping", 4, MSG_NOSIGNAL) == 4) {
                pollfd q{s, POLLIN, 0};
                char buffer[8] = {};
                ok = poll(&q, 1, 500) == 1 && recv(s, buffer, sizeof(buffer), 0) == 4 &&
                     std::string(buffer, 4) == "ping";
            }
        }
        close(s);
        return ok;
    });
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (check())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

class CrashRestore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        bool no_lab = false;
        accel_lab::Setup setup;
        setup.wan_hosts = {kDest};
        lab_ = accel_lab::AccelLab::create(setup, &why, &no_lab);
        if (!lab_) {
            if (no_lab && !vlab::under_ci())
                GTEST_SKIP() << "network lab not available: " << why;
            FAIL() << why;
        }
        ASSERT_TRUE(echo_.start(lab_->lab().wan()));
        ASSERT_TRUE(direct_works(client()));
        EXPECT_EQ(ipv6_disabled(), "0");
    }

    vlab::Namespace& client() { return lab_->lab().client(); }

    int count_lines(const std::vector<std::string>& argv, const std::string& prefix = "") {
        const vlab::RunResult r = client().run(argv);
        std::istringstream lines(r.out);
        std::string line;
        int n = 0;
        while (std::getline(lines, line))
            n += !line.empty() && line.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    int policy_rules() {
        return count_lines({"ip", "rule", "show", "priority", "2661"}) +
               count_lines({"ip", "rule", "show", "priority", "2662"});
    }
    int own_routes() {
        return count_lines({"ip", "-4", "route", "show", "table", "all", "proto", "211"});
    }
    std::string ipv6_disabled() {
        return client().in([] {
            std::string v = read_text(std::string("/proc/sys/net/ipv6/conf/") + vlab::kClientLink +
                                      "/disable_ipv6");
            while (!v.empty() && v.back() == '\n')
                v.pop_back();
            return v;
        });
    }
    // The engine's netfilter table that keeps other users off the adapter.
    bool adapter_filter() {
        return client().in([] { return plat::adapter_filter_exists(); });
    }
    std::string resolver() { return read_text(lab_->home() + "/resolv.conf"); }
    std::string state_dir() { return lab_->home() + "/data/ves_tor_ila/state"; }

    // Nothing of ours is left and direct traffic works.
    bool nothing_left() {
        return policy_rules() == 0 && own_routes() == 0 && !adapter_filter() &&
               ipv6_disabled() == "0" && resolver() == kOriginalResolver &&
               !core::OveTrinIo::state_left_behind(state_dir());
    }
    std::string what_is_left() {
        std::ostringstream s;
        s << "rules " << policy_rules() << ", routes " << own_routes() << ", filter table "
          << adapter_filter() << ", disable_ipv6 " << ipv6_disabled() << ", resolver \""
          << resolver() << "\", state left " << core::OveTrinIo::state_left_behind(state_dir());
        return s.str();
    }

    // The engine accelerating in `mode`, with all of its changes made.
    void accelerate(std::int32_t mode) {
        std::string why;
        ASSERT_TRUE(lab_->start_engine(&why)) << why;
        ASSERT_TRUE(lab_->start_acc({accel_lab::tcp_rule("curl", 80)}, &why, mode)) << why;
        EXPECT_EQ(policy_rules(), 2);
        EXPECT_GT(own_routes(), 255);
        EXPECT_TRUE(adapter_filter());
        EXPECT_EQ(ipv6_disabled(), "1");
        EXPECT_NE(resolver(), kOriginalResolver);
        EXPECT_TRUE(core::OveTrinIo::state_left_behind(state_dir()));
    }

    // SIGKILL to the engine; true once the controller has reported it gone.
    bool kill_engine(std::chrono::steady_clock::time_point* killed) {
        const pid_t pid = lab_->engine_pid();
        if (pid <= 0 || kill(pid, SIGKILL) != 0)
            return false;
        *killed = std::chrono::steady_clock::now();
        return lab_->queue().take(core::WM_ENGINE_GONE, 10s).has_value();
    }

    // The main window's handler of the engine-gone notice: on the
    // interface thread, which lives in "client" here.
    bool handler_restores() {
        return client().in([&] { return lab_->io().restore_after_engine_gone(); });
    }

    std::unique_ptr<accel_lab::AccelLab> lab_;
    EchoServer echo_;
};

TEST_F(CrashRestore, Mode16KilledGivesTheNetworkBackAtOnceAndTheHandlerRestoresTheRest) {
    accelerate(16);
    ASSERT_FALSE(HasFailure());
    std::chrono::steady_clock::time_point killed;
    ASSERT_TRUE(kill_engine(&killed));

    // The adapter went with the process, and its routes with it: direct
    // traffic works again within 2 s, before any restore.
    EXPECT_TRUE(eventually([&] { return direct_works(client()); },
                           2s - std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - killed)));
    EXPECT_EQ(count_lines({"ip", "link", "show", "vestorilatun"}), 0);

    ASSERT_TRUE(handler_restores());
    EXPECT_TRUE(eventually([&] { return nothing_left(); }, 30s)) << what_is_left();
    EXPECT_TRUE(direct_works(client()));
    // The restore's engine was no acceleration for the window.
    EXPECT_FALSE(lab_->queue().take(core::WM_ENGINE_READY, 0ms));
    // Asked once more, there is nothing to restore.
    EXPECT_FALSE(handler_restores());
}

TEST_F(CrashRestore, Mode8KilledIsRestoredByTheHandler) {
    accelerate(8);
    ASSERT_FALSE(HasFailure());
    std::chrono::steady_clock::time_point killed;
    ASSERT_TRUE(kill_engine(&killed));
    ASSERT_TRUE(handler_restores());
    EXPECT_TRUE(eventually([&] { return nothing_left(); }, 30s)) << what_is_left();
    EXPECT_TRUE(direct_works(client()));
}

// The client was killed too: a new controller (the client started again)
// finds the engine's state and restores; a second restore changes nothing.
TEST_F(CrashRestore, EngineAndClientKilledAreRestoredAtTheNextClientStart) {
    for (std::int32_t mode : {8, 16}) {
        SCOPED_TRACE(mode);
        accelerate(mode);
        ASSERT_FALSE(HasFailure());
        std::chrono::steady_clock::time_point killed;
        ASSERT_TRUE(kill_engine(&killed));
        EXPECT_TRUE(core::OveTrinIo::state_left_behind(state_dir()));

        core::OveTrinIo restarted(lab_->program_folder());
        EXPECT_EQ(client().in([&] { return restarted.restore_if_unclean(); }), 0);
        EXPECT_TRUE(nothing_left()) << what_is_left();
        EXPECT_TRUE(direct_works(client()));

        // Idempotent: the restore again, and the start-up check with nothing left.
        EXPECT_EQ(client().in([&] { return restarted.restore_network(); }), 0);
        EXPECT_EQ(client().in([&] { return restarted.restore_if_unclean(); }), 0);
        EXPECT_TRUE(nothing_left()) << what_is_left();
        EXPECT_TRUE(direct_works(client()));
    }
}

// The client's link has a static IPv6 address and default route, set by
// hand: switching IPv6 off for the acceleration takes both, which the
// system would not give back; both are there again after a stop, and after
// the engine was killed and the handler restored.
TEST_F(CrashRestore, StaticIpv6AddressAndRouteAreBackAfterTheStopAndAfterAKill) {
    const std::string link = vlab::kClientLink;
    std::string why;
    ASSERT_TRUE(client().ip({"-6", "addr", "add", "2001:db8:1::2/64", "dev", link, "nodad"}, &why))
        << why;
    ASSERT_TRUE(
        client().ip({"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", link}, &why))
        << why;
    const auto static_ipv6 = [&] {
        const std::string addresses =
            client().run({"ip", "-6", "addr", "show", "dev", link, "scope", "global"}).out;
        const std::string routes = client().run({"ip", "-6", "route", "show", "default"}).out;
        return addresses.find("inet6 2001:db8:1::2/64") != std::string::npos &&
               routes.find("default via 2001:db8:1::1 dev " + link) != std::string::npos;
    };
    ASSERT_TRUE(static_ipv6());

    accelerate(16);
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(static_ipv6());
    ASSERT_TRUE(lab_->stop_acc());
    EXPECT_TRUE(nothing_left()) << what_is_left();
    EXPECT_TRUE(static_ipv6());

    accelerate(16);
    ASSERT_FALSE(HasFailure());
    std::chrono::steady_clock::time_point killed;
    ASSERT_TRUE(kill_engine(&killed));
    EXPECT_FALSE(static_ipv6());
    ASSERT_TRUE(handler_restores());
    EXPECT_TRUE(eventually([&] { return nothing_left(); }, 30s)) << what_is_left();
    EXPECT_TRUE(static_ipv6());
}

// The engine is killed while the client's link has IPv6 off, and the link is
// renamed before the restore, a new link taking its old name (its IPv6 off
// by its own user): the restore gives the renamed link its IPv6, static
// address and default route back and leaves the newcomer as it is.
TEST_F(CrashRestore, StaticIpv6IsBackOnTheLinkRenamedAfterAKill) {
    const std::string link = vlab::kClientLink;
    const std::string renamed = link + "r";
    std::string why;
    ASSERT_TRUE(client().ip({"-6", "addr", "add", "2001:db8:1::2/64", "dev", link, "nodad"}, &why))
        << why;
    ASSERT_TRUE(
        client().ip({"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", link}, &why))
        << why;
    const auto static_ipv6 = [&](const std::string& on) {
        const std::string addresses =
            client().run({"ip", "-6", "addr", "show", "dev", on, "scope", "global"}).out;
        const std::string routes = client().run({"ip", "-6", "route", "show", "default"}).out;
        return addresses.find("inet6 2001:db8:1::2/64") != std::string::npos &&
               routes.find("default via 2001:db8:1::1 dev " + on) != std::string::npos;
    };
    const auto disabled = [&](const std::string& on) {
        std::string v =
            client().run({"cat", "/proc/sys/net/ipv6/conf/" + on + "/disable_ipv6"}).out;
        while (!v.empty() && v.back() == '\n')
            v.pop_back();
        return v;
    };

    accelerate(16);
    ASSERT_FALSE(HasFailure());
    std::chrono::steady_clock::time_point killed;
    ASSERT_TRUE(kill_engine(&killed));
    ASSERT_EQ(disabled(link), "1");
    ASSERT_TRUE(client().ip({"link", "set", link, "down"}, &why)) << why;
    ASSERT_TRUE(client().ip({"link", "set", link, "name", renamed}, &why)) << why;
    ASSERT_TRUE(client().ip({"link", "set", renamed, "up"}, &why)) << why;
    ASSERT_TRUE(client().ip({"link", "add", link, "type", "veth", "peer", "name", "vnew"}, &why))
        << why;
    ASSERT_EQ(client()
                  .run({"sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/" + link + "/disable_ipv6"})
                  .status,
              0);

    ASSERT_TRUE(handler_restores());
    EXPECT_TRUE(eventually([&] { return policy_rules() == 0 && own_routes() == 0; }, 30s))
        << what_is_left();
    EXPECT_EQ(disabled(renamed), "0");
    EXPECT_TRUE(static_ipv6(renamed));
    EXPECT_EQ(disabled(link), "1");
    EXPECT_FALSE(static_ipv6(link));
    EXPECT_EQ(client().run({"ip", "-6", "rule", "show", "priority", "2663"}).out, "");
    EXPECT_EQ(client().run({"ip", "-4", "rule", "show", "priority", "2663"}).out, "");
}

// A stop that went its normal way leaves nothing for a restore to do.
TEST_F(CrashRestore, CleanStopLeavesNothingToRestore) {
    accelerate(16);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(lab_->stop_acc());
    EXPECT_TRUE(nothing_left()) << what_is_left();
    EXPECT_FALSE(handler_restores());
}

}  // namespace
