// The adapter mode without an adapter: packet texts, the host-route set with
// concurrent callers, output after stop, and the failures of start that need
// no network.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/lspacc.h"
#include "engine/virtualcardimpl.h"
#include "engine/winnetvpn.h"
#include "platform/win_errors.h"
#include "tests/engine/gate_routes.h"
#include "tests/lab/vlab.h"
#include "tests/support/engine_folder.h"
#include "tests/support/log_capture.h"
#include "utilities/util/util_path.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ipv4(std::uint8_t proto, std::size_t payload, std::uint8_t first_payload_byte = 8) {
    Bytes p(20 + payload, 0);
    p[0] = 0x45;
    p[9] = proto;
    const std::uint8_t src[4] = {10, 6, 6, 8}, dst[4] = {192, 0, 2, 7};
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
    if (payload > 0)
        p[20] = first_payload_byte;
    return p;
}

Bytes ipv6(std::uint8_t next, std::size_t total) {
    Bytes p(total, 0);
    p[0] = 0x60;
    p[6] = next;
    p[23] = 1;  // 2001:db8::1 -> ::2
    p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8;
    if (total >= 40)
        p[39] = 2;
    return p;
}

TEST(WinnetVpnPacket, DescribesEveryKind) {
    struct Case {
        const char* name;
        Bytes packet;
        const char* want;
    } cases[] = {
        {"short", Bytes(19, 0x45), "Received packet without room for an IP header"},
        {"v6 of 30 bytes", ipv6(6, 30), "Received packet without room for an IP header"},
        {"not IP", Bytes(40, 0x50), "Received packet that was not IP"},
        {"v4 tcp", ipv4(6, 20), "Received IPv4 proto 0x6 packet from 10.6.6.8 to 192.0.2.7"},
        {"v4 echo reply", ipv4(1, 8, 0),
         "Received IPv4 ICMP echo reply from 10.6.6.8 to 192.0.2.7"},
        {"v4 echo request", ipv4(1, 8, 8),
         "Received IPv4 proto 0x1 packet from 10.6.6.8 to 192.0.2.7"},
        {"v4 reply too short", ipv4(1, 7, 0),
         "Received IPv4 proto 0x1 packet from 10.6.6.8 to 192.0.2.7"},
        {"v6 udp", ipv6(17, 48), "Received IPv6 proto 0x11 packet from 2001:db8::1 to ::2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe_packet(c.packet.data(), static_cast<std::uint32_t>(c.packet.size())),
                  c.want)
            << c.name;
}

// The adapter mode is one object per process, and a stop closes the host
// routes until the next start: each test opens them again with a start that
// fails before it touches anything (no line server), whatever ran before.
void open_host_routes() {
    LocalNetRecord local;
    ProcessAccConfigTable configs;
    ProcessAccConfig default_config;
    model::AreaGameInfo area;
    acc::map_ret_best_line_server none;
    ASSERT_EQ(WinnetVpn::instance().start(local, configs, default_config, {}, none, area), -1);
}

void use_local_record() {
    LocalNetRecord local;
    local.address = "192.0.2.10";
    local.gateway = "192.0.2.1";
    local.if_index = 2;
    WinnetVpn::instance().set_local_record(local);
}

// A start runs the register tools (the provider is taken out of the preload
// list first): from a copy where root alone may change them, as the engine
// refuses tools from anywhere else (the build's folder may be a normal
// user's).
class WinnetVpnStarts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(programs_.path().empty()) << "the program folder could not be copied";
        LspAcc::set_tool_dir(programs_.path());
    }
    void TearDown() override {
        VirtualCardImpl::set_route_backend(nullptr);
        LspAcc::set_tool_dir("");
    }
    const test_tmp::EngineFolder programs_{util::exe_dir(), test_tmp::EngineFolder::Parts::kTools};
};

class WinnetVpnHosts : public WinnetVpnStarts {
protected:
    void SetUp() override {
        WinnetVpnStarts::SetUp();
        if (HasFatalFailure())
            return;
        use_local_record();
        open_host_routes();
    }
};

TEST_F(WinnetVpnHosts, DnsServerIsNeverRouted) {
    GateRoutes gate(0);
    gate.release();
    VirtualCardImpl::set_route_backend(&gate);
    WinnetVpn::instance().on_ip_unacc(inet_addr("8.8.8.8"));
    EXPECT_EQ(gate.count(), 0u);
    EXPECT_EQ(WinnetVpn::instance().host_routes().count(inet_addr("8.8.8.8")), 0u);
}

TEST_F(WinnetVpnHosts, SecondCallerWaitsForThePendingRoute) {
    GateRoutes gate(0);
    VirtualCardImpl::set_route_backend(&gate);
    const std::uint32_t addr = inet_addr("198.51.100.21");
    test_log::LogMark mark;
    std::atomic<int> returned{0};
    std::thread first([&] {
        WinnetVpn::instance().on_ip_unacc(addr);
        returned.fetch_add(1);
    });
    ASSERT_TRUE(gate.wait_entered(1));
    std::thread second([&] {
        WinnetVpn::instance().on_ip_unacc(addr);
        returned.fetch_add(1);
    });
    // The second caller must not go on while the first route call runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(returned.load(), 0);
    gate.release();
    first.join();
    second.join();
    EXPECT_EQ(returned.load(), 2);
    ASSERT_EQ(gate.count(), 1u);
    EXPECT_EQ(gate.tried[0].destination, addr);
    EXPECT_EQ(gate.tried[0].mask, 0xFFFFFFFFu);
    EXPECT_EQ(gate.tried[0].if_index, 2u);
    EXPECT_EQ(gate.tried[0].gateway, inet_addr("192.0.2.1"));
    EXPECT_EQ(mark.count("add unacc ip:198.51.100.21 route success  if_index:2  gateway:192.0.2.1 "
                         "use_time:"),
              1u);
}

TEST_F(WinnetVpnHosts, DifferentAddressesRouteInParallel) {
    GateRoutes gate(0);
    VirtualCardImpl::set_route_backend(&gate);
    std::thread a([] { WinnetVpn::instance().on_ip_unacc(inet_addr("198.51.100.31")); });
    std::thread b([] { WinnetVpn::instance().on_ip_unacc(inet_addr("198.51.100.32")); });
    // Both route calls are under way at once.
    EXPECT_TRUE(gate.wait_entered(2));
    gate.release();
    a.join();
    b.join();
}

TEST_F(WinnetVpnHosts, FailedRouteIsLoggedAndNotTriedAgain) {
    GateRoutes gate(plat::kErrorBadArguments + 1);
    gate.release();
    VirtualCardImpl::set_route_backend(&gate);
    const std::uint32_t addr = inet_addr("198.51.100.41");
    test_log::LogMark mark;
    WinnetVpn::instance().on_ip_unacc(addr);
    const std::size_t tries = gate.count();
    EXPECT_GE(tries, 1u);
    EXPECT_TRUE(mark.has("add unacc ip:198.51.100.41 route fail  if_index:2  gateway:192.0.2.1"));
    WinnetVpn::instance().on_ip_unacc(addr);
    EXPECT_EQ(gate.count(), tries);
    EXPECT_EQ(WinnetVpn::instance().host_routes().count(addr), 1u);
}

// stop removes routes: it runs in a network namespace of its own, never
// against the machine's routing table.
class WinnetVpnLife : public WinnetVpnStarts {
protected:
    void SetUp() override {
        ns_ = std::make_unique<vlab::Namespace>("wvpn");
        if (!ns_->ok()) {
            if (vlab::under_ci())
                FAIL() << "network namespaces are needed under CI";
            GTEST_SKIP() << "network namespaces not available (needs root)";
        }
        WinnetVpnStarts::SetUp();
        if (HasFatalFailure())
            return;
        use_local_record();
        open_host_routes();
    }
    void stop() {
        ns_->in([] {
            WinnetVpn::instance().stop();
            return 0;
        });
    }
    std::unique_ptr<vlab::Namespace> ns_;
};

TEST_F(WinnetVpnLife, StopWithoutStartTwiceAndOutputAfterStop) {
    stop();
    stop();
    const Bytes p = ipv4(6, 20);
    EXPECT_EQ(WinnetVpn::net_if_output(p.data(), static_cast<std::uint32_t>(p.size())), 0u);
    EXPECT_EQ(WinnetVpn::net_if_input_work_thread(), 0u);
}

TEST_F(WinnetVpnLife, StopForgetsTheHostRoutesItRemoved) {
    GateRoutes gate(0);
    gate.release();
    VirtualCardImpl::set_route_backend(&gate);
    const std::uint32_t addr = inet_addr("198.51.100.51");
    WinnetVpn::instance().on_ip_unacc(addr);
    EXPECT_EQ(gate.count(), 1u);
    stop();
    EXPECT_EQ(WinnetVpn::instance().host_routes().count(addr), 0u);
    // After the stop no host route is made behind the removal.
    WinnetVpn::instance().on_ip_unacc(addr);
    EXPECT_EQ(gate.count(), 1u);
    // The next start in this process (here one that fails early) routes the
    // address again.
    LocalNetRecord local;
    ProcessAccConfigTable configs;
    ProcessAccConfig default_config;
    model::AreaGameInfo area;
    acc::map_ret_best_line_server none;
    EXPECT_EQ(WinnetVpn::instance().start(local, configs, default_config, {}, none, area), -1);
    WinnetVpn::instance().on_ip_unacc(addr);
    EXPECT_EQ(gate.count(), 2u);
}

TEST_F(WinnetVpnLife, StartFailures) {
    test_log::LogMark mark;
    LocalNetRecord local;
    ProcessAccConfigTable configs;
    ProcessAccConfig default_config;
    model::AreaGameInfo area;
    acc::map_ret_best_line_server none;
    EXPECT_EQ(WinnetVpn::instance().start(local, configs, default_config, {}, none, area), -1);
    EXPECT_TRUE(mark.has("best line server map is empty"));

    // No library in the folder: the load fails with the library's error code.
    acc::map_ret_best_line_server best;
    best[7].ip = inet_addr("127.0.0.1");
    best[7].port = 1;
    WinnetVpn::instance().set_library_folder("/nonexistent-vestorila/");
    EXPECT_EQ(WinnetVpn::instance().start(local, configs, default_config, {7}, best, area), -1);
    EXPECT_TRUE(mark.has("Failed to initialize Wintun error:126"));
    EXPECT_TRUE(mark.has("init vpn error"));
    WinnetVpn::instance().set_library_folder("");
    stop();
}

TEST(WinnetVpnProbe, EndsAtOnceOnARefusedConnect) {
    // A refused connection on loopback ends the 500 ms wait early; no retry.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(WinnetVpn::wait_for_net_ok(inet_addr("127.0.0.1"), 1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
}

}  // namespace
