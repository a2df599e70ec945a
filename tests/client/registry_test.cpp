// The program's own registry store: values by key, case of key names, the
// file format on disk, unreadable and unwritable stores.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/registry.h"
#include "platform/win_errors.h"
#include "tests/client/client_support.h"

namespace {

// The user store sits under the config home and the machine store under the machine config folder.
// Both end in ves_tor_ila/registry.
TEST(RegistryTest, ValuesRoundTripThroughTheFile) {
    clienttest::HomeBox box;
    const std::string file = plat::user_registry_file();
    EXPECT_EQ(file, box.config_home() + "/ves_tor_ila/registry");
    EXPECT_EQ(plat::machine_registry_file(), box.machine_config() + "/ves_tor_ila/registry");

    plat::RegKey key;
    // Opening without create fails with FileNotFound and leaves no file behind.
    EXPECT_EQ(key.open(file, "Software\\Test", false, false), plat::kErrorFileNotFound);
    EXPECT_FALSE(clienttest::exists(file));
    ASSERT_EQ(key.open(file, "Software\\Test", true, true), 0u);
    // The tab, newline and NUL in these bytes would break a plain text line. The file shows them
    // as hex.
    std::string bytes = std::string("a\tb\nc\0d", 7);
    ASSERT_EQ(key.set("bin", plat::RegValue{plat::kRegBinary, bytes}), 0u);
    ASSERT_EQ(key.set("text", plat::reg_sz("hello")), 0u);
    ASSERT_EQ(key.set("text", plat::reg_sz("again")), 0u);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The store is written with mode 0600, so only its owner can read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    plat::RegKey other;
    ASSERT_EQ(other.open(file, "SOFTWARE\\test", false, false), 0u) << "key names ignore case";
    plat::RegValue v;
    ASSERT_EQ(other.query("bin", &v), 0u);
    EXPECT_EQ(v.type, plat::kRegBinary);
    EXPECT_EQ(v.data, bytes);
    ASSERT_EQ(other.query("text", &v), 0u);
    // reg_sz stores the text with a trailing NUL, so "again" takes 6 bytes.
    EXPECT_EQ(v.data, std::string("again\0", 6));
    EXPECT_EQ(other.query("TEXT", &v), plat::kErrorFileNotFound) << "value names keep case";
    EXPECT_EQ(other.set("x", plat::reg_sz("y")), plat::kErrorAccessDenied) << "opened read-only";

    EXPECT_EQ(key.remove("text"), 0u);
    EXPECT_EQ(key.remove("text"), plat::kErrorFileNotFound);
    // One line per value: key, value name, type number (3 for kRegBinary), and the data as
    // lowercase hex.
    EXPECT_EQ(clienttest::read_file(file), "Software\\Test\tbin\t3\t6109620a630064\n");
    EXPECT_EQ(key.remove("bin"), 0u);
    // The key's line stays after its last value is removed.
    EXPECT_EQ(clienttest::read_file(file), "Software\\Test\n") << "the key stays";
}

TEST(RegistryTest, DamagedAndUnwritableStores) {
    clienttest::HomeBox box;
    const std::string file = box.root() + "store";
    plat::RegKey key;
    // In order: bad hex digits, a missing data field, a non-numeric type, an empty key name, and a
    // type too large. Each is rejected as invalid data, and the key stays closed.
    for (const char* text : {"k\tv\t1\t6x\n", "k\tv\t1\n", "k\tv\tone\t61\n", "\tv\t1\t61\n",
                             "k\tv\t99999999999\t61\n"}) {
        clienttest::write_file(file, text);
        EXPECT_EQ(key.open(file, "k", true, true), plat::kErrorInvalidData) << text;
        EXPECT_FALSE(key.is_open());
        EXPECT_EQ(clienttest::read_file(file), text) << "a damaged store is never overwritten";
    }
    // A folder that cannot be made (a file stands in its place).
    clienttest::write_file(box.root() + "plain", "x");
    // A folder that cannot be made is reported as AccessDenied, and the same code is also set as
    // the last error.
    EXPECT_EQ(key.open(box.root() + "plain/ves_tor_ila/registry", "k", true, true),
              plat::kErrorAccessDenied);
    EXPECT_EQ(plat::get_last_error(), plat::kErrorAccessDenied);
    // Relative store paths are refused with InvalidParameter.
    EXPECT_EQ(key.open("relative/registry", "k", true, true), plat::kErrorInvalidParameter);
}

}  // namespace
