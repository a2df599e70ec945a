// The adapter library libwintun.so and the engine's loader of it. Every
// adapter lives in a network namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "engine/wintun/wintun_loader.h"
#include "platform/win_errors.h"
#include "tests/lab/vlab.h"
#include "tests/net_sock/packets.h"
#include "tests/support/log_capture.h"
#include "utilities/util/util_path.h"

namespace {

// Name and GUID shared by the tests; kName is the same text the tests look up with
// if_nametoindex("vestorilatun").
const char16_t* const kName = u"vestorilatun";
const WINTUN_GUID kGuid = {
    0xFE0C0935, 0xACC5, 0x4936, {0xBE, 0x2C, 0x4F, 0xAE, 0xC9, 0x5A, 0x88, 0x34}};

// Reads IFF_UP through SIOCGIFFLAGS on a throwaway socket; false when the ioctl fails (e.g. no
// such interface). It sees the namespace of the calling thread, so tests call it inside in().
bool link_up(const char* name) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP);
    close(s);
    return up;
}

// Returns a bound UDP socket, or -1 when bind fails (for instance when the address is not yet on
// any interface).
int udp_socket(const char* address, std::uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Returns "" on a timeout, an error or an empty datagram, so tests that expect silence compare
// with "".
std::string recv_text(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return "";
    char buffer[2048];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

// Each test gets a fresh namespace and a freshly loaded library; the adapter calls that depend on
// the namespace run through in().
class WintunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns_ = std::make_unique<vlab::Namespace>("tun");
        if (!ns_->ok()) {
            if (vlab::under_ci())
                FAIL() << "network namespaces are needed under CI";
            GTEST_SKIP() << "network namespaces not available (needs root)";
        }
        // No IPv6 in the namespace: the kernel's own neighbour discovery
        // would put packets into the adapter that no test sent.
        ns_->in([] {
            for (const char* f : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                                  "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
                std::ofstream(f) << "1\n";
            }
            return 0;
        });
        // The library is loaded from the executable's own folder.
        ASSERT_EQ(load_wintun_library(api_, util::exe_dir()), 0);
    }
    void TearDown() override { free_wintun_library(api_); }

    template <class F>
    auto in(F&& f) {
        return ns_->in(std::forward<F>(f));
    }

    std::unique_ptr<vlab::Namespace> ns_;
    WintunApi api_;
};

TEST_F(WintunTest, CreateOpenLuidAndClose) {
    // The adapter must appear only inside the namespace, never in the host's.
    ASSERT_EQ(if_nametoindex("vestorilatun"), 0u) << "the host namespace must not hold one";
    in([&] {
        WINTUN_ADAPTER_HANDLE created = api_.CreateAdapter(kName, u"vestorila", &kGuid);
        EXPECT_NE(created, nullptr) << std::strerror(errno);
        if (!created)
            return 0;
        unsigned index = if_nametoindex("vestorilatun");
        EXPECT_GT(index, 0u);
        WINTUN_NET_LUID luid{};
        api_.GetAdapterLUID(created, &luid);
        // The LUID maps back to the kernel's interface index.
        EXPECT_EQ(wintun_luid_if_index(luid), index);

        // Creating the same name twice fails with the already-exists error, and the first adapter
        // is kept.
        EXPECT_EQ(api_.CreateAdapter(kName, u"vestorila", &kGuid), nullptr);
        EXPECT_EQ(wintun_error(errno), plat::kErrorAlreadyExists);

        WINTUN_ADAPTER_HANDLE opened = api_.OpenAdapter(kName);
        EXPECT_NE(opened, nullptr);
        WINTUN_NET_LUID luid2{};
        api_.GetAdapterLUID(opened, &luid2);
        // An opened handle reports the same LUID as the creating one.
        EXPECT_EQ(luid2.Value, luid.Value);
        EXPECT_EQ(api_.OpenAdapter(u"missingtun"), nullptr);
        EXPECT_EQ(wintun_error(errno), plat::kErrorNotFound);

        // Closing an opened handle keeps the adapter; closing the creating one removes it.
        api_.CloseAdapter(opened);
        EXPECT_EQ(if_nametoindex("vestorilatun"), index);
        api_.CloseAdapter(created);
        EXPECT_EQ(if_nametoindex("vestorilatun"), 0u);
        EXPECT_EQ(api_.OpenAdapter(kName), nullptr);
        return 0;
    });
    // Checked again from the host side after the lambda.
    EXPECT_EQ(if_nametoindex("vestorilatun"), 0u);
}

TEST_F(WintunTest, AdapterIsATunHeldByItsHandleTaggedAsOurs) {
    WINTUN_ADAPTER_HANDLE adapter =
        in([&] { return api_.CreateAdapter(kName, u"vestorila", &kGuid); });
    ASSERT_NE(adapter, nullptr);
    auto shown = ns_->run({"ip", "-d", "link", "show", "vestorilatun"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // "pi off": no packet-information header, so the adapter carries bare IP packets.
    EXPECT_NE(shown.out.find("tun type tun pi off"), std::string::npos) << shown.out;
    // Not persistent: the device lives as long as the engine's handle.
    EXPECT_NE(shown.out.find("persist off"), std::string::npos) << shown.out;
    // The alias holds the description given as the second argument and kGuid written out in
    // braces.
    EXPECT_NE(shown.out.find("alias vestorila-wintun type=vestorila "
                             "guid={FE0C0935-ACC5-4936-BE2C-4FAEC95A8834}"),
              std::string::npos)
        << shown.out;

    utsname u{};
    uname(&u);
    unsigned major = 0, minor = 0;
    std::sscanf(u.release, "%u.%u", &major, &minor);
    // The driver version is the kernel release as major << 16 | minor, e.g. "6.8.0-x" gives
    // 0x00060008.
    EXPECT_EQ(api_.GetRunningDriverVersion(), (major << 16) | minor);
    in([&] {
        api_.CloseAdapter(adapter);
        return 0;
    });
}

// A process that dies with its adapter and session open (SIGKILL: no
// clean-up of any kind) takes the device and every route through it along:
// nothing is left sending the machine's traffic into a device nobody reads.
TEST_F(WintunTest, KilledProcessTakesItsAdapterAndRoutesAlong) {
    // The child reports through this pipe whether its adapter and session came up.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = in([&] {
        // Forked from within the namespace, so the child's adapter lives there.
        const pid_t child = fork();
        if (child == 0) {
            WINTUN_ADAPTER_HANDLE adapter = api_.CreateAdapter(kName, u"vestorila", &kGuid);
            WINTUN_SESSION_HANDLE session = adapter ? api_.StartSession(adapter, 4 << 20) : nullptr;
            const char status = session ? 'y' : 'n';
            (void)!write(ready[1], &status, 1);
            // The child keeps both handles open and waits until it is killed.
            for (;;)
                pause();
        }
        return child;
    });
    ASSERT_GT(pid, 0);
    // The parent closes its write end so that, if the child dies before writing, read returns 0
    // and the assertion fails rather than blocking.
    close(ready[1]);
    char status = 0;
    ASSERT_EQ(read(ready[0], &status, 1), 1);
    close(ready[0]);
    EXPECT_EQ(status, 'y');
    EXPECT_TRUE(ns_->ip({"addr", "add", "10.6.6.8/24", "dev", "vestorilatun"}));
    // The route carries a protocol number so the last query can find any route of this kind left
    // behind.
    EXPECT_TRUE(ns_->ip({"route", "add", "1.0.0.0/8", "dev", "vestorilatun", "proto", "211"}));
    EXPECT_NE(ns_->run({"ip", "route", "show", "1.0.0.0/8"}).out, "");

    kill(pid, SIGKILL);
    int wait_status = 0;
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    // The kernel removes the device when its last descriptor closes; the
    // unregistration may finish a moment after the reap.
    bool gone = false;
    // Up to 100 tries of 20 ms each, about 2 seconds, for the device to go.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = in([] { return if_nametoindex("vestorilatun") == 0; });
        if (!gone)
            usleep(20000);
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(ns_->run({"ip", "route", "show", "1.0.0.0/8"}).out, "");
    EXPECT_EQ(ns_->run({"ip", "route", "show", "proto", "211"}).out, "");
}

// othertun is a plain TUN device made by ip, not by the library.
TEST_F(WintunTest, DeleteDriverRemovesOnlyOurs) {
    ASSERT_TRUE(ns_->ip({"tuntap", "add", "dev", "othertun", "mode", "tun"}));
    in([&] {
        WINTUN_ADAPTER_HANDLE a = api_.CreateAdapter(kName, u"vestorila", &kGuid);
        WINTUN_ADAPTER_HANDLE b = api_.CreateAdapter(u"vestorilatun2", u"vestorila", &kGuid);
        EXPECT_TRUE(a && b);
        // A TUN device of someone else is never opened as ours nor created over.
        EXPECT_EQ(api_.OpenAdapter(u"othertun"), nullptr);
        EXPECT_EQ(wintun_error(errno), plat::kErrorNotFound);
        EXPECT_EQ(api_.CreateAdapter(u"othertun", u"vestorila", &kGuid), nullptr);
        EXPECT_EQ(wintun_error(errno), plat::kErrorAlreadyExists);
        // DeleteDriver returns nonzero on success; only the two adapters made by the library
        // disappear.
        EXPECT_NE(api_.DeleteDriver(), 0);
        EXPECT_EQ(if_nametoindex("vestorilatun"), 0u);
        EXPECT_EQ(if_nametoindex("vestorilatun2"), 0u);
        EXPECT_NE(if_nametoindex("othertun"), 0u);
        // Handles are still closed after the devices are gone.
        api_.CloseAdapter(a);
        api_.CloseAdapter(b);
        return 0;
    });
}

// Packets both ways through a session; the read-wait event is pollable and
// an empty ring says "no more items".
TEST_F(WintunTest, SessionCarriesPackets) {
    WINTUN_ADAPTER_HANDLE adapter =
        in([&] { return api_.CreateAdapter(kName, u"vestorila", &kGuid); });
    ASSERT_NE(adapter, nullptr);
    WINTUN_SESSION_HANDLE session = in([&] {
        // The link stays down until a session starts, and comes up once it has.
        EXPECT_FALSE(link_up("vestorilatun"));
        // 3 MiB is refused and gives no session; 4 MiB is accepted.
        EXPECT_EQ(api_.StartSession(adapter, 3 << 20), nullptr);  // not a power of two
        return api_.StartSession(adapter, 4 << 20);
    });
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(in([] { return link_up("vestorilatun"); }));
    ASSERT_TRUE(ns_->ip({"addr", "add", "10.6.6.8/24", "dev", "vestorilatun"}));

    int event = api_.GetReadWaitEvent(session);
    pollfd p{event, POLLIN, 0};
    // A zero-timeout poll shows nothing waiting yet.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    std::uint32_t size = 0;
    EXPECT_EQ(api_.ReceivePacket(session, &size), nullptr);
    EXPECT_EQ(wintun_error(errno), plat::kErrorNoMoreItems);

    // Out of the adapter: a datagram the namespace routes into it.
    int app = in([] { return udp_socket("10.6.6.8", 4000); });
    ASSERT_GE(app, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5000);
    inet_pton(AF_INET, "10.6.6.9", &to.sin_addr);
    ASSERT_EQ(sendto(app, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 5);
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    std::uint8_t* packet = api_.ReceivePacket(session, &size);
    ASSERT_NE(packet, nullptr);
    testpkt::Packet got = testpkt::parse(packet, size);
    EXPECT_TRUE(got.header_ok);
    EXPECT_EQ(got.proto, 17);
    EXPECT_EQ(got.dst, testpkt::ip(10, 6, 6, 9));
    // The first 8 payload bytes are the UDP header; the text follows them.
    EXPECT_EQ(std::string(got.payload.begin() + 8, got.payload.end()), "hello");
    api_.ReleaseReceivePacket(session, packet);

    // Into the adapter: allocation order is sending order.
    auto reply = [](const std::string& text) {
        return testpkt::udp(testpkt::ip(10, 6, 6, 9), 5000, testpkt::ip(10, 6, 6, 8), 4000,
                            testpkt::text(text));
    };
    testpkt::Bytes first = reply("first"), second = reply("second");
    std::uint8_t* a = api_.AllocateSendPacket(session, static_cast<std::uint32_t>(first.size()));
    std::uint8_t* b = api_.AllocateSendPacket(session, static_cast<std::uint32_t>(second.size()));
    ASSERT_TRUE(a && b);
    std::memcpy(a, first.data(), first.size());
    std::memcpy(b, second.data(), second.size());
    // b was allocated after a, so marking b alone delivers nothing; marking a then releases both,
    // in allocation order.
    api_.SendPacket(session, b);
    EXPECT_EQ(recv_text(app, 100), "");
    api_.SendPacket(session, a);
    EXPECT_EQ(recv_text(app, 2000), "first");
    EXPECT_EQ(recv_text(app, 2000), "second");
    close(app);

    api_.EndSession(session);
    in([&] {
        api_.CloseAdapter(adapter);
        return 0;
    });
}

// Smallest ring, filled with 1500-byte allocations that are never sent.
TEST_F(WintunTest, FullSendRingFailsWithBufferOverflow) {
    WINTUN_ADAPTER_HANDLE adapter =
        in([&] { return api_.CreateAdapter(kName, u"vestorila", &kGuid); });
    ASSERT_NE(adapter, nullptr);
    WINTUN_SESSION_HANDLE session =
        in([&] { return api_.StartSession(adapter, WINTUN_MIN_RING_CAPACITY); });
    ASSERT_NE(session, nullptr);
    std::vector<std::uint8_t*> held;
    for (;;) {
        std::uint8_t* p = api_.AllocateSendPacket(session, 1500);
        if (!p)
            break;
        std::memset(p, 0, 1500);
        held.push_back(p);
        // Stops a runaway loop if allocation never fails.
        ASSERT_LT(held.size(), 1000u);
    }
    EXPECT_EQ(wintun_error(errno), plat::kErrorBufferOverflow);
    // The number held equals the ring capacity divided by 1500.
    EXPECT_EQ(held.size(), WINTUN_MIN_RING_CAPACITY / 1500);
    for (std::uint8_t* p : held)
        api_.SendPacket(session, p);
    // Once everything is sent, the ring has room again.
    EXPECT_NE(api_.AllocateSendPacket(session, 1500), nullptr);
    // A packet of 0x10000 bytes is refused even with the ring empty.
    EXPECT_EQ(api_.AllocateSendPacket(session, 0x10000), nullptr);
    api_.EndSession(session);
    in([&] {
        api_.CloseAdapter(adapter);
        return 0;
    });
}

}  // namespace

// LogMark catches the log lines written after it is made.
TEST(WintunLoader, LoadsAllEntryPointsAndLogsThroughTheEngine) {
    test_log::LogMark mark;
    WintunApi api;
    ASSERT_EQ(load_wintun_library(api, util::exe_dir()), 0);
    EXPECT_TRUE(mark.has("Wintun library loaded"));
    // All fourteen entry points must be filled in.
    EXPECT_TRUE(api.CreateAdapter && api.CloseAdapter && api.OpenAdapter && api.GetAdapterLUID &&
                api.GetRunningDriverVersion && api.DeleteDriver && api.SetLogger &&
                api.StartSession && api.EndSession && api.GetReadWaitEvent && api.ReceivePacket &&
                api.ReleaseReceivePacket && api.AllocateSendPacket && api.SendPacket);
    // The library's own lines reach the engine's log.
    EXPECT_EQ(api.CreateAdapter(u"bad/name", u"vestorila", &kGuid), nullptr);
    vlab::Namespace ns("tunlog");
    // The adapter part runs only where namespaces are available; otherwise its log line is not
    // checked.
    if (ns.ok()) {
        ns.in([&] {
            WINTUN_ADAPTER_HANDLE a = api.CreateAdapter(kName, u"vestorila", &kGuid);
            api.CloseAdapter(a);
            return 0;
        });
        EXPECT_TRUE(mark.has("[i] Created adapter vestorilatun (index "));
    }
    free_wintun_library(api);
    // Freeing clears the library handle.
    EXPECT_EQ(api.library, nullptr);
}

TEST(WintunLoader, MissingLibraryOrEntryPointFailsTheLoad) {
    test_log::LogMark mark;
    WintunApi api;
    // A folder without the library fails the load and sets the module-not-found error.
    EXPECT_EQ(load_wintun_library(api, "/nonexistent-folder"), -1);
    EXPECT_EQ(plat::get_last_error(), kErrorModNotFound);
    EXPECT_TRUE(mark.has("Failed to initialize Wintun error:126"));

    // Each variant folder holds a library built without one entry point, named after it.
    std::string variants = util::path_join(util::exe_dir(), "../wintun-variants");
    for (const char* name : kWintunEntryPoints) {
        test_log::LogMark each;
        std::string folder = variants + "/without-" + name;
        ASSERT_EQ(access((folder + "/libwintun.so").c_str(), R_OK), 0) << folder;
        EXPECT_EQ(load_wintun_library(api, folder), -1) << name;
        EXPECT_EQ(plat::get_last_error(), kErrorProcNotFound) << name;
        // A failed load leaves the API empty, so no function pointer of it can be called.
        EXPECT_EQ(api.library, nullptr);
        EXPECT_EQ(api.CreateAdapter, nullptr);
        EXPECT_TRUE(each.has("Failed to initialize Wintun error:127")) << name;
        EXPECT_FALSE(each.has("Wintun library loaded")) << name;
    }
}

TEST(WintunLoader, ConsoleLoggerLevels) {
    test_log::LogMark mark;
    // Each level gets its own label and mark: INFO [i], WARN [-], ERROR [!].
    wintun_console_logger(WINTUN_LOG_INFO, 0, u"info text");
    wintun_console_logger(WINTUN_LOG_WARN, 0, u"warn text");
    wintun_console_logger(WINTUN_LOG_ERR, 0, u"error text");
    // A level the header does not name, within the enumeration's range (a
    // value past it is undefined behaviour before the logger sees it).
    wintun_console_logger(static_cast<WINTUN_LOGGER_LEVEL>(3), 0, u"odd text");
    // A null message is passed too; the test only requires the call to return, and nothing is
    // checked about its output.
    wintun_console_logger(WINTUN_LOG_ERR, 0, nullptr);
    std::string log = mark.since();
    EXPECT_NE(log.find("INFO  [i] info text"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN  [-] warn text"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR [!] error text"), std::string::npos) << log;
    // The unnamed level is logged as ERROR with the [*] mark.
    EXPECT_NE(log.find("ERROR [*] odd text"), std::string::npos) << log;
}
