// The settings store over "user_data.qb": defaults, every key through its
// operations against a golden file, the reading rules, the node history, and
// what happens to files that cannot be read or written.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "tests/localdata/localdata_support.h"
#include "tests/support/log_capture.h"
#include "utilities/util/data_file.h"
#include "vestorila/core/userdatastore.h"

using core::UserDataStore;
using util::Json;

namespace {

constexpr std::uint64_t kNow = 1772884800000;  // 2026-03-07 12:00:00 UTC

// Each test gets a fresh sandbox, and stores read folder and now through lambdas, so a test can
// change either after a store is made.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // UTC keeps the month-day stamps on node records independent of the machine's zone.
        setenv("TZ", "UTC", 1);
        tzset();
        folder = box.local_dir() + "/data";
    }

    std::unique_ptr<UserDataStore> make_store() {
        // Capturing this lets later edits to folder and now reach stores that already exist.
        return std::make_unique<UserDataStore>([this] { return folder; }, [this] { return now; });
    }
    std::string path() const { return folder + "/user_data.qb"; }
    // Deciphers the saved file with the sandbox key; a read failure is reported as a test failure
    // and yields empty text.
    std::string file_text() {
        std::string text;
        EXPECT_EQ(util::read_encrypted_file(&text, path()), 0);
        return text;
    }
    void write_text(const std::string& text) {
        // A failed ASSERT only returns from this helper, so the calling test carries on.
        ASSERT_EQ(util::write_encrypted_file(path(), text), 0);
    }

    localtest::Sandbox box;
    std::string folder;
    std::uint64_t now = kNow;
};

// Builds a GameInfo with only the id set; other fields keep their defaults.
model::GameInfo game(int id) {
    model::GameInfo g;
    g.game_id = id;
    return g;
}

TEST_F(StoreTest, DefaultsWithoutAFile) {
    auto store = make_store();
    // With no file, load leaves every default in place.
    store->load();
    EXPECT_EQ(store->get_main_close_exit(), -1);
    EXPECT_EQ(store->get_acc_show_close_process_tip(), 0);
    EXPECT_FALSE(store->get_save_passwd());
    EXPECT_TRUE(store->get_acc_game().empty());
    EXPECT_EQ(store->get_account(), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(store->get_send_check_code_time(), 0u);
    EXPECT_EQ(store->get_last_popup_ad_show_time(), 0u);
    EXPECT_EQ(store->get_area_game_selected(1), "");
    EXPECT_TRUE(store->get_node_records(1).empty());
    EXPECT_EQ(store->get_area_game_start_path(1), "");
    EXPECT_FALSE(store->is_notice_read("x"));
    EXPECT_FALSE(store->is_delete_game_record(1));
    EXPECT_FALSE(localtest::exists(path())) << "loading writes nothing";
    // Keys come out in sorted order with compact separators; main_close_exit defaults to -1, while
    // the other numbers start at 0.
    EXPECT_EQ(store->to_text(),
              R"({"acc_game":[],"acc_show_close_process_tip":0,"account":"",)"
              R"("account_wnd_send_check_code_time":0,"accountpwd":"","area_game_start_path":[],)"
              R"("delete_game_record":[],"game_area_node_record":[],"last_popup_ad_show_time":0,)"
              R"("main_close_exit":-1,"mutil_area_game_selected":[],"notice_read":[],)"
              R"("save_passwd":false})");
}

TEST_F(StoreTest, EveryKeyRoundTripsThroughTheGoldenFile) {
    auto store = make_store();
    // acc_game keeps the order given, 12 then 3, while the per-game lists are written in ascending
    // id order.
    store->set_acc_game_list(std::vector<model::GameInfo>{game(12), game(3)});
    store->set_area_game_selected(12, "Asia");
    store->set_area_game_selected(3, "欧服");
    store->set_account("+8613800000000", "5f4dcc3b5aa765d61d8327deb882cf99");
    store->set_send_check_code_time(1772884800123);
    // Two records for 1201 with different servers are both kept, newest first.
    store->add_node_record(1201, {"198.51.100.7", 9000, "HK-1"});
    store->add_node_record(1201, {"198.51.100.8", 9001, "HK-2"});
    store->add_node_record(301, {"203.0.113.5", 65535, "JP"});
    store->set_area_game_start_path(1201, "/home/u/Games/a.exe");
    store->set_area_game_start_path(301, "C:\\Games\\b.exe");
    store->set_main_close_exit(1);
    // Takes its time from the injected clock, so the stored value equals kNow.
    store->set_last_popup_ad_show_time();
    store->change_notice_read([](std::set<std::string>& read) {
        read.insert("B notice");
        read.insert("A notice");
    });
    store->set_acc_show_close_process_tip(2);
    store->add_delete_game_record(9);
    store->add_delete_game_record(5);
    store->save();

    const std::string golden =
        localtest::read_bytes(std::string(LOCALDATA_TEST_DIR) + "/golden/user_data.json");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(file_text(), golden);
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    // The file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The golden text, read by a fresh store, gives every value back.
    write_text(golden);
    auto again = make_store();
    again->load();
    EXPECT_EQ(again->get_acc_game(), (std::vector<std::int32_t>{12, 3}));
    EXPECT_TRUE(again->get_save_passwd());
    EXPECT_EQ(again->get_account(), (std::pair<std::string, std::string>{
                                        "+8613800000000", "5f4dcc3b5aa765d61d8327deb882cf99"}));
    EXPECT_EQ(again->get_send_check_code_time(), 1772884800123u);
    EXPECT_EQ(again->get_area_game_selected(3), "欧服");
    EXPECT_EQ(again->get_area_game_selected(12), "Asia");
    const auto records = again->get_node_records(1201);
    ASSERT_EQ(records.size(), 2u);
    // Records come back newest first, each stamped with kNow's local month-day; the field order is
    // name, stamp, address, port.
    EXPECT_EQ(records[0], (model::NodeRecord{"HK-2", "03-07", "198.51.100.8", 9001}));
    EXPECT_EQ(records[1], (model::NodeRecord{"HK-1", "03-07", "198.51.100.7", 9000}));
    // 65535, the largest 16-bit port, is kept.
    EXPECT_EQ(again->get_node_records(301)[0].server_port, 65535);
    EXPECT_EQ(again->get_area_game_start_path(301), "C:\\Games\\b.exe");
    EXPECT_EQ(again->get_main_close_exit(), 1);
    EXPECT_EQ(again->get_last_popup_ad_show_time(), kNow);
    EXPECT_TRUE(again->is_notice_read("A notice"));
    EXPECT_TRUE(again->is_notice_read("B notice"));
    EXPECT_EQ(again->get_acc_show_close_process_tip(), 2);
    EXPECT_TRUE(again->is_delete_game_record(5));
    EXPECT_TRUE(again->is_delete_game_record(9));
    // Loading and then writing the golden text reproduces it byte for byte.
    EXPECT_EQ(again->to_text(), golden);
}

TEST_F(StoreTest, NodeHistoryRules) {
    auto store = make_store();
    store->add_node_record(7, {"198.51.100.1", 1, "A"});
    now += 86400000;  // next day
    store->add_node_record(7, {"198.51.100.1", 1, "A"});
    auto list = store->get_node_records(7);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].selected_time, "03-08") << "the same server again only gets today's date";

    store->add_node_record(7, {"198.51.100.2", 2, "B"});
    // Only a repeat of the newest record is merged: A again, after B, goes to the front as a third
    // entry.
    store->add_node_record(7, {"198.51.100.1", 1, "A"});
    list = store->get_node_records(7);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].node_name, "A");
    EXPECT_EQ(list[1].node_name, "B");
    EXPECT_EQ(list[2].node_name, "A");

    // 25 distinct records with at most 20 kept, so the oldest five, n0 to n4, fall off the end.
    for (int i = 0; i < 25; ++i)
        store->add_node_record(8, {"203.0.113.1", i, "n" + std::to_string(i)});
    list = store->get_node_records(8);
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list.front().node_name, "n24");
    EXPECT_EQ(list.back().node_name, "n5");

    // Saved at once: a fresh store sees it.
    auto again = make_store();
    again->load();
    EXPECT_EQ(again->get_node_records(8).size(), 20u);
    EXPECT_EQ(again->get_node_records(7).size(), 3u);
}

TEST_F(StoreTest, GameListErasesOnlyTheSelectedAreasOfOtherGames) {
    auto store = make_store();
    store->set_area_game_selected(5, "Asia");
    store->set_area_game_selected(7, "Europe");
    store->set_area_game_start_path(501, "/g/five");
    store->add_node_record(501, {"198.51.100.1", 1, "A"});
    store->add_delete_game_record(5);
    // The new list drops the selected area only of games no longer in it (5); start paths, node
    // history and delete marks are left alone.
    store->set_acc_game_list(std::vector<model::GameInfo>{game(7), game(9)});
    EXPECT_EQ(store->get_area_game_selected(5), "");
    EXPECT_EQ(store->get_area_game_selected(7), "Europe");
    EXPECT_EQ(store->get_area_game_start_path(501), "/g/five");
    EXPECT_EQ(store->get_node_records(501).size(), 1u);
    EXPECT_TRUE(store->is_delete_game_record(5));
    EXPECT_EQ(store->get_acc_game(), (std::vector<std::int32_t>{7, 9}));
}

TEST_F(StoreTest, ChangesThatDoNotSaveReachTheFileWithTheNextSave) {
    auto store = make_store();
    // set_main_close_exit saves at once, so a file exists; the three changes after it stay in
    // memory until some saving operation runs.
    store->set_main_close_exit(0);
    store->set_acc_show_close_process_tip(1);
    store->set_area_game_selected(4, "Asia");
    store->add_delete_game_record(4);
    {
        auto next_run = make_store();
        next_run->load();
        EXPECT_EQ(next_run->get_acc_show_close_process_tip(), 0);
        EXPECT_EQ(next_run->get_area_game_selected(4), "");
        EXPECT_FALSE(next_run->is_delete_game_record(4));
    }
    store->set_save_passwd(false);  // any saving operation
    auto next_run = make_store();
    next_run->load();
    EXPECT_EQ(next_run->get_acc_show_close_process_tip(), 1);
    EXPECT_EQ(next_run->get_area_game_selected(4), "Asia");
    EXPECT_TRUE(next_run->is_delete_game_record(4));
}

TEST_F(StoreTest, AccountOperations) {
    auto store = make_store();
    store->set_account("+8612", "digest");
    // Storing an account turns save_passwd on; clear_account turns it off, empties both fields,
    // and the cleared state reaches the file.
    EXPECT_TRUE(store->get_save_passwd());
    store->clear_account();
    EXPECT_FALSE(store->get_save_passwd());
    EXPECT_EQ(store->get_account(), (std::pair<std::string, std::string>{"", ""}));
    auto again = make_store();
    again->load();
    EXPECT_EQ(again->get_account(), (std::pair<std::string, std::string>{"", ""}));
}

TEST_F(StoreTest, ReadingRules) {
    // A text key holding a number keeps its default; the other keys count.
    write_text(R"({"account":5,"accountpwd":"d","main_close_exit":1,"unknown":[1],)"
               R"("mutil_area_game_selected":[[12,"b"],[3,"a"],[12,"dup"]]})");
    auto store = make_store();
    store->load();
    EXPECT_EQ(store->get_account(), (std::pair<std::string, std::string>{"", "d"}));
    EXPECT_EQ(store->get_main_close_exit(), 1);
    EXPECT_EQ(store->get_area_game_selected(12), "b") << "the first entry of a key counts";
    store->save();
    // After saving, the duplicate entry is gone and entries appear in ascending game id order.
    EXPECT_NE(file_text().find(R"("mutil_area_game_selected":[[3,"a"],[12,"b"]])"),
              std::string::npos);
}

// The files set aside: "user_data.qb.bad-<time>[-n]", by name.
std::map<std::string, std::string> set_aside(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        // rfind at position 0 is a prefix test.
        if (name.rfind("user_data.qb.bad-", 0) == 0)
            out[name] = localtest::read_bytes(e.path().string());
    }
    return out;
}

TEST_F(StoreTest, UnreadableFilesAreKeptAsideAndDefaultsStand) {
    struct Case {
        const char* what;
        std::string content;  // deciphered text, or raw bytes when raw
        bool raw;
    };
    const Case cases[] = {
        {"wrong type", R"({"main_close_exit":"1","account":"kept?"})", false},
        {"not an object", "[1,2]", false},
        {"not json", "{\"acc_game\":[1,", false},
        {"bad pair", R"({"area_game_start_path":[[1]]})", false},
        {"flag not boolean", R"({"save_passwd":1})", false},
        {"garbage", std::string("\x13\x37 garbage \x00\x01", 13), true},
    };
    // Every damaged file is kept, each under a name of its own with the time:
    // a second one (here within the same second) never replaces the first.
    std::map<std::string, std::string> kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.raw)
            localtest::write_bytes(path(), c.content);
        else
            write_text(c.content);
        // The raw bytes before loading, to compare with the copy that is set aside.
        const std::string before = localtest::read_bytes(path());
        test_log::LogMark mark;
        auto store = make_store();
        store->load();
        EXPECT_EQ(store->get_main_close_exit(), -1);
        EXPECT_EQ(store->get_account().first, "");
        std::map<std::string, std::string> now_kept = set_aside(folder);
        // Each case adds exactly one set-aside file, and the earlier ones keep their contents.
        ASSERT_EQ(now_kept.size(), kept.size() + 1);
        for (const auto& [name, bytes] : kept)
            EXPECT_EQ(now_kept[name], bytes) << name << " was replaced";
        std::string added;
        // The added file is the one whose name was not seen before.
        for (const auto& [name, bytes] : now_kept)
            if (!kept.count(name))
                added = name;
        EXPECT_EQ(now_kept[added], before);
        // The damaged file is moved away, so nothing is left at the original path.
        EXPECT_FALSE(localtest::exists(path()));
        EXPECT_TRUE(mark.has("is not readable"));
        EXPECT_TRUE(mark.has("kept as " + folder + "/" + added)) << mark.since();
        // A saving setter writes a new file and leaves the set-aside ones untouched.
        store->set_main_close_exit(0);
        EXPECT_EQ(set_aside(folder), now_kept) << "the next save keeps them";
        auto again = make_store();
        again->load();
        EXPECT_EQ(again->get_main_close_exit(), 0);
        kept = now_kept;
        std::filesystem::remove(path());
    }
}

// A data folder that cannot be reached is said in the log, not taken
// silently as "no settings".
TEST_F(StoreTest, UnreachableDataFolderIsLogged) {
    // A regular file where a folder is expected makes the data path unreachable, and that is
    // logged.
    std::filesystem::create_directories(box.local_dir());
    localtest::write_bytes(box.local_dir() + "/file", "x");
    folder = box.local_dir() + "/file/data";
    test_log::LogMark mark;
    make_store()->load();
    EXPECT_TRUE(mark.has("user data file " + path() + " cannot be reached")) << mark.since();
    // A folder that simply does not exist counts as no settings yet and logs nothing.
    folder = box.local_dir() + "/missing";
    test_log::LogMark quiet;
    make_store()->load();
    EXPECT_FALSE(quiet.has("cannot be reached")) << "a missing file is no settings yet";
}

TEST_F(StoreTest, PortsAboveThe16BitRangeAreRejected) {
    // A server_port outside 0 to 65535, or one that is not a whole number, drops its record with a
    // log line; a record with no port is kept.
    write_text(R"({"main_close_exit":1,"game_area_node_record":[[9,{"vec_node_record":[)"
               R"({"node_name":"big","server_port":70000},)"
               R"({"node_name":"max","server_port":65535},)"
               R"({"node_name":"neg","server_port":-1},)"
               R"({"node_name":"frac","server_port":80.5},)"
               R"({"node_name":"none"}]}]]})");
    test_log::LogMark mark;
    auto store = make_store();
    store->load();
    EXPECT_EQ(store->get_main_close_exit(), 1) << "the rest of the file stands";
    const auto list = store->get_node_records(9);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].node_name, "max");
    EXPECT_EQ(list[0].server_port, 65535);
    EXPECT_EQ(list[1].node_name, "none");
    // big, neg and frac make three dropped records.
    EXPECT_EQ(mark.count("record dropped"), 3u);
}

TEST_F(StoreTest, WithoutTheKeyTheFileIsLeftAsItIs) {
    write_text(R"({"main_close_exit":1})");
    const std::string before = localtest::read_bytes(path());
    // Without the key, the file can be neither read nor written.
    unsetenv("VESTORILA_DATA_FILE_KEY");
    test_log::LogMark mark;
    auto store = make_store();
    store->load();
    store->set_main_close_exit(0);  // cannot be written either
    setenv("VESTORILA_DATA_FILE_KEY", localtest::kTestKey, 1);
    EXPECT_TRUE(mark.has("data file key is not set"));
    EXPECT_EQ(localtest::read_bytes(path()), before);
    // A file that cannot be read only because the key is missing is left in place, not set aside.
    EXPECT_FALSE(localtest::exists(path() + ".bad"));
}

TEST_F(StoreTest, ModeIs0600AlsoForAnOlderFile) {
    write_text("{}");
    // Wider permissions on an older file are narrowed to owner-only by the next save.
    ASSERT_EQ(chmod(path().c_str(), 0644), 0);
    auto store = make_store();
    store->load();
    store->set_main_close_exit(1);
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, FailedWriteLeavesMemoryAsItIs) {
    std::filesystem::create_directories(box.local_dir());
    // A plain file at the data folder path makes every save fail.
    localtest::write_bytes(folder, "a file where the folder should be");
    test_log::LogMark mark;
    auto store = make_store();
    store->set_main_close_exit(1);
    // The value stays set in memory even though the write failed.
    EXPECT_EQ(store->get_main_close_exit(), 1);
    EXPECT_TRUE(mark.has("save user data file"));
}

TEST_F(StoreTest, UnknownFolderReadsAndWritesNothing) {
    // An empty folder gives no file path: load and save touch nothing, and values live only in
    // memory.
    UserDataStore store([] { return std::string(); });
    store.load();
    store.set_main_close_exit(1);
    EXPECT_EQ(store.get_main_close_exit(), 1);
    EXPECT_EQ(store.file_path(), "");
}

TEST(MonthDayTest, LocalCalendarDate) {
    const std::uint64_t five_hours = 5 * 3600 * 1000ull;  // 17:00 UTC
    setenv("TZ", "CST-8", 1);                             // eight hours east of UTC
    tzset();
    // The month-day uses the local zone: five hours past kNow crosses local midnight eight hours
    // east of UTC, but not in UTC.
    EXPECT_EQ(core::format_month_day(kNow), "03-07");
    EXPECT_EQ(core::format_month_day(kNow + five_hours), "03-08") << "local, not UTC";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(core::format_month_day(kNow + five_hours), "03-07");
}

}  // namespace
