// The virtual network configuration: the metric search against a fake route
// back end, and the real routes, rules, addresses and TAP lookups inside the
// network lab, read back with "ip -j".
#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/dns_config.h"
#include "engine/elevated_run.h"
#include "engine/virtualcardimpl.h"
#include "platform/win_errors.h"
#include "tests/lab/lab_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "utilities/util/json.h"
#include "utilities/util/program_config.h"

namespace {

// Answers every creation with a fixed result and records what was tried.
class FakeRoutes : public RouteBackend {
public:
    // Every row is answered with `answer_` except one whose metric equals `succeed_at`. A
    // `succeed_at` of 0 never matches, because the check at 233 guards it.
    explicit FakeRoutes(std::uint32_t answer) : answer_(answer) {}
    // The row is recorded before it is judged, so `tried` also holds the row that succeeded. A
    // failure is reported both as the platform's last error and as the return value, so callers
    // that read either one see the same code.
    std::uint32_t create_route(const RouteRow& row) override {
        tried.push_back(row);
        if (succeed_at && row.metric == succeed_at)
            return 0;
        plat::set_last_error(answer_);
        return answer_;
    }
    std::vector<RouteRow> tried;
    std::uint32_t succeed_at = 0;

private:
    std::uint32_t answer_;
};

// `set_route_backend` installs a static backend in `VirtualCardImpl`. TearDown clears it because
// each `FakeRoutes` lives on a test's stack and would dangle afterwards. It also puts the
// remembered metric back to 5, because a search that succeeds moves it.
class MetricSearch : public ::testing::Test {
protected:
    void TearDown() override {
        VirtualCardImpl::set_route_backend(nullptr);
        VirtualCardImpl::set_remembered_metric(5);
    }
};

// When every creation fails with bad arguments, the search tries type 4 and then type 3 at each
// metric, stepping by 4. It gives up with -1 after the last metric and leaves the remembered
// metric where it started.
TEST_F(MetricSearch, BadArgumentsWalksEveryFourthMetricWithBothTypes) {
    FakeRoutes fake(plat::kErrorBadArguments);
    VirtualCardImpl::set_route_backend(&fake);
    VirtualCardImpl::set_remembered_metric(5);
    test_log::LogMark mark;
    EXPECT_EQ(VirtualCardImpl::iSubAddRoute("1.0.0.0", "255.0.0.0", 7, "10.6.6.1"), -1);
    // Metrics 5, 9, …, 9997 make (9997 − 5) / 4 + 1 = 2499 steps, with two tries per step.
    ASSERT_EQ(fake.tried.size(), 2u * 2499u);  // 5, 9, ..., 9997
    for (std::size_t i = 0; i < fake.tried.size(); ++i) {
        // Two tries share one metric, so i / 2 is the step number: i = 0 and 1 give 5, i = 2 gives
        // 9, and i = 4997 gives 5 + 4·2498 = 9997.
        EXPECT_EQ(fake.tried[i].metric, 5u + 4u * static_cast<std::uint32_t>(i / 2));
        EXPECT_EQ(fake.tried[i].type, i % 2 == 0 ? 4u : 3u);
    }
    EXPECT_EQ(fake.tried.back().metric, 9997u);
    EXPECT_EQ(fake.tried[0].destination, vlab::ipv4("1.0.0.0"));
    EXPECT_EQ(fake.tried[0].gateway, vlab::ipv4("10.6.6.1"));
    EXPECT_EQ(fake.tried[0].if_index, 7u);
    EXPECT_TRUE(mark.has("Error: 160, GetLastError=160"));
    EXPECT_EQ(VirtualCardImpl::remembered_metric(), 5u);
}

// Each case fixes the backend's answer and the metric that succeeds, then checks the result, the
// number of tries, the remembered metric and the log. With bad arguments until 21, metrics 5, 9,
// 13 and 17 take two tries each (8), and the first try at 21 succeeds (9), so 21 is remembered. An
// already-existing route counts as success after the two tries at 5. Invalid parameter, access
// denied and an unreachable network stop after those same two tries with -1.
TEST_F(MetricSearch, ResultsOfTheSearch) {
    struct Case {
        std::uint32_t answer;
        std::uint32_t succeed_at;
        int result;
        std::size_t tries;
        std::uint32_t metric_after;
        const char* log;
    } cases[] = {
        {plat::kErrorObjectAlreadyExists, 0, 0, 2, 5, "Gateway changed successfully"},
        {plat::kErrorBadArguments, 21, 0, 9, 21, "Gateway changed successfully"},
        {plat::kErrorInvalidParameter, 0, -1, 2, 5, "Invalid parameter."},
        {plat::kErrorAccessDenied, 0, -1, 2, 5, "ERROR_ACCESS_DENIED"},
        {plat::kWsaENetUnreach, 0, -1, 2, 5, "Error: 10051, GetLastError=10051"},
    };
    for (const Case& c : cases) {
        FakeRoutes fake(c.answer);
        fake.succeed_at = c.succeed_at;
        VirtualCardImpl::set_route_backend(&fake);
        VirtualCardImpl::set_remembered_metric(5);
        test_log::LogMark mark;
        EXPECT_EQ(VirtualCardImpl::iSubAddRoute("2.0.0.0", "255.0.0.0", 7, "10.6.6.1"), c.result);
        // The answer is streamed so that a failing row of the table can be identified.
        EXPECT_EQ(fake.tried.size(), c.tries) << c.answer;
        EXPECT_EQ(VirtualCardImpl::remembered_metric(), c.metric_after) << c.answer;
        EXPECT_TRUE(mark.has(c.log)) << c.answer << mark.since();
    }
    // After a route was made at 21, the next search starts there.
    FakeRoutes fake(plat::kErrorObjectAlreadyExists);
    VirtualCardImpl::set_route_backend(&fake);
    VirtualCardImpl::set_remembered_metric(21);
    EXPECT_EQ(VirtualCardImpl::iSubAddRoute("3.0.0.0", "255.0.0.0", 7, "10.6.6.1"), 0);
    EXPECT_EQ(fake.tried.front().metric, 21u);
}

// The fake succeeds on anything, so an empty `tried` shows that host routes to these destinations
// were refused before any creation was attempted. The destinations are unspecified, loopback,
// multicast and broadcast.
TEST_F(MetricSearch, NoHostRoutesForSpecialDestinations) {
    FakeRoutes fake(0);
    VirtualCardImpl::set_route_backend(&fake);
    for (const char* dst :
         {"0.0.0.0", "0.1.2.3", "127.0.0.1", "224.0.0.251", "239.1.1.1", "255.255.255.255"}) {
        EXPECT_EQ(VirtualCardImpl::iSubAddRoute(dst, "255.255.255.255", 3, "198.51.100.1"), -1)
            << dst;
    }
    EXPECT_TRUE(fake.tried.empty());
    EXPECT_EQ(VirtualCardImpl::iSubAddRoute("203.0.113.9", "255.255.255.255", 3, "198.51.100.1"),
              0);
    // A mask with a gap in its bits is refused as well.
    EXPECT_EQ(VirtualCardImpl::iSubAddRoute("1.0.0.0", "255.0.255.0", 3, "10.6.6.1"), -1);
}

TEST(TapSpec, ConnectionNameThatDoesNotFitFails) {
    char spec[200];
    ASSERT_EQ(write_tap_spec(spec, "vtap0"), 0);
    EXPECT_STREQ(spec, "tap0901:vtap0:10.6.6.8:10.6.6.0:255.255.255.0");
    EXPECT_EQ(write_tap_spec(spec, std::string(159, 'n')), 0);
    test_log::LogMark mark;
    EXPECT_EQ(write_tap_spec(spec, std::string(160, 'n')), -1);
    EXPECT_STREQ(spec, "");
    EXPECT_TRUE(mark.has("does not fit 200 bytes"));
}

// The exit code comes back through the out parameter. Failing to start the program is an error of
// its own. `VESTORILA_TOOL_WAIT_SECONDS` shortens the wait, so "sleep 30" times out after about 1
// s. After the variable is unset, `tool_wait_ms` is back to 30000, which shows the setting is read
// at call time.
TEST(ElevatedRun, WaitIsBoundedAndExitCodeRead) {
    std::uint32_t code = 99;
    EXPECT_EQ(engine::run_elevated_and_wait({"sh", "-c", "exit 3"}, &code), 0u);
    EXPECT_EQ(code, 3u);
    EXPECT_NE(engine::run_elevated_and_wait({"/nonexistent/tool"}, &code), 0u);
    setenv("VESTORILA_TOOL_WAIT_SECONDS", "1", 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine::run_elevated_and_wait({"sleep", "30"}, &code), engine::kErrorWaitTimeout);
    const auto spent = std::chrono::steady_clock::now() - start;
    unsetenv("VESTORILA_TOOL_WAIT_SECONDS");
    EXPECT_LT(spent, std::chrono::seconds(5));
    EXPECT_GE(spent, std::chrono::milliseconds(900));
    EXPECT_EQ(engine::tool_wait_ms(), 30000);
}

// ---- in the lab ------------------------------------------------------------

int listen_on(const char* address, std::uint16_t port) {
    // Returns a socket listening on the address and port with a backlog of 4, or -1 after closing
    // whatever was opened.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = vlab::ipv4(address);
    a.sin_port = htons(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// A connection from `from` is accepted within 2 s.
bool connects(const char* from, const char* to, std::uint16_t port) {
    // Binding the local address fixes the source address, and the lab's policy rules choose a
    // route by source. On Linux, `SO_SNDTIMEO` also bounds a blocking `connect`, which gives the 2
    // s limit.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = vlab::ipv4(from);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = vlab::ipv4(to);
    remote.sin_port = htons(port);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
              connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    close(fd);
    return ok;
}

// SetUp creates the TUN link vtun0 in the client's namespace and records its index. It also builds
// the physical link's record that the route functions take.
class VirtualCardLab : public vlab::LabTest {
protected:
    void SetUp() override {
        vlab::LabTest::SetUp();
        // The base SetUp skips when no lab can be made; going on would touch a lab that does not
        // exist.
        if (IsSkipped() || HasFatalFailure())
            return;
        VirtualCardImpl::set_remembered_metric(5);
        auto& c = lab().client();
        std::string why;
        ASSERT_TRUE(c.ip({"tuntap", "add", "dev", "vtun0", "mode", "tun"}, &why)) << why;
        // Link names resolve in the calling thread's namespace, so the index is looked up through
        // `c.in`.
        tun_index_ = c.in([] { return if_nametoindex("vtun0"); });
        physical_ = LocalNetRecord{vlab::kClientAddr, vlab::kGatewayAddr, 6,
                                   c.in([] { return if_nametoindex(vlab::kClientLink); }),
                                   vlab::kClientLink};
    }

    // Runs `ip -j` in the client namespace. Empty output is parsed as an empty array, so callers
    // can iterate over it or test `.empty()` either way.
    util::Json ip_json(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ip", "-j"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = lab().client().run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return util::Json::parse(r.out.empty() ? "[]" : r.out);
    }
    // Routes of the main table through the link.
    std::vector<util::Json> routes_on(const std::string& dev) {
        std::vector<util::Json> out;
        for (const auto& r : ip_json({"route", "show", "table", "main"}))
            if (r.value("dev", "") == dev && r.value("protocol", "") != "kernel")
                out.push_back(r);
        return out;
    }
    std::string route_dev(const std::vector<std::string>& get) {
        std::vector<std::string> args{"route", "get"};
        args.insert(args.end(), get.begin(), get.end());
        auto j = ip_json(args);
        return j.empty() ? "" : j[0].value("dev", "");
    }
    // Counts rules that name table 2661 or 2662, or that sit at priority 2664.
    std::size_t our_rules() {
        std::size_t n = 0;
        for (const auto& r : ip_json({"rule", "show"}))
            if (r.value("table", "") == "2661" || r.value("table", "") == "2662" ||
                r.value("priority", 0) == 2664)
                ++n;
        return n;
    }

    std::uint32_t tun_index_ = 0;
    LocalNetRecord physical_;
};

TEST_F(VirtualCardLab, TunnelRoutesWithPolicyRoutingAndTheirRemoval) {
    auto& c = lab().client();
    ASSERT_TRUE(lab().add_wan_host("203.0.113.10"));
    std::string why;
    // A foreign route holds 7.0.0.0/8 at metric 5: ours must move on to 9.
    ASSERT_TRUE(c.ip({"route", "add", "7.0.0.0/8", "via", vlab::kGatewayAddr, "metric", "5"}, &why))
        << why;
    ASSERT_EQ(
        c.in([] { return set_adapter_address("vtun0", "10.6.6.8", "255.255.255.0", "10.6.6.1"); }),
        0u);
    ASSERT_EQ(c.in([&] { return add_tunnel_routes(tun_index_, physical_); }), 0);

    auto routes = routes_on("vtun0");
    ASSERT_EQ(routes.size(), 255u);
    for (const auto& r : routes) {
        const std::string dst = r.value("dst", "");
        const int first = std::stoi(dst);
        EXPECT_EQ(dst, std::to_string(first) + ".0.0.0/8");
        EXPECT_EQ(r.value("gateway", ""), "10.6.6.1");
        EXPECT_EQ(r.value("metric", 0), first < 7 ? 5 : 9) << dst;
        // Protocol 211 is what the tests use to tell the engine's rows from foreign ones.
        EXPECT_EQ(r.value("protocol", ""), "211");
    }
    EXPECT_EQ(VirtualCardImpl::remembered_metric(), 9u);
    // The address and the rules; the engine's own traffic leaves by the
    // physical link, everything else by the tunnel.
    bool has_address = false;
    const util::Json links = ip_json({"addr", "show", "dev", "vtun0"});
    for (const auto& a : links.at(0).at("addr_info"))
        has_address =
            has_address || (a.value("local", "") == "10.6.6.8" && a.value("prefixlen", 0) == 24);
    EXPECT_TRUE(has_address);
    EXPECT_EQ(our_rules(), 4u);
    // A plain lookup takes the tunnel. A lookup from the physical address takes the physical link.
    // A lookup from the tunnel address stays in the tunnel.
    EXPECT_EQ(route_dev({"203.0.113.10"}), "vtun0");
    EXPECT_EQ(route_dev({"203.0.113.10", "from", vlab::kClientAddr}), vlab::kClientLink);
    EXPECT_EQ(route_dev({"198.51.100.1", "from", vlab::kClientAddr}), vlab::kClientLink);
    EXPECT_EQ(route_dev({"203.0.113.10", "from", "10.6.6.8"}), "vtun0");
    // Only the sockets of the user the engine acts for (this process's, root)
    // enter the tunnel; every other user's leave by the physical link, to the
    // gateway's network and beyond.
    EXPECT_EQ(route_dev({"203.0.113.10", "uid", "0"}), "vtun0");
    // The uids span from just above root to the top of the 32-bit range.
    for (const char* uid : {"1", "65534", "4294967294"}) {
        EXPECT_EQ(route_dev({"203.0.113.10", "uid", uid}), vlab::kClientLink) << uid;
        EXPECT_EQ(route_dev({"198.51.100.1", "uid", uid}), vlab::kClientLink) << uid;
    }
    // A connection from the physical address reaches wan through the tunnel routes.
    const int listener = lab().wan().in([] { return listen_on("203.0.113.10", 7070); });
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(c.in([] { return connects(vlab::kClientAddr, "203.0.113.10", 7070); }));
    close(listener);

    ASSERT_EQ(c.in([&] { return delete_tunnel_routes(tun_index_); }), 0);
    EXPECT_TRUE(routes_on("vtun0").empty());
    EXPECT_EQ(our_rules(), 0u);
    EXPECT_TRUE(ip_json({"route", "show", "table", "2661"}).empty());
    EXPECT_TRUE(ip_json({"route", "show", "table", "2662"}).empty());
    // Index 0 names no link: a blackhole route (no link either) stays.
    ASSERT_TRUE(c.ip({"route", "add", "blackhole", "192.0.2.128/25"}, &why)) << why;
    // The blackhole route has no link, so a deletion keyed on index 0 must leave it in place.
    EXPECT_EQ(c.in([] { return delete_tunnel_routes(0); }), 0);
    EXPECT_EQ(ip_json({"route", "show", "192.0.2.128/25"}).size(), 1u);
    // The foreign route and the default route stay.
    auto foreign = ip_json({"route", "show", "7.0.0.0/8"});
    ASSERT_EQ(foreign.size(), 1u);
    EXPECT_EQ(foreign[0].value("metric", 0), 5);
    EXPECT_EQ(ip_json({"route", "show", "default"}).size(), 1u);
}

TEST_F(VirtualCardLab, HostRouteDeletionRemovesOnlyOurRows) {
    auto& c = lab().client();
    std::string why;
    // Foreign rows to the same destination, one through the same gateway.
    ASSERT_TRUE(
        c.ip({"route", "add", "203.0.113.10/32", "via", vlab::kGatewayAddr, "metric", "50"}, &why))
        << why;
    ASSERT_TRUE(
        c.ip({"route", "add", "203.0.113.10/32", "dev", vlab::kClientLink, "metric", "60"}, &why))
        << why;
    ASSERT_EQ(c.in([&] {
        return VirtualCardImpl::iSubAddRoute("203.0.113.10", "255.255.255.255", physical_.if_index,
                                             physical_.gateway);
    }),
              0);
    ASSERT_EQ(c.in([&] {
        return VirtualCardImpl::iSubAddRoute("203.0.113.11", "255.255.255.255", physical_.if_index,
                                             physical_.gateway);
    }),
              0);
    EXPECT_EQ(ip_json({"route", "show", "203.0.113.10"}).size(), 3u);

    const std::set<std::uint32_t> hosts = {vlab::ipv4("203.0.113.10"), vlab::ipv4("203.0.113.11"),
                                           vlab::ipv4("0.0.0.0")};
    EXPECT_EQ(c.in([&] { return delete_host_routes(hosts, physical_); }), 0);
    auto left = ip_json({"route", "show", "203.0.113.10"});
    ASSERT_EQ(left.size(), 2u);
    for (const auto& r : left)
        EXPECT_NE(r.value("protocol", ""), "211");
    EXPECT_TRUE(ip_json({"route", "show", "203.0.113.11"}).empty());
    EXPECT_EQ(ip_json({"route", "show", "default"}).size(), 1u);
    // An empty set reads the table and removes nothing.
    EXPECT_EQ(c.in([&] { return delete_host_routes({}, physical_); }), 0);
    EXPECT_EQ(ip_json({"route", "show", "203.0.113.10"}).size(), 2u);
}

// `remove_own_routes` takes no indexes: it finds the tunnel routes, the host route and the rules
// from the table itself, as it would after a crash. It leaves the default route.
TEST_F(VirtualCardLab, CrashLeftoversAreRemoved) {
    auto& c = lab().client();
    ASSERT_EQ(
        c.in([] { return set_adapter_address("vtun0", "10.6.6.8", "255.255.255.0", "10.6.6.1"); }),
        0u);
    ASSERT_EQ(c.in([&] { return add_tunnel_routes(tun_index_, physical_); }), 0);
    ASSERT_EQ(c.in([&] {
        return VirtualCardImpl::iSubAddRoute("203.0.113.12", "255.255.255.255", physical_.if_index,
                                             physical_.gateway);
    }),
              0);
    c.in([] { remove_own_routes(); });
    EXPECT_TRUE(routes_on("vtun0").empty());
    EXPECT_TRUE(ip_json({"route", "show", "203.0.113.12"}).empty());
    EXPECT_EQ(our_rules(), 0u);
    EXPECT_EQ(ip_json({"route", "show", "default"}).size(), 1u);
}

TEST_F(VirtualCardLab, AdapterAddressErrorsAreReported) {
    auto& c = lab().client();
    EXPECT_EQ(c.in([] {
        return set_adapter_address("nosuch0", "10.6.6.8", "255.255.255.0", "10.6.6.1");
    }),
              plat::kErrorNotFound);
    EXPECT_EQ(
        c.in([] { return set_adapter_address("vtun0", "10.6.6.8", "255.255.255.0", "10.7.6.1"); }),
        plat::kErrorInvalidParameter);
    // Already there counts as done.
    EXPECT_EQ(
        c.in([] { return set_adapter_address("vtun0", "10.6.6.8", "255.255.255.0", "10.6.6.1"); }),
        0u);
    EXPECT_EQ(
        c.in([] { return set_adapter_address("vtun0", "10.6.6.8", "255.255.255.0", "10.6.6.1"); }),
        0u);
}

// Adapters are matched by their link alias without regard to case: "TAP0901" matches "tap0901",
// while "tap0902 other" matches nothing asked for. `iGetAdapterInfo` matches the description in
// the same way and fills in the name, the index and the spec.
TEST_F(VirtualCardLab, TapLayerAdaptersAreFoundByTheirTag) {
    auto& c = lab().client();
    std::string why;
    ASSERT_TRUE(c.ip({"tuntap", "add", "dev", "vtap0", "mode", "tun"}, &why)) << why;
    ASSERT_TRUE(c.ip({"link", "set", "vtap0", "alias", "TAP0901"}, &why)) << why;
    ASSERT_TRUE(c.ip({"tuntap", "add", "dev", "vtap1", "mode", "tun"}, &why)) << why;
    ASSERT_TRUE(c.ip({"link", "set", "vtap1", "alias", "tap0902 other"}, &why)) << why;

    auto devices = c.in([] { return list_tap_adapters("tap0901"); });
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].instance_id, "vtap0");
    EXPECT_EQ(devices[0].description, "TAP adapter vtap0");
    EXPECT_TRUE(c.in([] { return list_tap_adapters("tap0903"); }).empty());

    char spec[200] = {};
    std::string name;
    std::uint32_t index = 0;
    ASSERT_EQ(c.in([&] {
        return VirtualCardImpl::iGetAdapterInfo(spec, name, index, "tap ADAPTER vtap0");
    }),
              0);
    EXPECT_EQ(name, "vtap0");
    EXPECT_EQ(index, c.in([] { return if_nametoindex("vtap0"); }));
    EXPECT_STREQ(spec, "tap0901:vtap0:10.6.6.8:10.6.6.0:255.255.255.0");
    test_log::LogMark mark;
    EXPECT_EQ(
        c.in([&] { return VirtualCardImpl::iGetAdapterInfo(spec, name, index, "no such card"); }),
        -1);
    // An unmatched description returns -1 and logs.
    EXPECT_TRUE(mark.has("not find register virtual card info"));
}

TEST_F(VirtualCardLab, ToolsGetTheNetworkPrivilegeAsANonRootUser) {
    // A process of user 65534 holding only CAP_NET_ADMIN and CAP_NET_RAW (as
    // the engine does through its file capabilities) runs the route program,
    // which may change routes only when the capability reached it.
    const int ns = lab().client().fd();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child's exit codes 90–93 name the set-up step that failed; otherwise it exits with the
    // route program's own code.
    if (child == 0) {
        if (setns(ns, CLONE_NEWNET) != 0)
            _exit(90);
        // Without `KEEPCAPS`, changing the uid from root clears the permitted set, and `capset`
        // could not raise the two capabilities afterwards.
        prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(91);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 takes two data words. Both capabilities are below 32, so they belong in the
        // first word.
        __user_cap_data_struct data[2] = {};
        data[0].permitted = data[0].effective = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW);
        if (syscall(SYS_capset, &header, data) != 0)
            _exit(92);
        std::uint32_t code = 99;
        const std::uint32_t err = engine::run_elevated_and_wait(
            {"ip", "route", "add", "192.0.2.16/28", "dev", "lo"}, &code);
        _exit(err != 0 ? 93 : static_cast<int>(code));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The route exists only if the capability reached the program.
    EXPECT_EQ(ip_json({"route", "show", "192.0.2.16/28"}).size(), 1u);
}

// `VESTORILA_RESOLV_CONF` points the engine at a scratch resolver file, and `XDG_DATA_HOME`
// decides where the backup is kept. With a plain file, the resolved service is not used.
TEST(AdapterDns, ResolverFileIsWrittenAndRestored) {
    const std::string dir = test_tmp::make_folder("dns-test");
    ASSERT_FALSE(dir.empty());
    std::filesystem::create_directories(dir + "/data");
    const std::string conf = dir + "/resolv.conf";
    { std::ofstream(conf) << "nameserver 192.0.2.53\nsearch example.test\n"; }
    setenv("VESTORILA_RESOLV_CONF", conf.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    EXPECT_FALSE(engine::dns_uses_resolved());
    // Re-reads the whole file on each call, so each check sees the current contents.
    auto read = [&] {
        std::ifstream in(conf);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    ASSERT_EQ(set_adapter_dns("vtun0", "8.8.8.8"), 0u);
    EXPECT_NE(read().find("nameserver 8.8.8.8\n"), std::string::npos);
    EXPECT_EQ(read().find("192.0.2.53"), std::string::npos);
    // A second set keeps the first backup: the user's file is what comes back.
    ASSERT_EQ(set_adapter_dns("vtun0", "8.8.4.4"), 0u);
    // `restore_dns` writes back the file saved before the first set and deletes the backup. A
    // second restore finds nothing saved and changes nothing.
    engine::restore_dns();
    EXPECT_EQ(read(), "nameserver 192.0.2.53\nsearch example.test\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/data/ves_tor_ila/state/resolv.conf.saved"));
    engine::restore_dns();  // nothing saved: nothing changes
    EXPECT_EQ(read(), "nameserver 192.0.2.53\nsearch example.test\n");
    EXPECT_EQ(set_adapter_dns("vtun0", "not an address"), plat::kErrorInvalidParameter);
    unsetenv("VESTORILA_RESOLV_CONF");
    unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(dir);
}

}  // namespace
