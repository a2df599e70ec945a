// The TAP adapter mode: the spec text, the devcon installer, the device
// look-up and its control codes, and the mode's adapter set-up, all inside
// the network lab.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/lspacc.h"
#include "engine/tap_device.h"
#include "engine/virtualcardimpl.h"
#include "engine/vpnacc.h"
#include "platform/netlink.h"
#include "platform/tun_link.h"
#include "tests/engine/gate_routes.h"
#include "tests/engine/tun_attacher.h"
#include "tests/lab/lab_fixture.h"
#include "tests/peers/relay_node/control_server.h"
#include "tests/peers/relay_node/relay_node.h"
#include "tests/peers/relay_node/tcp_relay.h"
#include "tests/support/engine_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "utilities/util/util_path.h"

namespace {

// The carrier bit is not in the IFF_ constants used here, so it is given by value. The
// media-status control code below must turn it on and off, while IFF_UP only shows that the link
// was set up.
constexpr std::uint32_t kLowerUp = 0x10000;  // IFF_LOWER_UP: the carrier is on

// ---- the spec text ------------------------------------------------------------

TEST(TapSpec, ParseTable) {
    // Each row is a spec and the result parsing must give. For a good spec that is the id, the
    // name and the twelve address bytes. For a bad spec only ok=false is checked, and both strings
    // must come back as nullptr.
    struct Case {
        const char* spec;
        bool ok;
        const char* id;
        const char* name;
        std::uint8_t bytes[12];
    } cases[] = {
        {"tap0901:vtap0:10.6.6.8:10.6.6.0:255.255.255.0",
         true,
         "tap0901",
         "vtap0",
         {10, 6, 6, 8, 10, 6, 6, 0, 255, 255, 255, 0}},
        {"tap0901:vtap0:010.6.6.8:000.6.6.0:255.255.255.0",
         true,
         "tap0901",
         "vtap0",
         {10, 6, 6, 8, 0, 6, 6, 0, 255, 255, 255, 0}},
        {"::0.0.0.0:0.0.0.0:0.0.0.0", true, "", "", {}},
        {"tap0901:vtap0:10.6.6.8:10.6.6.0:255.255.255.0:x", false, nullptr, nullptr, {}},
        {"tap0901:vtap0:10.6.6.8:10.6.6.0", false, nullptr, nullptr, {}},
        {"tap0901", false, nullptr, nullptr, {}},
        {"", false, nullptr, nullptr, {}},
        {"tap0901:vtap0:10.6.6.256:10.6.6.0:255.255.255.0", false, nullptr, nullptr, {}},
        {"tap0901:vtap0:10.6.6.1a:10.6.6.0:255.255.255.0", false, nullptr, nullptr, {}},
        {"tap0901:vtap0:10..6.8:10.6.6.0:255.255.255.0", false, nullptr, nullptr, {}},
        {"tap0901:vtap0:0010.6.6.8:10.6.6.0:255.255.255.0", false, nullptr, nullptr, {}},
        {"tap0901:vtap0:10.6.6:10.6.6.0:255.255.255.0", false, nullptr, nullptr, {}},
        {"tap0901:vtap0:10.6.6.8.1:10.6.6.0:255.255.255.0", false, nullptr, nullptr, {}},
        {"tap0901:vtap0:10.6.6.8:10.6.6.0:255.255.255.", false, nullptr, nullptr, {}},
        {"tap0901:vtap0:10.6.6.8:10.6.6.0:-1.255.255.0", false, nullptr, nullptr, {}},
    };
    for (const Case& c : cases) {
        // Both start as the non-null pointer 1. A failing parse must therefore write nullptr into
        // them, not just leave them alone, for the checks in the else branch to pass.
        char* id = reinterpret_cast<char*>(1);
        char* name = reinterpret_cast<char*>(1);
        // Zeroed so the buffer holds known bytes; it is only compared when the parse succeeds.
        std::uint8_t bytes[12] = {};
        // The strings handed back are released with std::free below, so the parser must allocate
        // them with malloc or a related call.
        const bool ok = parse_tap_spec(c.spec, &id, &name, bytes);
        EXPECT_EQ(ok, c.ok) << c.spec;
        // Checked only when parser and row agree on success. A disagreement is already reported by
        // the check above, and then the strings may be null.
        if (ok && c.ok) {
            EXPECT_STREQ(id, c.id) << c.spec;
            EXPECT_STREQ(name, c.name) << c.spec;
            EXPECT_EQ(std::memcmp(bytes, c.bytes, 12), 0) << c.spec;
        } else {
            // This branch is also reached when the parser accepts a row it should refuse. In that
            // case these checks fail too, on top of the mismatch already reported.
            EXPECT_EQ(id, nullptr) << c.spec;
            EXPECT_EQ(name, nullptr) << c.spec;
        }
        // Freeing a null pointer does nothing, so the failure rows need no special case.
        std::free(id);
        std::free(name);
    }
}

// The first four pieces end at colons and the fifth keeps the rest, colons included. For example,
// "a:b:c:d:e:f:g" gives "a", "b", "c", "d" and "e:f:g".
TEST(TapSpec, SplitKeepsFurtherColonsInTheFifthPiece) {
    // Left uninitialised on purpose: the first call must fill all five slots.
    char* p[5];
    ASSERT_TRUE(split_tap_spec("a:b:c:d:e:f:g", &p[0], &p[1], &p[2], &p[3], &p[4]));
    EXPECT_STREQ(p[0], "a");
    EXPECT_STREQ(p[3], "d");
    EXPECT_STREQ(p[4], "e:f:g");
    for (char* s : p)
        std::free(s);
    // The slots still hold the pointers freed just above. With only three pieces the call must
    // fail and set all five slots to nullptr, including those it could have filled.
    EXPECT_FALSE(split_tap_spec("a:b:c", &p[0], &p[1], &p[2], &p[3], &p[4]));
    for (char* s : p)
        EXPECT_EQ(s, nullptr);
}

// ---- in the lab -----------------------------------------------------------------

// A persistent TUN link of other software.
bool make_foreign_tun(const std::string& name) {
    // TUNSETIFF makes a link with this name, and TUNSETPERSIST keeps it after the descriptor is
    // closed. The result is a lasting TUN link with no alias tag, as another program would leave.
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // ifr was value-initialised, so copying at most IFNAMSIZ-1 bytes keeps the name
    // null-terminated.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // The descriptor is closed either way. Once the link has been made persistent, it outlives the
    // close.
    const bool ok = ioctl(fd, TUNSETIFF, &ifr) == 0 && ioctl(fd, TUNSETPERSIST, 1) == 0;
    close(fd);
    return ok;
}

// Lists the links of whichever network namespace it runs in, so callers wrap it in the lab
// client's in().
std::vector<plat::LinkEntry> links() {
    std::vector<plat::LinkEntry> out;
    plat::list_links(out);
    return out;
}

// Returns a pointer into the caller's vector. It is valid only while that vector lives, so callers
// keep each snapshot in a named variable.
const plat::LinkEntry* find_link(const std::vector<plat::LinkEntry>& all, const std::string& name) {
    for (const plat::LinkEntry& l : all)
        if (l.name == name)
            return &l;
    return nullptr;
}

// Points the engine's installer and register tools at a copied program folder. It also moves the
// engine's data folder and resolver file into a fresh test folder. TearDown undoes each of these
// so the next test starts from the defaults.
class TapLab : public vlab::LabTest {
protected:
    void SetUp() override {
        vlab::LabTest::SetUp();
        // An ASSERT inside the base SetUp only returns from that function, so this fixture has to
        // check for it and stop itself.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The installer and the register tools the engine's code runs, from
        // a copy in a folder root alone may change (it refuses tools from
        // anywhere else, and the build's may be a normal user's).
        ASSERT_FALSE(programs_.path().empty()) << "the program folder could not be copied";
        // devcon() and descriptor() add file names straight onto this folder, so it must be set
        // before any path is built.
        VpnAcc::set_driver_folder(tap_driver_folder(programs_.path()));
        LspAcc::set_tool_dir(programs_.path());
        // Fails early if the copied installer cannot be run. Otherwise every case would fail later
        // with less clear errors.
        ASSERT_EQ(access(devcon().c_str(), X_OK), 0) << devcon();
        // The adapter's DNS server goes into the test's own resolver file and
        // state folder, never the machine's.
        home_ = test_tmp::make_folder("tap-lab");
        ASSERT_FALSE(home_.empty());
        std::filesystem::create_directories(home_ + "/data");
        std::ofstream(home_ + "/resolv.conf") << "nameserver 192.0.2.53\n";
        // The caller's value is kept so TearDown can put it back. An empty saved value means the
        // variable is unset again afterwards.
        if (const char* d = std::getenv("XDG_DATA_HOME"))
            saved_data_ = d;
        setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
        // The adapter's DNS server is written to this file instead of the machine's resolver file.
        setenv("VESTORILA_RESOLV_CONF", (home_ + "/resolv.conf").c_str(), 1);
    }
    void TearDown() override {
        // An empty folder clears what SetUp set, so later tests in the same process use the
        // defaults again.
        VpnAcc::set_driver_folder("");
        LspAcc::set_tool_dir("");
        unsetenv("VESTORILA_RESOLV_CONF");
        if (saved_data_.empty())
            unsetenv("XDG_DATA_HOME");
        else
            setenv("XDG_DATA_HOME", saved_data_.c_str(), 1);
        // Skipped when SetUp stopped before the folder was made.
        if (!home_.empty())
            std::filesystem::remove_all(home_);
        // Set by the installer-failure test. It is cleared here so its one-second bound cannot
        // reach later tests, even when that test stops early.
        unsetenv("VESTORILA_TOOL_WAIT_SECONDS");
    }
    // Runs argv as a program inside the lab client and returns its exit status, output and error
    // text.
    vlab::RunResult run(const std::vector<std::string>& argv) { return lab().client().run(argv); }
    std::string devcon() const { return tap_driver_folder(programs_.path()) + "devcon"; }
    std::string descriptor() const { return tap_driver_folder(programs_.path()) + "OemWin2k.inf"; }
    // A failure is reported here, with its reason, but the result is still returned, so the caller
    // may go on or stop.
    bool ip(const std::vector<std::string>& args) {
        std::string why;
        const bool ok = lab().client().ip(args, &why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    // Built before SetUp runs; SetUp asserts that the copy succeeded.
    const test_tmp::EngineFolder programs_{util::exe_dir(), test_tmp::EngineFolder::Parts::kTools};
    std::string home_;
    std::string saved_data_;

    // The adapters tagged with the test's hardware id, as seen from inside the lab client's
    // namespace.
    std::vector<NetClassDevice> tagged() {
        return lab().client().in([] { return list_tap_adapters("tap0901"); });
    }
};

TEST_F(TapLab, DevconInstallsTaggedAdaptersAndRemovesOnlyOurs) {
    // Other software's links: an untagged TUN, a TUN tagged with another id,
    // and a link that is not TUN but carries our tag.
    ASSERT_TRUE(lab().client().in([] { return make_foreign_tun("foreign0"); }));
    ASSERT_TRUE(lab().client().in([] { return make_foreign_tun("other0"); }));
    // The alias begins with our id followed directly by another letter, so it must not count as
    // our tag.
    ip({"link", "set", "other0", "alias", "tap0901x other software"});
    ip({"link", "add", "tagged7", "type", "veth", "peer", "name", "tagged8"});
    // A veth link with exactly our tag. It is not a TUN link, so it must be neither listed nor
    // removed.
    ip({"link", "set", "tagged7", "alias", "tap0901 not a tun"});

    // Each install adds one adapter under the next free number: vtap0 first, then vtap1.
    for (int i = 0; i < 2; ++i) {
        vlab::RunResult r = run({devcon(), "install", descriptor(), "tap0901"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    // Listed in order. The description is the descriptor's text followed by the adapter's name.
    std::vector<NetClassDevice> cards = tagged();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].instance_id, "vtap0");
    EXPECT_EQ(cards[0].description, "TAP adapter vtap0");
    EXPECT_EQ(cards[1].instance_id, "vtap1");

    // Removes only the two adapters installed above and reports that count in its output.
    vlab::RunResult r = run({devcon(), "remove", "tap0901"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("2 device(s) removed."), std::string::npos) << r.out;
    EXPECT_TRUE(tagged().empty());
    // All three foreign links must still exist after the removal.
    const auto all = lab().client().in([] { return links(); });
    for (const char* name : {"foreign0", "other0", "tagged7"})
        EXPECT_NE(find_link(all, name), nullptr) << name;
    EXPECT_EQ(find_link(all, "vtap0"), nullptr);

    // Nothing tagged: remove succeeds and removes nothing.
    r = run({devcon(), "remove", "tap0901"});
    // Removing when nothing is tagged is not an error; the reported count is 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("0 device(s) removed."), std::string::npos) << r.out;
}

TEST_F(TapLab, DevconRefusesBadArgumentsAndDescriptors) {
    // mkdtemp replaces the XXXXXX in place and needs a writable, null-terminated buffer, hence the
    // copy into a vector.
    const std::string dir = std::filesystem::temp_directory_path() / "vestorila-tap-XXXXXX";
    std::vector<char> tmpl(dir.begin(), dir.end());
    tmpl.push_back('\0');
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string folder = tmpl.data();
    // Rows are descriptor text plus the id passed on the command line. The rows cover: an id that
    // differs from the descriptor's, a slash in the prefix, no description line, a line without
    // '=', and a 15-letter prefix. With one digit added, that prefix would give a 16-character
    // name, more than the 15 a Linux link name can hold.
    struct Case {
        const char* text;
        const char* hardware_id;
    } cases[] = {
        {"hardware_id=tap0901\nname_prefix=vtap\ndescription=TAP adapter\n", "tap0902"},
        {"hardware_id=tap0901\nname_prefix=v/tap\ndescription=TAP adapter\n", "tap0901"},
        {"hardware_id=tap0901\nname_prefix=vtap\n", "tap0901"},
        {"hardware_id tap0901\n", "tap0901"},
        {"hardware_id=tap0901\nname_prefix=averylongprefix\ndescription=x\n", "tap0901"},
    };
    // Every row rewrites the same file, so no row sees text left by the one before.
    for (const Case& c : cases) {
        const std::string file = folder + "/desc";
        std::ofstream(file) << c.text;
        vlab::RunResult r = run({devcon(), "install", file, c.hardware_id});
        // Exit status 2 is expected for each refused descriptor or argument list.
        EXPECT_EQ(r.status, 2) << c.text << r.out;
    }
    // A missing descriptor, a remove without an id and an unknown verb are all refused the same
    // way.
    EXPECT_EQ(run({devcon(), "install", folder + "/missing", "tap0901"}).status, 2);
    EXPECT_EQ(run({devcon(), "remove"}).status, 2);
    EXPECT_EQ(run({devcon(), "uninstall", "tap0901"}).status, 2);
    // None of the refused calls may leave an adapter behind.
    EXPECT_TRUE(tagged().empty());
    std::filesystem::remove_all(folder);
}

TEST_F(TapLab, DeviceLookupOpenAndControlCodes) {
    ASSERT_EQ(run({devcon(), "install", descriptor(), "tap0901"}).status, 0);
    ASSERT_TRUE(lab().client().in([] { return make_foreign_tun("upper0"); }));
    ip({"link", "set", "upper0", "alias", "TAP0901 upper case"});

    lab().client().in([] {
        char path[256];
        // The path comes back in the device form the engine opens later. The doubled backslashes
        // are C++ escapes for single ones.
        EXPECT_TRUE(find_tap_adapter("tap0901", "vtap0", path));
        EXPECT_STREQ(path, "\\\\.\\Global\\vtap0.tap");
        // The component id is compared exactly; the listing ignores case.
        EXPECT_FALSE(find_tap_adapter("tap0901", "upper0", path));
        EXPECT_TRUE(find_tap_adapter("TAP0901", "upper0", path));
        EXPECT_EQ(list_tap_adapters("tap0901").size(), 2u);
        // "vtap" is only the start of "vtap0"; the name must match whole.
        EXPECT_FALSE(find_tap_adapter("tap0901", "vtap", path));
        // A 300-character name must be refused; its path would not fit the 256-byte buffer.
        EXPECT_FALSE(find_tap_adapter("tap0901", std::string(300, 'v').c_str(), path));

        // Only existing devices open; nothing is created by the attempt.
        EXPECT_EQ(tap_open_device("\\\\.\\Global\\vtap9.tap"), -1);
        EXPECT_EQ(if_nametoindex("vtap9"), 0u);
        // lo exists but is not an adapter. A bare name without the device form is refused as well.
        EXPECT_EQ(tap_open_device("\\\\.\\Global\\lo.tap"), -1);
        EXPECT_EQ(tap_open_device("vtap0"), -1);

        // This open must succeed. A second open of the same device is then refused while the first
        // holder keeps it.
        const int fd = tap_open_device("\\\\.\\Global\\vtap0.tap");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(tap_open_device("\\\\.\\Global\\vtap0.tap"), -1);  // not shared
        EXPECT_TRUE(tap_device_attached(fd, "\\\\.\\Global\\vtap0.tap"));
        EXPECT_FALSE(tap_device_attached(fd, "\\\\.\\Global\\vtap1.tap"));

        struct Bad {
            std::uint8_t bytes[12];
        } bad[] = {
            {{10, 6, 7, 8, 10, 6, 6, 0, 255, 255, 255, 0}},    // not in the network
            {{10, 6, 6, 0, 10, 6, 6, 0, 255, 255, 255, 0}},    // the network itself
            {{10, 6, 6, 255, 10, 6, 6, 0, 255, 255, 255, 0}},  // its broadcast
            {{10, 6, 6, 8, 10, 6, 6, 0, 255, 0, 255, 0}},      // mask not contiguous
            {{10, 6, 6, 8, 0, 0, 0, 0, 0, 0, 0, 0}},           // no mask
        };
        std::uint32_t returned = 0;
        // Every bad configuration must be refused by the config control code.
        for (Bad& b : bad)
            EXPECT_FALSE(tap_device_io_control(fd, kTapIoctlConfigTun, b.bytes, 12, &returned));
        std::uint8_t good[12] = {10, 6, 6, 8, 10, 6, 6, 0, 255, 255, 255, 0};
        // Eleven bytes is one short of the twelve needed, so the call is refused even though the
        // bytes are good.
        EXPECT_FALSE(tap_device_io_control(fd, kTapIoctlConfigTun, good, 11, &returned));
        // On success the number of bytes taken is written to returned: all 12.
        EXPECT_TRUE(tap_device_io_control(fd, kTapIoctlConfigTun, good, 12, &returned));
        EXPECT_EQ(returned, 12u);
        // Repeating the same configuration succeeds, and the address count below stays at one, so
        // the repeat adds no second address.
        EXPECT_TRUE(tap_device_io_control(fd, kTapIoctlConfigTun, good, 12, &returned));  // again
        std::vector<plat::Ipv4Address> addresses;
        plat::list_ipv4_addresses(addresses);
        int found = 0;
        // The address is matched by link index. Its prefix of 24 comes from the 24 one-bits of
        // 255.255.255.0.
        for (const auto& a : addresses)
            if (a.index == if_nametoindex("vtap0")) {
                // inet_addr gives network byte order, which is the order the listed address is
                // compared in.
                EXPECT_EQ(a.address, inet_addr("10.6.6.8"));
                EXPECT_EQ(a.prefix, 24);
                ++found;
            }
        EXPECT_EQ(found, 1);

        std::uint32_t mtu = 0;
        // Writes four bytes into mtu: 1500 for a fresh adapter.
        EXPECT_TRUE(tap_device_io_control(fd, kTapIoctlGetMtu, &mtu, 4, &returned));
        EXPECT_EQ(mtu, 1500u);
        EXPECT_EQ(returned, 4u);

        // After installing, the adapter is not yet up. The snapshot is kept in a variable because
        // before points into it.
        const auto initial = links();
        const plat::LinkEntry* before = find_link(initial, "vtap0");
        ASSERT_NE(before, nullptr);
        EXPECT_EQ(before->flags & IFF_UP, 0u);
        std::uint32_t status = 1;
        // Status 1 both sets the link up and turns its carrier on.
        EXPECT_TRUE(tap_device_io_control(fd, kTapIoctlSetMediaStatus, &status, 4, &returned));
        const auto after = links();
        const plat::LinkEntry* up = find_link(after, "vtap0");
        ASSERT_NE(up, nullptr);
        EXPECT_NE(up->flags & IFF_UP, 0u);
        EXPECT_NE(up->flags & kLowerUp, 0u);
        // Status 0 turns the carrier off; only the carrier bit is checked afterwards.
        status = 0;
        EXPECT_TRUE(tap_device_io_control(fd, kTapIoctlSetMediaStatus, &status, 4, &returned));
        const auto off = links();
        EXPECT_EQ(find_link(off, "vtap0")->flags & kLowerUp, 0u);
        // A control code other than those above is refused.
        EXPECT_FALSE(tap_device_io_control(fd, 0x220004, &status, 4, &returned));
        // Closing frees the device so later tests can open it again.
        close(fd);
    });
}

TEST_F(TapLab, InitInstallsOneAdapterAndOpensItsDevice) {
    VpnAcc& acc = VpnAcc::instance();
    test_log::LogMark mark;
    // With no adapter installed, init_vpn installs one, names it vtap0, brings it up and opens its
    // device. The logged reason is shown if it fails.
    ASSERT_EQ(lab().client().in([&] { return acc.init_vpn(); }), 0) << mark.since();
    // Log lines are matched word for word, misspellings included. Changing the engine's log text
    // breaks these checks.
    EXPECT_TRUE(mark.has("vritual card had not install, reinstall"));
    EXPECT_TRUE(mark.has("start insert virtual card"));
    ASSERT_EQ(tagged().size(), 1u);
    EXPECT_EQ(acc.connection_name(), "vtap0");
    const auto all = lab().client().in([] { return links(); });
    const plat::LinkEntry* card = find_link(all, "vtap0");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(acc.adapter_index(), card->index);
    EXPECT_NE(card->flags & IFF_UP, 0u);
    EXPECT_NE(card->flags & kLowerUp, 0u);
    EXPECT_TRUE(lab().client().in(
        [&] { return tap_device_attached(acc.device(), "\\\\.\\Global\\vtap0.tap"); }));

    // Already one: used as it is, the open device kept.
    const int fd = acc.device();
    test_log::LogMark again;
    ASSERT_EQ(lab().client().in([&] { return acc.init_vpn(); }), 0);
    EXPECT_TRUE(again.has("vritual card had install"));
    EXPECT_FALSE(again.has("start insert virtual card"));
    EXPECT_EQ(acc.device(), fd);

    // Two: all removed, one installed, and its new device opened.
    ASSERT_EQ(run({devcon(), "install", descriptor(), "tap0901"}).status, 0);
    test_log::LogMark two;
    ASSERT_EQ(lab().client().in([&] { return acc.init_vpn(); }), 0);
    EXPECT_TRUE(two.has("vritual card count is 2, remove and reinstall"));
    EXPECT_TRUE(two.has("remove vritual card"));
    ASSERT_EQ(tagged().size(), 1u);
    EXPECT_TRUE(lab().client().in(
        [&] { return tap_device_attached(acc.device(), "\\\\.\\Global\\vtap0.tap"); }));
}

// An adapter is root's from its making on: another user cannot attach to it
// (where /dev/net/tun is open to every user). One that an older installer
// left without an owner, which another user holds and tries to hold again
// whenever it loses it, is removed at the start (taking it from that user)
// and made again, and the start goes on with the new one.
TEST_F(TapLab, AdapterIsRootsAndOneAnyUserMayTakeIsMadeAgain) {
    // These helpers each ask the client namespace afresh. The index is read again on every call,
    // so a remade adapter shows its new one.
    const auto in = [&](auto f) { return lab().client().in(f); };
    const auto index = [&] { return lab().client().in([] { return if_nametoindex("vtap0"); }); };
    const auto info = [&] {
        plat::TunInfo i;
        const unsigned at = index();
        EXPECT_TRUE(lab().client().in([&] { return plat::tun_link_info(at, i); }));
        return i;
    };
    // An adapter made by devcon is owned by root user and group and is persistent.
    ASSERT_EQ(run({devcon(), "install", descriptor(), "tap0901"}).status, 0);
    plat::TunInfo made = info();
    EXPECT_EQ(made.owner, 0);
    EXPECT_EQ(made.group, 0);
    EXPECT_TRUE(made.persistent);
    {
        // User 65534 tries to attach to root's adapter. It must attach nothing and get EPERM.
        tun_attacher::Attacher other(in, 65534, "vtap0", false);
        ASSERT_TRUE(other.ready());
        const tun_attacher::Report r = other.finish();
        EXPECT_EQ(r.attached, 0);
        EXPECT_EQ(r.last_error, EPERM) << std::strerror(r.last_error);
    }

    // The installed adapter is replaced by an ownerless TUN carrying our tag, so it looks like an
    // adapter from an older installer. An owner of -1 means no owner is set.
    ASSERT_EQ(run({devcon(), "remove", "tap0901"}).status, 0);
    ASSERT_TRUE(lab().client().in([] { return make_foreign_tun("vtap0"); }));
    ip({"link", "set", "vtap0", "alias", "tap0901 TAP adapter vtap0"});
    EXPECT_EQ(info().owner, -1);
    // From here on, user 65534 holds the link and tries to hold it again whenever it loses it.
    tun_attacher::Attacher squatter(in, 65534, "vtap0", true);
    ASSERT_TRUE(squatter.ready());
    // A remade adapter gets a new link index, so the old one is kept for comparison.
    const unsigned old_index = index();
    VpnAcc& acc = VpnAcc::instance();
    test_log::LogMark mark;
    // The start must notice that the adapter is open to any user, remove it, make a new one and go
    // on without a device error.
    ASSERT_EQ(in([&] { return acc.init_vpn(); }), 0) << mark.since();
    EXPECT_TRUE(mark.has("vritual card vtap0 can be attached by any user, remove and reinstall"))
        << mark.since();
    EXPECT_FALSE(mark.has("BTap_Init error!"));
    EXPECT_NE(index(), old_index);
    EXPECT_TRUE(in([&] { return tap_device_attached(acc.device(), "\\\\.\\Global\\vtap0.tap"); }));
    made = info();
    EXPECT_EQ(made.owner, 0);
    EXPECT_EQ(made.group, 0);
    // The squatter's only attachment was the old adapter; the new root-owned one turned it away.
    const tun_attacher::Report r = squatter.finish();
    EXPECT_EQ(r.attached, 1);  // the old adapter alone
}

TEST_F(TapLab, InstallerFailuresAndTheBoundOnItsWait) {
    // Stand-ins for the installer, where root alone may change them (else
    // they would be refused before they run).
    const test_tmp::ReachableFolder stand_ins("vestorila-tap");
    ASSERT_FALSE(stand_ins.path().empty());
    const std::string folder = stand_ins.path() + "/";
    VpnAcc::set_driver_folder(folder);
    setenv("VESTORILA_TOOL_WAIT_SECONDS", "1", 1);
    // One script fails with status 5. The other sleeps for 30 seconds and must be cut off by the
    // one-second wait. Its log line is matched only up to "exit_code=", whatever follows it.
    struct Case {
        const char* script;
        const char* log;
    } cases[] = {
        {"#!/bin/sh\nexit 5\n", "insert vritual card error ret=0 exit_code=5"},
        {"#!/bin/sh\nexec sleep 30\n", "insert vritual card error ret=258 exit_code="},
    };
    for (const Case& c : cases) {
        // The script is rewritten on each round and made executable.
        std::ofstream(folder + "devcon") << c.script;
        chmod((folder + "devcon").c_str(), 0755);
        test_log::LogMark mark;
        const auto begin = std::chrono::steady_clock::now();
        // When the installer fails, init_vpn returns -1. The whole call, wait included, must end
        // well under five seconds.
        EXPECT_EQ(lab().client().in([] { return VpnAcc::instance().init_vpn(); }), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
        EXPECT_TRUE(mark.has(c.log)) << c.log;
        EXPECT_TRUE(mark.has("vritual card install error. get 0 card info"));
    }
    // The file keeps the 0755 mode it was given above, because rewriting an existing file does not
    // change its mode.
    std::ofstream(folder + "devcon") << "#!/bin/sh\nexit 1\n";
    test_log::LogMark mark;
    // reset_vpn still returns 0 when both the remove and the install fail; those failures show
    // only in the log.
    EXPECT_EQ(lab().client().in([] { return VpnAcc::instance().reset_vpn(); }), 0);
    EXPECT_TRUE(mark.has("remove vritual card error ret=0 exit_code=1"));
    EXPECT_TRUE(mark.has("bRemoveNetCard error"));
    EXPECT_TRUE(mark.has("bInstallNetCard error"));
}

TEST_F(TapLab, NonRootEngineWithTheCapabilityInstallsAndOpens) {
    // User 65534 holding only CAP_NET_ADMIN and CAP_NET_RAW, as the engine
    // does through its file capabilities: devcon gets the capability, and the
    // device of the adapter opens with it. /dev/net/tun is made 0666 in a
    // mount namespace of the child's own, as distributions ship it (this
    // machine's may be 0600). The installer is the fixture's copy, which
    // the user can reach (the build's may lie in a folder only its owner can
    // enter), handed in before the child's new mount namespace (where
    // /proc/self/exe may name a path outside a chroot).
    const int ns = lab().client().fd();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Each failing step exits with its own status, so the parent can tell which one failed.
        // Status 88 alone makes the test skip.
        if (setns(ns, CLONE_NEWNET) != 0)
            _exit(90);
        if (unshare(CLONE_NEWNS) != 0)
            _exit(89);
        // Our mounts must not reach the host's: "/" is made private, or
        // where it is no mount point of its own (a chroot), /dev.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
            mount(nullptr, "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(88);
        // A private tmpfs over /dev/net holds our own TUN node. The chmod repeats the mode because
        // the umask may clear bits given to mknod.
        if (mount("tmpfs", "/dev/net", "tmpfs", 0, "mode=0755") != 0 ||
            mknod("/dev/net/tun", S_IFCHR | 0666, makedev(10, 200)) != 0 ||
            chmod("/dev/net/tun", 0666) != 0)
            _exit(89);
        // Without this, setting every uid away from 0 would clear the permitted capabilities that
        // capset re-enables below.
        prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
        // The group is changed first: once the uid is no longer 0, changing the group would be
        // refused.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(91);
        // Version 3 uses two data words. Both capabilities are below 32, so word 0 holds them.
        // Effective is set again because the uid change clears it even when capabilities are kept.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        data[0].permitted = data[0].effective = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW);
        if (syscall(SYS_capset, &header, data) != 0)
            _exit(92);
        // Installs as user 65534 through the copied devcon, which gets the capability from this
        // process.
        if (!VpnAcc::instance().bInstallNetCard())
            _exit(93);
        char path[256];
        if (!find_tap_adapter("tap0901", "vtap0", path))
            _exit(94);
        const int fd = tap_open_device(path);
        if (fd < 0)
            _exit(95);
        std::uint32_t status = 1;
        std::uint32_t returned = 0;
        // The child exits 0 only when the adapter opened and its media status could be set.
        _exit(tap_device_io_control(fd, kTapIoctlSetMediaStatus, &status, 4, &returned) ? 0 : 96);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 88 means no private mount could be made. A node of our own would then reach the
    // host's /dev, so the test is skipped.
    if (WEXITSTATUS(status) == 88)
        GTEST_SKIP() << "neither / nor /dev is a mount point here: a device node of our own "
                        "cannot be placed without reaching the host's mounts";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The adapter the child installed is seen from the lab client, whose namespace the child
    // joined.
    EXPECT_EQ(tagged().size(), 1u);
}

// ---- the whole mode through the acceleration manager -----------------------------

constexpr const char* kRelay = "203.0.113.10";
constexpr std::uint16_t kRelayPort = 7000;
constexpr const char* kWeb = "203.0.113.20";
constexpr std::uint16_t kWebPort = 8080;

// A Wintun attempt that always fails, so the engine's own choice falls back.
class FailingMode : public CaptureMode {
public:
    int start(LocalNetRecord&, const ProcessAccConfigTable&, const ProcessAccConfig&,
              const std::set<std::uint16_t>&, const acc::map_ret_best_line_server&,
              const model::AreaGameInfo&) override {
        ++starts;
        return -1;
    }
    void stop() override { ++stops; }
    int starts = 0;
    int stops = 0;
};

// A web server of one answer per connection, in whichever namespace it was
// made.
class WebServer {
public:
    // Binds in the namespace current at the call, which is the lab's WAN side when called inside
    // wan().in.
    bool listen_on(const char* address, std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = inet_addr(address);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            listen(fd_, 8) != 0)
            return false;
        // For each connection, reads until the end of the request headers or until the peer
        // closes, then sends one 20000-byte body and closes. The size is what the curl checks
        // expect as "200 20000".
        thread_ = std::thread([this] {
            for (;;) {
                const int c = accept(fd_, nullptr, nullptr);
                // The destructor's shutdown makes accept fail, which ends the thread.
                if (c < 0)
                    return;
                char buf[2048];
                std::string request;
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = recv(c, buf, sizeof(buf), 0);
                    if (n <= 0)
                        break;
                    request.append(buf, static_cast<std::size_t>(n));
                }
                const std::string body(20000, 'x');
                const std::string answer =
                    "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
                send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                close(c);
            }
        });
        return true;
    }
    // Shutdown unblocks accept so the join can finish. The socket is closed only after the thread
    // is done with it.
    ~WebServer() {
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }

private:
    int fd_ = -1;
    std::thread thread_;
};

class TapModeLab : public TapLab {
protected:
    void SetUp() override {
        TapLab::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The relay and the web server each get their own WAN address, so their routes can be
        // checked apart.
        ASSERT_TRUE(lab().add_wan_host(kRelay));
        ASSERT_TRUE(lab().add_wan_host(kWeb));
        node_ = lab().wan().in([] {
            auto n = std::make_unique<peers::RelayNode>();
            peers::ServerSetup s;
            s.address = kRelay;
            s.port = kRelayPort;
            std::string why;
            EXPECT_TRUE(n->add_server(s, &why)) << why;
            return n;
        });
        ASSERT_TRUE(node_->start());
        // The line's control protocol and its TCP relay.
        setenv("VESTORILA_RELAY_SCRAMBLE_BYTE", "0x5c", 1);
        ASSERT_TRUE(lab().wan().in([this] {
            peers::TcpRelaySetup relay;
            relay.address = kRelay;
            relay.scramble_byte = 0x5c;
            if (!relay_.listen(relay) || !relay_.start())
                return false;
            peers::ControlSetup control;
            control.address = kRelay;
            control.port = kRelayPort;
            control.tcp_port = relay_.port();
            control.udp_port = 30002;
            return control_.listen(control) && control_.start() && web_.listen_on(kWeb, kWebPort);
        }));
        // The manager is global. The Wintun mode points at this fixture's wintun_, so TearDown
        // clears that pointer before the fixture is destroyed.
        AccMgr::instance().set_capture_mode(kModeLsp, nullptr);
        AccMgr::instance().set_capture_mode(kModeWintun, &wintun_);
        AccMgr::instance().set_capture_mode(kModeTap, vpn_acc_capture_mode());
        AccMgr::instance().set_report_sink([](const AccPingReport&) {});
    }
    void TearDown() override {
        // Reports are ended before the sink is taken away, so no report reaches an empty sink.
        AccMgr::instance().end_reports();
        AccMgr::instance().set_report_sink(nullptr);
        AccMgr::instance().set_capture_mode(kModeWintun, nullptr);
        if (node_)
            node_->stop();
        unsetenv("VESTORILA_RELAY_SCRAMBLE_BYTE");
        TapLab::TearDown();
    }
    // relay_curl: curl's TCP flows to the web port go over the area's line.
    int start(std::int32_t select_mode, bool relay_curl = false) {
        return lab().client().in([&] {
            model::GameInfo g;
            g.game_id = 7;
            g.name = "demo";
            model::AreaGameInfo area;
            area.game_area = "asia";
            area.acc_line_type = 7;
            area.acc_mode = kModeTap | kModeWintun;
            area.name = "demo";
            // curl's rule is stated by every start: the rules of an earlier
            // start in this process stay where a later one names nobody.
            model::ProcessAccInfo curl;
            curl.str_process_name = "curl";
            curl.acc_tcp = relay_curl;
            curl.tcp_acc_line_type = 7;
            // Port 8080 is put on line type 7, the same type as the area's line, so curl's flows
            // to the web server take the line.
            if (relay_curl)
                curl.acc_port_line.push_back(model::PortLine{kWebPort, 7});
            area.process_info.push_back(curl);
            g.area_game_info.push_back(area);
            model::ServerFileInfo t;
            model::ServerEntry e;
            e.entry_name = "common_acc_node";
            e.groups.push_back(
                model::ServerGroup{"g1", {model::ServerInfo{kRelay, kRelayPort, "node-a"}}});
            t.entrys.push_back(e);
            std::vector<model::ProcessGroup> global;
            model::ServerInfo none;
            return AccMgr::instance().start(select_mode, g, global, none, none, t, "asia");
        });
    }
    // The IPv4 routes of one device in every table, as text to search.
    std::string routes_on(const std::string& dev) {
        return lab().client().run({"ip", "-4", "route", "show", "table", "all", "dev", dev}).out;
    }

    std::unique_ptr<peers::RelayNode> node_;
    peers::TcpRelay relay_;
    peers::ControlServer control_;
    FailingMode wintun_;
    WebServer web_;
};

TEST_F(TapModeLab, EnginesChoiceFallsBackToTapAndCarriesAFlowUntilStop) {
    test_log::LogMark mark;
    ASSERT_EQ(start(0), 0) << mark.since();
    EXPECT_EQ(wintun_.starts, 1);
    EXPECT_EQ(wintun_.stops, 1);  // the failed attempt taken down first
    EXPECT_TRUE(mark.has("wintun acc is error"));
    EXPECT_TRUE(mark.has("vpn start ok"));
    EXPECT_TRUE(mark.has("vpn acc success"));
    EXPECT_TRUE(mark.has("add unacc ip:203.0.113.10 route success"));
    ASSERT_EQ(tagged().size(), 1u);
    EXPECT_NE(routes_on("vtap0").find("203.0.0.0/8 via 10.6.6.1"), std::string::npos)
        << routes_on("vtap0");

    // A program's flow enters the adapter, crosses the stack and the
    // dispatcher, and leaves directly through a host route.
    vlab::RunResult r = lab().client().run(
        {"curl", "-s", "--max-time", "15", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
         std::string("http://") + kWeb + ":" + std::to_string(kWebPort) + "/"},
        20000);
    // curl's rule does not relay here, so its flow leaves through a direct host route to the web
    // server, and the full 20000 bytes arrive.
    EXPECT_EQ(r.out, "200 20000") << r.err << mark.since();
    EXPECT_TRUE(mark.has("add unacc ip:203.0.113.20 route success")) << mark.since();

    // Stop: the routes go, the adapter stays installed.
    lab().client().in([] { AccMgr::instance().clean_up(); });
    const std::string left = routes_on("vtap0");
    EXPECT_EQ(left.find("via"), std::string::npos) << left;
    const std::string physical = routes_on(vlab::kClientLink);
    EXPECT_EQ(physical.find("203.0.113.20"), std::string::npos) << physical;
    EXPECT_EQ(physical.find("203.0.113.10"), std::string::npos) << physical;
    const std::string rules = lab().client().run({"ip", "-4", "rule", "show"}).out;
    EXPECT_EQ(rules.find("2662"), std::string::npos) << rules;
    EXPECT_EQ(tagged().size(), 1u);
}

TEST_F(TapModeLab, UsersSelectionOfEightStartsTheModeWithoutWintun) {
    ASSERT_EQ(run({devcon(), "install", descriptor(), "tap0901"}).status, 0);
    // The mode takes the provider out of the preload list first (the real
    // register tools of the fixture's copy, on a list of the test's own): the
    // line naming their interposer goes, every other line stays.
    const std::string list = home_ + "/ld.so.preload";
    const std::string ours = programs_.path() + "libvprovider64.so";
    std::ofstream(list) << "/usr/lib/other/libkeep.so\n" << ours << "\n# a comment\n";
    const char* guarded = std::getenv("VESTORILA_LD_PRELOAD_FILE");
    const std::string saved = guarded ? guarded : "";
    setenv("VESTORILA_LD_PRELOAD_FILE", list.c_str(), 1);
    test_log::LogMark mark;
    const int started = start(kModeTap | kModeWintun);
    // Restored straight after the start, before any ASSERT can end the test with the variable
    // still pointing at this list.
    setenv("VESTORILA_LD_PRELOAD_FILE", saved.c_str(), 1);
    ASSERT_EQ(started, 0) << mark.since();
    std::ifstream in(list);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), "/usr/lib/other/libkeep.so\n# a comment\n");
    EXPECT_TRUE(mark.has("start remove lsp"));
    EXPECT_TRUE(mark.has("end remove lsp"));
    EXPECT_FALSE(mark.has("lsp fail")) << mark.since();
    // The provider must be taken out before the adapter is checked; the order is shown by where
    // each line appears in the log.
    EXPECT_LT(mark.since().find("start remove lsp"), mark.since().find("vritual card had install"));
    // The user's selection starts the TAP mode directly, so the failing Wintun mode is never
    // tried.
    EXPECT_EQ(wintun_.starts, 0);
    EXPECT_TRUE(mark.has("vritual card had install"));
    EXPECT_TRUE(mark.has("vpn start ok"));
    lab().client().in([] { AccMgr::instance().clean_up(); });
    EXPECT_EQ(routes_on("vtap0").find("via"), std::string::npos);
}

// The mode object lives as long as the process: a stop removes the host
// routes it made and forgets them, adds none behind the removal, and the next
// start routes the relay server again.
TEST_F(TapModeLab, StopForgetsHostRoutesAndTheNextStartRoutesAgain) {
    // A host route to the relay on the physical link is shown as this address followed by " via".
    const std::string route = std::string(kRelay) + " via";
    ASSERT_EQ(start(kModeTap), 0);
    EXPECT_NE(routes_on(vlab::kClientLink).find(route), std::string::npos);
    lab().client().in([] { AccMgr::instance().clean_up(); });
    EXPECT_EQ(routes_on(vlab::kClientLink).find(route), std::string::npos);

    // A flow of the dispatcher that still asks for a direct route after the stop.
    lab().client().in([] { VpnAcc::instance().on_ip_unacc(inet_addr(kWeb)); });
    EXPECT_EQ(routes_on(vlab::kClientLink).find(std::string(kWeb) + " via"), std::string::npos);

    test_log::LogMark mark;
    // The second start adds the relay's host route again, which shows the stop forgot the route
    // instead of keeping it as already made.
    ASSERT_EQ(start(kModeTap), 0) << mark.since();
    EXPECT_TRUE(mark.has(std::string("add unacc ip:") + kRelay + " route success")) << mark.since();
    EXPECT_NE(routes_on(vlab::kClientLink).find(route), std::string::npos)
        << routes_on(vlab::kClientLink);
    lab().client().in([] { AccMgr::instance().clean_up(); });
    EXPECT_EQ(routes_on(vlab::kClientLink).find(route), std::string::npos);
}

// Two flows to one direct destination: the second must not connect before
// the first one's route call has finished, or it would enter the tunnel.
TEST_F(TapModeLab, SecondCallerWaitsForThePendingRoute) {
    ASSERT_EQ(start(kModeTap), 0);
    // Route calls now go to the gate, which holds each call until release. The backend is shared
    // by all instances, so it is reset before clean_up.
    GateRoutes gate(0);
    VirtualCardImpl::set_route_backend(&gate);
    const std::uint32_t addr = inet_addr(kWeb);
    std::atomic<int> returned{0};
    std::thread first([&] {
        VpnAcc::instance().on_ip_unacc(addr);
        returned.fetch_add(1);
    });
    // The first caller is inside its route call before the second one starts.
    ASSERT_TRUE(gate.wait_entered(1));
    std::thread second([&] {
        VpnAcc::instance().on_ip_unacc(addr);
        returned.fetch_add(1);
    });
    // Gives the second caller 150 ms to return if it does not wait. A pass shows only that it
    // waited for this long.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(returned.load(), 0);
    gate.release();
    first.join();
    second.join();
    VirtualCardImpl::set_route_backend(nullptr);
    EXPECT_EQ(returned.load(), 2);
    // One route call for both callers: the second relied on the first one's call and did not make
    // its own.
    ASSERT_EQ(gate.count(), 1u);
    EXPECT_EQ(gate.tried[0].destination, addr);
    lab().client().in([] { AccMgr::instance().clean_up(); });
}

TEST_F(TapModeLab, CurlIsRelayedThroughTheLine) {
    test_log::LogMark mark;
    // With relay_curl set, curl's flows to port 8080 go over the line to the relay, not through a
    // direct route.
    ASSERT_EQ(start(kModeTap, true), 0) << mark.since();
    vlab::RunResult r = lab().client().run(
        {"curl", "-s", "--max-time", "15", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
         std::string("http://") + kWeb + ":" + std::to_string(kWebPort) + "/"},
        20000);
    EXPECT_EQ(r.out, "200 20000") << r.err << mark.since();
    std::vector<peers::RelayedFlow> flows;
    // The relay may record the flow after curl has finished, so it is polled for up to 100 × 20 ms
    // = 2 s.
    for (int i = 0; i < 100 && flows.empty(); ++i) {
        flows = relay_.flows();
        if (flows.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(flows.size(), 1u) << mark.since();
    EXPECT_EQ(flows[0].destination, std::string(kWeb) + ":" + std::to_string(kWebPort));
    // The tag joins the game's name and the process name.
    EXPECT_EQ(flows[0].tag, "demo+curl");
    // A relayed flow must not also get a direct host route.
    EXPECT_FALSE(mark.has("add unacc ip:203.0.113.20")) << mark.since();
    lab().client().in([] { AccMgr::instance().clean_up(); });
    EXPECT_EQ(routes_on("vtap0").find("via"), std::string::npos);
}

}  // namespace
