// The machine identity: hardware texts from a sysfs tree of the test's own,
// the hash, storing and reusing it, the fall-backs.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/registry.h"
#include "tests/client/client_support.h"
#include "tests/support/log_capture.h"
#include "vestorila/core/machine_id_mgr.h"

using core::MachineIdMgr;

namespace {

// Each test gets its own HomeBox. The helpers write a fake sysfs tree under box.root() + "sys",
// and that root is passed to MachineIdMgr in place of the real one.
class MachineIdTest : public ::testing::Test {
protected:
    std::string sys() const { return box.root() + "sys"; }
    // The address file ends with a newline that the expected texts lack. A "device" folder marks
    // the adapter as physical, and the tests expect an adapter without one to be skipped.
    void nic(const std::string& name, const std::string& mac, bool physical) {
        clienttest::write_file(sys() + "/class/net/" + name + "/address", mac + "\n");
        if (physical)
            std::filesystem::create_directories(sys() + "/class/net/" + name + "/device");
    }
    // Serial files sit under block/<name>/device/, and the file name is chosen per disk.
    void disk(const std::string& name, const std::string& file, const std::string& bytes) {
        clienttest::write_file(sys() + "/block/" + name + "/device/" + file, bytes);
    }
    // Under HomeBox these resolve inside the box, as the registry tests show, so storing never
    // reaches the real stores.
    std::string machine_store() const { return plat::machine_registry_file(); }
    std::string user_store() const { return plat::user_registry_file(); }

    clienttest::HomeBox box;
};

// The board serial is expected without its surrounding blanks. MACs are expected upper-cased and
// joined with no separator. Only eth0 and wlan0 contribute, eth0's before wlan0's. The disk texts
// are joined with their padding dropped.
TEST_F(MachineIdTest, HardwareTextsInTheirOrder) {
    clienttest::write_file(sys() + "/class/dmi/id/board_serial", "  BOARD-42 \n");
    nic("eth0", "aa:bb:cc:00:11:22", true);
    // With no device folder, lo is left out even though its name is not virtual.
    nic("lo", "00:00:00:00:00:00", false);              // no device behind it
    nic("veth1", "02:00:00:00:00:01", false);           // virtual
    nic("tap0", "02:00:00:00:00:02", true);             // virtual by its name
    nic("myVirtualBoxNet", "02:00:00:00:00:03", true);  // ditto, any case
    nic("wlan0", "de:ad:be:ef:00:01", true);
    // eth9 has a device folder but no address, so it adds nothing.
    clienttest::write_file(sys() + "/class/net/eth9/device/x", "");  // no address
    disk("nvme0n1", "serial", "S4EWNX0N123456     \n");
    // Only "WD-ABC123" from this file appears in the expected text; the four leading bytes and the
    // blanks do not.
    disk("sda", "vpd_pg80", std::string("\0\x80\0\x0c", 4) + "  WD-ABC123  ");
    // loop0 holds neither a serial nor a vpd_pg80 file, so it adds nothing.
    disk("loop0", "none", "");

    MachineIdMgr mgr(sys());
    std::u16string board, macs, disks;
    EXPECT_EQ(mgr.get_base_board_serial(board), 0);
    EXPECT_EQ(board, u"BOARD-42");
    EXPECT_EQ(mgr.get_mac_address(macs), 0);
    EXPECT_EQ(macs, u"AA:BB:CC:00:11:22DE:AD:BE:EF:00:01");
    EXPECT_EQ(mgr.get_disk_serial(disks), 0);
    EXPECT_EQ(disks, u"S4EWNX0N123456WD-ABC123");

    // The id is the SHA-256 hex of the CPU brand followed by the board, MAC and disk texts,
    // concatenated with no separators.
    const std::string id = mgr.get_machine_id();
    EXPECT_EQ(id, clienttest::sha256_hex(MachineIdMgr::cpu_brand_string() +
                                         "BOARD-42AA:BB:CC:00:11:22DE:AD:BE:EF:00:01"
                                         "S4EWNX0N123456WD-ABC123"));
    // Stored in the machine store (writable here) and reused even when the
    // hardware changes.
    plat::RegKey key;
    // Both flags false means the key is opened read-only and is not created, as the registry tests
    // show.
    ASSERT_EQ(key.open(machine_store(), core::kMachineIdKey, false, false), 0u);
    std::string stored;
    ASSERT_EQ(core::reg_query_string(key, core::kMachineIdValue, stored), 0);
    EXPECT_EQ(stored, id);
    // With the whole tree gone the hardware texts would change. The new manager still returns the
    // stored id, so the stored value takes precedence over hashing again.
    std::filesystem::remove_all(sys());
    EXPECT_EQ(MachineIdMgr(sys()).get_machine_id(), id);
}

// Matching ignores case, and the test expects names containing tap, tun, vpn, VMware, VirtualBox
// or "virtual" to count as virtual. The empty name does not.
TEST_F(MachineIdTest, VirtualAdapterNames) {
    for (const char* name : {"tap0", "TUN1", "my vpn", "VMware Network", "virtualbox", "VIRTUAL"})
        EXPECT_TRUE(MachineIdMgr::is_virtual_adapter(name)) << name;
    for (const char* name : {"eth0", "wlp2s0", "enp0s31f6", ""})
        EXPECT_FALSE(MachineIdMgr::is_virtual_adapter(name)) << name;
}

// Each getter fails with kEFail, yet the id is still 64 lowercase hex digits, and a second manager
// returns it again.
TEST_F(MachineIdTest, MissingHardwareTextsGiveAStableIdentity) {
    MachineIdMgr mgr(sys());  // nothing under sys
    std::u16string text;
    EXPECT_EQ(mgr.get_base_board_serial(text), core::kEFail);
    EXPECT_EQ(mgr.get_mac_address(text), core::kEFail);
    EXPECT_EQ(mgr.get_disk_serial(text), core::kEFail);
    const std::string id = mgr.get_machine_id();
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(MachineIdMgr(sys()).get_machine_id(), id);
}

TEST_F(MachineIdTest, UnwritableMachineStoreFallsBackToTheUserStore) {
    // The machine store's folder cannot be made: a file stands in its place.
    clienttest::write_file(box.root() + "blocked", "x");
    // The second constructor argument replaces the machine store path. Its folder would have to be
    // made beneath a plain file, which cannot work.
    const std::string machine = box.root() + "blocked/ves_tor_ila/registry";
    test_log::LogMark mark;
    const std::string id = MachineIdMgr(sys(), machine).get_machine_id();
    EXPECT_EQ(id.size(), 64u);
    // Falling back to the user store must not log either failure message.
    EXPECT_FALSE(mark.has("设置注册表失败")) << mark.since();
    EXPECT_FALSE(mark.has("无法打开注册表键"));
    EXPECT_EQ(MachineIdMgr(sys(), machine).get_machine_id(), id) << "the same at the next start";
    plat::RegKey key;
    // The id was written into the user store instead.
    ASSERT_EQ(key.open(user_store(), core::kMachineIdKey, false, false), 0u);

    // Neither store usable: logged, and the identity made serves this run.
    setenv("XDG_CONFIG_HOME", (box.root() + "blocked/cfg").c_str(), 1);
    // With XDG_CONFIG_HOME also under the blocked file, neither store can be opened. The id still
    // matches because hashing the same empty tree gives the same result.
    EXPECT_EQ(MachineIdMgr(sys(), machine).get_machine_id(), id);
    EXPECT_TRUE(mark.has("无法打开注册表键 error：5"));
}

// Only a stored value of the identity's form is sent; an empty, cut, typed or
// foreign value is replaced by the identity made afresh, stored at once.
TEST_F(MachineIdTest, StoredValuesOfAnotherFormAreReplaced) {
    // A machine store under a not-yet-existing folder gives the freshly hashed id without touching
    // the fixture's machine store.
    const std::string made = MachineIdMgr(sys(), box.root() + "none/registry").get_machine_id();
    ASSERT_TRUE(core::is_machine_id_form(made));
    const std::string good(64, 'a');
    struct Case {
        const char* what;
        plat::RegValue stored;
        std::string expected;
    };
    // 64 lowercase 'a' counts as valid and is kept. An empty value, a 40-character cut, upper
    // case, or a DWORD type is each replaced by made.
    const Case cases[] = {
        {"kept", plat::reg_sz(good), good},
        {"empty", plat::reg_sz(""), made},
        {"cut", plat::reg_sz(made.substr(0, 40)), made},
        {"upper case", plat::reg_sz(std::string(64, 'A')), made},
        {"a number", plat::RegValue{plat::kRegDword, std::string("\1\0\0\0", 4)}, made},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::RegKey key;
        // Create-and-write access lets each case overwrite the stored value before a fresh manager
        // reads it.
        ASSERT_EQ(key.open(machine_store(), core::kMachineIdKey, true, true), 0u);
        ASSERT_EQ(key.set(core::kMachineIdValue, c.stored), 0u);
        EXPECT_EQ(MachineIdMgr(sys()).get_machine_id(), c.expected);
        std::string stored;
        // The key is reopened before the query so that it reads what the manager wrote.
        ASSERT_EQ(key.open(machine_store(), core::kMachineIdKey, false, false), 0u);
        ASSERT_EQ(core::reg_query_string(key, core::kMachineIdValue, stored), 0);
        EXPECT_EQ(stored, c.expected) << "stored for the next start";
    }
    std::string out;
    // Querying a key that was never opened returns -1.
    EXPECT_EQ(core::reg_query_string(plat::RegKey(), "x", out), -1);
}

// A per-user store that cannot be read (garbage, a folder in its place) is
// set aside, not overwritten, and a fresh one holds the identity; the same
// identity comes back at the next start.
TEST_F(MachineIdTest, DamagedUserStoreIsSetAsideAndMadeAfresh) {
    const std::string blocked = box.root() + "blocked";
    clienttest::write_file(blocked, "x");
    // Because the machine store can never be written, the user store is the only one in play.
    const std::string machine = blocked + "/ves_tor_ila/registry";  // never writable
    const std::string made = MachineIdMgr(sys(), box.root() + "none/registry").get_machine_id();
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
    };
    const Case cases[] = {
        {"garbage",
         [](const std::string& f) {
             // A line in the store's tab-separated form whose type field is not a number, like the
             // damaged lines the registry tests reject.
             clienttest::write_file(f, "Software\\vestorila\tmidv2\tbad\t4\x01\n");
         }},
        {"a folder",
         [](const std::string& f) { std::filesystem::create_directories(f + "/inner"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The user store is reset for each case, and its parent folder is made so that the damage
        // can be written into it.
        std::filesystem::remove_all(user_store());
        std::filesystem::create_directories(std::filesystem::path(user_store()).parent_path());
        c.damage(user_store());
        test_log::LogMark mark;
        EXPECT_EQ(MachineIdMgr(sys(), machine).get_machine_id(), made);
        // The log names the set-aside path: the store's path followed by ".bad-" and a suffix.
        EXPECT_TRUE(mark.has("was set aside as " + user_store() + ".bad-")) << mark.since();
        int aside = 0;
        for (const auto& e :
             std::filesystem::directory_iterator(std::filesystem::path(user_store()).parent_path()))
            if (e.path().filename().string().rfind("registry.bad-", 0) == 0) {
                ++aside;
                std::filesystem::remove_all(e.path());
            }
        EXPECT_EQ(aside, 1);
        plat::RegKey key;
        std::string stored;
        // The new store holds the same id that hashing alone gives.
        ASSERT_EQ(key.open(user_store(), core::kMachineIdKey, false, false), 0u);
        ASSERT_EQ(core::reg_query_string(key, core::kMachineIdValue, stored), 0);
        EXPECT_EQ(stored, made);
    }
}

}  // namespace
