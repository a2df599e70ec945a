// The skin archive reader over archives the test packs itself: entries read
// back with the password, a wrong password refused at opening, and an entry
// whose directory record claims a size no skin file has refused without
// reading (or making room for) it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "tests/support/temp_folder.h"
#include "uikit/ui_resource.h"
#include "uikit/ui_skin_pack.h"

namespace {

class SkinArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_tmp::make_folder("vestorila-skin");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string pack(const std::string& name, const std::string& password) {
        const std::string path = dir + "/" + name;
        std::string error;
        EXPECT_TRUE(uikit::pack_skin_entries(entries, path, password, &error)) << error;
        return path;
    }

    std::string dir;
    const std::map<std::string, std::string> entries{
        {"TipWnd/TipWnd.xml", "<Window size=\"360,200\"/>"},
        {"common/bg.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\0')},
    };
};

TEST_F(SkinArchiveTest, EntriesReadWithThePasswordOnly) {
    const std::string path = pack("skin.zip", "pw-1");
    uikit::SkinArchive archive;
    ASSERT_TRUE(archive.open(path, "pw-1")) << archive.error();
    for (const auto& [name, bytes] : entries)
        EXPECT_EQ(archive.read(name), bytes) << name;
    EXPECT_FALSE(archive.read("TipWnd/Missing.xml"));
    EXPECT_NE(archive.error().find("has no TipWnd/Missing.xml"), std::string::npos);

    uikit::SkinArchive wrong;
    EXPECT_FALSE(wrong.open(path, "pw-2"));
    EXPECT_FALSE(wrong.is_open());
    EXPECT_NE(wrong.error().find("wrong password"), std::string::npos) << wrong.error();
}

TEST_F(SkinArchiveTest, EntryClaimingAHugeSizeIsRefused) {
    const std::string path = pack("plain.zip", "");
    std::string zip;
    {
        std::ifstream in(path, std::ios::binary);
        zip.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Every local and directory record of the archive claims 3.75 GiB.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    int patched = 0;
    for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
        if (zip.compare(at, 4, "PK\x01\x02") == 0) {
            put32(at + 24, 0xf0000000u);  // uncompressed size in the directory
            ++patched;
        } else if (zip.compare(at, 4, "PK\x03\x04") == 0) {
            put32(at + 22, 0xf0000000u);  // and in the local header
        }
    }
    ASSERT_EQ(patched, 2);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << zip;

    uikit::SkinArchive archive;
    ASSERT_TRUE(archive.open(path, "")) << archive.error();
    EXPECT_FALSE(archive.read("TipWnd/TipWnd.xml"));
    EXPECT_NE(archive.error().find("is larger than 67108864 bytes"), std::string::npos)
        << archive.error();
}

}  // namespace
