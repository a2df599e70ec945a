// Temporaries of a run killed while saving or downloading are removed at the
// next start, and nothing else is.
#include "vestorila/core/stale_temporaries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/client/client_support.h"

namespace fs = std::filesystem;

namespace {

// In these cases a stale name is ".<name>.qb." plus six letters or digits, or that with "part-"
// before the six. Five characters or a '-' among them are not enough. Also stale are "<stem>.part"
// with a non-empty stem, and "registry.tmp" followed by digits only.
TEST(StaleTemporaries, NamesTheClientMakes) {
    struct Case {
        const char* name;
        bool stale;
    } cases[] = {
        {".user_data.qb.a1B2c3", true},
        {".product.qb.part-Zx9Qw1", true},
        {"12345.png.part", true},
        {"registry.tmp4242", true},
        {"user_data.qb", false},
        {"user_data.qb.bad", false},
        {".user_data.qb.a1B2c", false},
        {".user_data.qb.a1-2c3", false},
        {".product.qb.part-Zx9", false},
        {".part", false},
        {"registry.tmp", false},
        {"registry.tmp42x", false},
        {"registry", false},
        {".hidden", false},
        {"ove_trin.state.tmp", false},
        {"notes.part.txt", false},
    };
    // The test prints the name with any failure so the failing case shows.
    for (const Case& c : cases)
        EXPECT_EQ(core::is_stale_temporary_name(c.name), c.stale) << c.name;
}

TEST(StaleTemporaries, RemovesOnlyTheirFilesInTheFolderTree) {
    clienttest::HomeBox box;
    const fs::path root = box.root() + "own";
    const fs::path outside = box.root() + "outside";
    fs::create_directories(root / "data" / "images");
    fs::create_directories(outside);
    // Each made file holds one byte, so it exists and is a regular file.
    auto make = [](const fs::path& p) { std::ofstream(p) << "x"; };
    make(root / "data" / ".user_data.qb.Ab12Cd");
    make(root / "data" / "user_data.qb");
    make(root / "data" / ".product.qb.part-QQ12ww");
    make(root / "data" / "images" / "7.png.part");
    make(root / "data" / "images" / "7.png");
    make(outside / ".user_data.qb.Zz99Yy");
    // A link of a stale name and a link to another folder are not followed.
    fs::create_symlink(outside / ".user_data.qb.Zz99Yy", root / ".settings.qb.Lk00Lk");
    // A link to another folder is not entered, so the stale file in outside survives.
    fs::create_directory_symlink(outside, root / "data" / "linked");
    // A folder of a stale name is no file to remove.
    fs::create_directories(root / ".folder.qb.Fd11Fd");

    // The depth of 3 reaches data/images. Removal order is not fixed, hence the sort.
    std::vector<std::string> removed = core::remove_stale_temporaries(root.string(), 3);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{
                           (root / "data" / ".product.qb.part-QQ12ww").string(),
                           (root / "data" / ".user_data.qb.Ab12Cd").string(),
                           (root / "data" / "images" / "7.png.part").string(),
                       }));
    EXPECT_TRUE(fs::exists(root / "data" / "user_data.qb"));
    EXPECT_TRUE(fs::exists(root / "data" / "images" / "7.png"));
    EXPECT_TRUE(fs::exists(outside / ".user_data.qb.Zz99Yy"));
    EXPECT_TRUE(fs::is_symlink(root / ".settings.qb.Lk00Lk"));
    EXPECT_TRUE(fs::is_directory(root / ".folder.qb.Fd11Fd"));

    // Depth 0: the folder itself only.
    make(root / "data" / ".user_data.qb.Ab12Cd");
    make(root / ".x.qb.Ab12Cd");
    // At depth 0 only entries directly in root are looked at, so the file in data stays.
    EXPECT_EQ(core::remove_stale_temporaries(root.string(), 0),
              std::vector<std::string>{(root / ".x.qb.Ab12Cd").string()});
    EXPECT_TRUE(fs::exists(root / "data" / ".user_data.qb.Ab12Cd"));
    // A root that does not exist gives an empty list rather than an error.
    EXPECT_TRUE(core::remove_stale_temporaries((root / "missing").string(), 3).empty());
}

}  // namespace
