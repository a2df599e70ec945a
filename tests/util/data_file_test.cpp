#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "utilities/util/data_file.h"
#include "utilities/util/program_config.h"
#include "utilities/util/util_path.h"

namespace fs = std::filesystem;
using namespace util;

namespace {

constexpr const char* kKeyVariable = "VESTORILA_DATA_FILE_KEY";
const std::string kTestKey = "TestKey-For-Data-Files-0123";  // 27 characters

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(k, 2), nullptr, 16)));
    return out;
}

std::vector<std::uint8_t> keystream(const std::vector<std::uint8_t>& key, std::size_t length) {
    Rc4State state;
    rc4_init(&state, key.data(), static_cast<std::int32_t>(key.size()));
    std::vector<std::uint8_t> zeros(length, 0), out(length, 0);
    rc4_crypt(&state, zeros.data(), out.data(), static_cast<std::int32_t>(length));
    return out;
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> rc4_of(const std::string& key, const std::string& text) {
    std::vector<std::uint8_t> out(text.size());
    Rc4State state;
    rc4_init(&state, reinterpret_cast<const std::uint8_t*>(key.data()),
             static_cast<std::int32_t>(key.size()));
    rc4_crypt(&state, reinterpret_cast<const std::uint8_t*>(text.data()), out.data(),
              static_cast<std::int32_t>(text.size()));
    return out;
}

// RC4 known answers: the keystream at several offsets for RFC 6229's keys
// (lengths 5, 7, 8, 16 and 32 bytes), and for two 27-byte keys, the length of
// the data-file key, that differ only in their last byte.
TEST(Rc4, KnownKeystreams) {
    struct Vector {
        std::string key;
        std::size_t offset;
        std::string stream;
    };
    const std::string key27a = "546573744b65792d466f722d446174612d46696c65732d30313233";
    const std::string key27b = "546573744b65792d466f722d446174612d46696c65732d30313234";
    const Vector vectors[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
        {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
        {"833222772a", 0, "80ad97bdc973df8a2e879e92a497efda"},
        {"833222772a", 4096, "bf42c3018c2f7c66bfde524975768115"},
        {"01020304050607", 0, "293f02d47f37c9b633f2af5285feb46b"},
        {"01020304050607", 1008, "f3b9a7e3b297bf9ad804512f9063eff1"},
        {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
        {"0102030405060708", 256, "d0a990ff2c05fef5b90373c9ff4b870a"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
        {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0,
         "eaa6bd25880bf93d3f5d1e4ca2611d91"},
        {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 4080,
         "a13a7c79c7e119b5ab0296ab28c300b9"},
        {key27a, 0, "87ed8f8c7bd9a8a839b6964acee09d1c"},
        {key27a, 4080, "f6c46afbc62276f8996a0b2ceb434f9c"},
        {key27b, 0, "25f97e103d7254bffe2f8f2f3ec16097"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.key + " @" + std::to_string(v.offset));
        auto stream = keystream(from_hex(v.key), v.offset + 16);
        std::vector<std::uint8_t> got(stream.begin() + static_cast<long>(v.offset), stream.end());
        EXPECT_EQ(got, from_hex(v.stream));
    }
    EXPECT_EQ(from_hex(key27a), std::vector<std::uint8_t>(kTestKey.begin(), kTestKey.end()));
}

TEST(Rc4, PiecewiseEqualsWholeAndRoundTrips) {
    const std::vector<std::uint8_t> key(kTestKey.begin(), kTestKey.end());
    const auto whole = keystream(key, 1000);
    Rc4State state;
    rc4_init(&state, key.data(), static_cast<std::int32_t>(key.size()));
    std::vector<std::uint8_t> zeros(1000, 0), pieces(1000, 0xAA);
    std::size_t at = 0;
    for (std::int32_t step : {1, 0, 7, -5, 255, 256, 481}) {
        rc4_crypt(&state, zeros.data() + at, pieces.data() + at, step);
        at += static_cast<std::size_t>(std::max(step, 0));
    }
    ASSERT_EQ(at, 1000u);
    EXPECT_EQ(pieces, whole);

    // The same call deciphers, also in place.
    const std::string text = "{\"user\":\"\xE4\xB8\xAD\",\"n\":1}";
    auto cipher = rc4_of(kTestKey, text);
    EXPECT_NE(std::string(cipher.begin(), cipher.end()), text);
    Rc4State back;
    rc4_init(&back, key.data(), static_cast<std::int32_t>(key.size()));
    rc4_crypt(&back, cipher.data(), cipher.data(), static_cast<std::int32_t>(cipher.size()));
    EXPECT_EQ(std::string(cipher.begin(), cipher.end()), text);
}

class DataFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_tmp::make_folder("vestorila-datafile");
        ASSERT_FALSE(dir_.empty());
        setenv(kKeyVariable, kTestKey.c_str(), 1);
    }
    void TearDown() override {
        unsetenv(kKeyVariable);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::vector<std::string> names_in(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

TEST_F(DataFileTest, WritesEncipheredTextAndReadsItBack) {
    const std::string file = path("user_data.qb");
    ASSERT_EQ(write_encrypted_file(file, "{}"), 0);
    EXPECT_EQ(file_bytes(file), rc4_of(kTestKey, "{}"));  // exactly 2 bytes, no header

    std::string text = "previous";
    ASSERT_EQ(read_encrypted_file(&text, file), 0);
    EXPECT_EQ(text, "{}");

    const std::string big(100000, 'x');
    ASSERT_EQ(write_encrypted_file(file, big), 0);
    ASSERT_EQ(read_encrypted_file(&text, file), 0);
    EXPECT_EQ(text, big);
}

TEST_F(DataFileTest, SameTextGivesSameBytes) {
    const std::string text = R"({"a":[1,2,3],"b":"text"})";
    ASSERT_EQ(write_encrypted_file(path("one.qb"), text), 0);
    ASSERT_EQ(write_encrypted_file(path("two.qb"), text), 0);
    EXPECT_EQ(file_bytes(path("one.qb")), file_bytes(path("two.qb")));
}

TEST_F(DataFileTest, CreatesMissingFoldersAndTakesBackslashAsSlash) {
    ASSERT_EQ(write_encrypted_file(path("a/b/c/game.qb"), "{\"x\":1}"), 0);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "a/b/c/game.qb"));

    // "\" separates like "/"; the file lands at the same place.
    ASSERT_EQ(write_encrypted_file(dir_.string() + "\\a\\b\\c\\game.qb", "{\"x\":2}"), 0);
    EXPECT_EQ(names_in(dir_ / "a/b/c"), std::vector<std::string>{"game.qb"});
    std::string text;
    ASSERT_EQ(read_encrypted_file(&text, dir_.string() + "\\a/b\\c/game.qb"), 0);
    EXPECT_EQ(text, "{\"x\":2}");
}

TEST_F(DataFileTest, BareFileNameCannotBeWrittenButCanBeRead) {
    ASSERT_EQ(write_encrypted_file(path("user_data.qb"), "{\"k\":1}"), 0);
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    EXPECT_EQ(write_encrypted_file("other.qb", "{}"), -1);
    EXPECT_EQ(write_encrypted_file("", "{}"), -1);
    std::string text;
    EXPECT_EQ(read_encrypted_file(&text, "user_data.qb"), 0);
    fs::current_path(before);
    EXPECT_EQ(text, "{\"k\":1}");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"user_data.qb"});
}

TEST_F(DataFileTest, ZeroByteEndsTheText) {
    const std::string content("{\"a\":1}\0{\"b\":2}", 15);
    ASSERT_EQ(write_encrypted_file(path("z.qb"), content), 0);
    EXPECT_EQ(file_bytes(path("z.qb")).size(), 15u);
    std::string text;
    ASSERT_EQ(read_encrypted_file(&text, path("z.qb")), 0);
    EXPECT_EQ(text, "{\"a\":1}");
}

TEST_F(DataFileTest, UnreadableFilesFailAndLeaveTheTextAlone) {
    std::ofstream(path("empty.qb")).close();
    fs::create_directory(dir_ / "folder.qb");
    ASSERT_EQ(mkfifo(path("fifo.qb").c_str(), 0600), 0);
    for (const char* name : {"empty.qb", "missing.qb", "folder.qb", "fifo.qb"}) {
        SCOPED_TRACE(name);
        std::string text = "unchanged";
        EXPECT_EQ(read_encrypted_file(&text, path(name)), -1);
        EXPECT_EQ(text, "unchanged");
    }
    std::unique_ptr<std::uint8_t[]> bytes;
    std::int32_t count = 99;
    EXPECT_EQ(read_whole_file(path("empty.qb"), &bytes, &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(bytes, nullptr);
}

TEST_F(DataFileTest, ReadWholeFileHandsOutAZeroTerminatedBuffer) {
    const std::uint8_t data[] = {1, 2, 0, 4};
    ASSERT_EQ(write_binary_file(data, 4, path("raw/bin")), 0);
    std::unique_ptr<std::uint8_t[]> bytes;
    std::int32_t count = 0;
    ASSERT_EQ(read_whole_file(path("raw/bin"), &bytes, &count), 0);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.get(), bytes.get() + 5),
              (std::vector<std::uint8_t>{1, 2, 0, 4, 0}));
    EXPECT_EQ(write_binary_file(data, -1, path("raw/bin")), -1);
}

TEST_F(DataFileTest, MissingOrMalformedKeyFails) {
    ASSERT_EQ(write_encrypted_file(path("kept.qb"), "{\"v\":1}"), 0);
    const std::string bad_keys[] = {"", std::string(26, 'k'), std::string(28, 'k'),
                                    std::string(25, 'k') + "\xC3\xA9"};
    for (const auto& key : bad_keys) {
        SCOPED_TRACE(key);
        setenv(kKeyVariable, key.c_str(), 1);
        EXPECT_EQ(write_encrypted_file(path("new/x.qb"), "{}"), -1);
        EXPECT_EQ(write_encrypted_file(path("kept.qb"), "{}"), -1);
        std::string text = "unchanged";
        EXPECT_EQ(read_encrypted_file(&text, path("kept.qb")), -1);
        EXPECT_EQ(text, "unchanged");
    }
    // Nothing was created or touched.
    EXPECT_FALSE(fs::exists(dir_ / "new"));
    setenv(kKeyVariable, kTestKey.c_str(), 1);
    std::string text;
    ASSERT_EQ(read_encrypted_file(&text, path("kept.qb")), 0);
    EXPECT_EQ(text, "{\"v\":1}");
}

// A write replaces the old file by a rename: a reader that has the old file
// open keeps reading the old content, the old permissions stay, and no
// temporary file is left behind.
TEST_F(DataFileTest, WriteReplacesTheOldFileWhole) {
    const std::string file = path("settings.qb");
    ASSERT_EQ(write_encrypted_file(file, "{\"old\":true}"), 0);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    std::ifstream old_reader(file, std::ios::binary);

    ASSERT_EQ(write_encrypted_file(file, "{\"new\":true}"), 0);
    std::vector<std::uint8_t> seen{std::istreambuf_iterator<char>(old_reader),
                                   std::istreambuf_iterator<char>()};
    EXPECT_EQ(seen, rc4_of(kTestKey, "{\"old\":true}"));
    EXPECT_EQ(file_bytes(file), rc4_of(kTestKey, "{\"new\":true}"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"settings.qb"});
}

// A refresh keeps the old file's permissions but always gives the owner read
// and write back, so a file made unreadable does not stay so for good.
TEST_F(DataFileTest, WriteGivesTheOwnerReadAndWriteBack) {
    struct Case {
        mode_t before;
        mode_t after;
    };
    const Case cases[] = {{0000, 0600}, {0400, 0600}, {0200, 0600}, {0444, 0644}, {0640, 0640}};
    const std::uint8_t data[] = {7, 8};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        const std::string file = path("mode.bin");
        ASSERT_EQ(write_binary_file(data, 2, file), 0);
        ASSERT_EQ(chmod(file.c_str(), c.before), 0);
        ASSERT_EQ(write_binary_file(data, 2, file), 0);
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
    }
}

// A write that fails part-way (here: the file-size limit) reports -1 and
// leaves the old file as it was.
TEST_F(DataFileTest, FailedWriteKeepsTheOldFile) {
    const std::string file = path("user_data.qb");
    ASSERT_EQ(write_encrypted_file(file, "{\"old\":true}"), 0);

    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    const std::string big(64 * 1024, 'y');
    int written = write_encrypted_file(file, big);
    const std::uint8_t bytes[8192] = {};
    int binary_written = write_binary_file(bytes, sizeof(bytes), path("raw.bin"));

    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(written, -1);
    EXPECT_EQ(binary_written, -1);
    std::string text;
    ASSERT_EQ(read_encrypted_file(&text, file), 0);
    EXPECT_EQ(text, "{\"old\":true}");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"user_data.qb"});

    ASSERT_EQ(write_encrypted_file(file, big), 0);
    ASSERT_EQ(read_encrypted_file(&text, file), 0);
    EXPECT_EQ(text, big);
}

TEST_F(DataFileTest, FolderInTheWayFails) {
    fs::create_directories(dir_ / "taken.qb/inside");
    EXPECT_EQ(write_encrypted_file(path("taken.qb"), "{}"), -1);
    EXPECT_TRUE(fs::is_directory(dir_ / "taken.qb/inside"));
    // A file where a folder of the path should be.
    std::ofstream(path("plain")).put('x');
    EXPECT_EQ(write_encrypted_file(path("plain/sub/x.qb"), "{}"), -1);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"plain", "taken.qb"}));
}

// Program settings: the environment wins over the file beside the program.
class ProgramSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = exe_dir() + "vestorila.conf";
        if (exe_dir().empty() || fs::exists(file_))
            GTEST_SKIP() << "a settings file already stands beside the program";
    }
    void TearDown() override {
        if (written_)
            fs::remove(file_);
        unsetenv("VESTORILA_CONVERT_TEST_KEY");
        reload_program_settings();
    }
    void write(const std::string& content) {
        std::ofstream(file_, std::ios::binary) << content;
        written_ = true;
        reload_program_settings();
    }
    std::string file_;
    bool written_ = false;
};

TEST_F(ProgramSettingsTest, ReadsTheFileAndTheEnvironment) {
    write(
        "# settings for tests\n"
        "\n"
        "  convert_test_key = secret with = and # inside \r\n"
        "no equals sign here\n"
        "#convert_test_other=commented out\n"
        "convert_test_last=first\n"
        "convert_test_last=second\n");
    EXPECT_EQ(program_setting("convert_test_key"), " secret with = and # inside ");
    EXPECT_EQ(program_setting("convert_test_other"), std::nullopt);
    EXPECT_EQ(program_setting("convert_test_last"), "second");

    setenv("VESTORILA_CONVERT_TEST_KEY", "from environment", 1);
    EXPECT_EQ(program_setting("convert_test_key"), "from environment");

    // The file is read once; a reload picks up a change.
    std::ofstream(file_, std::ios::binary) << "convert_test_last=third\n";
    EXPECT_EQ(program_setting("convert_test_last"), "second");
    reload_program_settings();
    EXPECT_EQ(program_setting("convert_test_last"), "third");
}

TEST_F(ProgramSettingsTest, DataFileKeyComesFromTheSettings) {
    const char* saved = std::getenv(kKeyVariable);
    std::string saved_value = saved ? saved : "";
    unsetenv(kKeyVariable);
    reload_program_settings();
    EXPECT_EQ(data_file_key(), "");
    setenv(kKeyVariable, kTestKey.c_str(), 1);
    EXPECT_EQ(data_file_key(), kTestKey);
    if (saved)
        setenv(kKeyVariable, saved_value.c_str(), 1);
    else
        unsetenv(kKeyVariable);
}

}  // namespace
