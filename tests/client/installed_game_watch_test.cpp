// The installed-game watchers over the machine's real sources (HOME and the
// XDG folders of a test tree): a change of each kind of source rescans and
// posts WM_INSTALLED_GAMES_CHANGED, files of other names do not, folders that
// appear later are taken in, and stopping ends the threads and closes their
// descriptors.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/client/client_support.h"
#include "vestorila/core/installed_game_mgr.h"
#include "vestorila/core/window_messages.h"

using clienttest::write_file;

namespace {

const std::string kMachine =
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const std::string kUser =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const std::string kSteam = "steamapps";
const std::string kShortcuts = "applications";
constexpr auto kWait = std::chrono::seconds(20);

// What the watchers posted and which batches they handled.
struct Recorder : core::MainWindowPoster {
    std::mutex mu;
    std::condition_variable cv;
    int posts = 0;
    std::map<std::string, int> batches;

    bool post(std::uint32_t message, std::int64_t param,
              std::unique_ptr<core::MessagePayload> payload) override {
        EXPECT_EQ(message, core::WM_INSTALLED_GAMES_CHANGED);
        EXPECT_EQ(param, 0);
        EXPECT_EQ(payload, nullptr);
        std::lock_guard<std::mutex> lock(mu);
        ++posts;
        cv.notify_all();
        return true;
    }
    void batch(const std::string& watcher, bool) {
        std::lock_guard<std::mutex> lock(mu);
        ++batches[watcher];
        cv.notify_all();
    }
    int post_count() {
        std::lock_guard<std::mutex> lock(mu);
        return posts;
    }
    std::map<std::string, int> batch_counts() {
        std::lock_guard<std::mutex> lock(mu);
        return batches;
    }
    bool wait_posts_above(int n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, kWait, [&] { return posts > n; });
    }
    // Until each watcher named has handled a batch after `before`.
    bool wait_batches(const std::map<std::string, int>& before,
                      const std::vector<std::string>& watchers) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, kWait, [&] {
            for (const std::string& w : watchers) {
                const auto was = before.find(w);
                if (batches[w] <= (was == before.end() ? 0 : was->second))
                    return false;
            }
            return true;
        });
    }
};

// Writes a file outside the watched folders and renames it into place, as
// Wine and Steam save theirs: the folder sees one event.
void replace_file(const std::string& box, const std::string& path, const std::string& text) {
    write_file(box + "staging", text);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::rename(box + "staging", path);
}

std::string uninstall_reg(const std::string& key, const std::string& display_name) {
    return "WINE REGISTRY Version 2\n#arch=win64\n"
           "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\" +
           key + "]\n\"DisplayName\"=\"" + display_name + "\"\n";
}

std::string manifest(int appid, const std::string& name) {
    return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::to_string(appid) + "\"\n\t\"name\"\t\t\"" +
           name + "\"\n}\n";
}

std::size_t entries_of(const char* folder) {
    std::size_t n = 0;
    if (DIR* d = opendir(folder)) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

model::AreaGameInfo area(const std::string& name, std::int32_t stream_id,
                         const std::string& shortcut = "") {
    model::AreaGameInfo a;
    a.name = name;
    a.win_install_info.stream_id = stream_id;
    a.win_install_info.start_shortcuts_name = shortcut;
    return a;
}

class WatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = box.root();
        home = root + "home/";
        setenv("XDG_DATA_DIRS", (root + "share").c_str(), 1);
        setenv("VESTORILA_WINE_PREFIXES", (root + "later/pfx").c_str(), 1);
        write_file(home + ".wine/system.reg", uninstall_reg("Other", "Other"));
        std::filesystem::create_directories(root + "data/Steam/steamapps");
        std::filesystem::create_directories(home + ".steam");
        std::filesystem::create_directory_symlink(root + "data/Steam", home + ".steam/steam");
        write_file(root + "share/applications/beta.desktop", "[Desktop Entry]\nExec=beta\n");
        for (const auto& a : {area("Alpha", 0, "alpha"), area("Beta", 0), area("Counter", 730),
                              area("Delta", 440), area("Proton", 0)}) {
            model::GameInfo g;
            g.game_id = static_cast<int>(config.mobile_game_info.size() + 1);
            g.area_game_info = {a};
            config.mobile_game_info.push_back(g);
        }
        mgr = std::make_unique<core::InstalledGameMgr>(
            [this]() -> const model::GameConfig& { return config; }, core::default_game_sources);
        mgr->watch_observer = [this](const std::string& w, bool changed) { rec.batch(w, changed); };
    }
    void TearDown() override {
        mgr.reset();
        unsetenv("XDG_DATA_DIRS");
        unsetenv("VESTORILA_WINE_PREFIXES");
    }

    // name -> start text of the installed areas.
    std::map<std::string, std::string> installed() {
        std::map<std::string, std::string> out;
        for (const auto& [a, start] : mgr->installed_areas())
            out[a->name] = start;
        return out;
    }

    clienttest::HomeBox box;
    std::string root, home;
    model::GameConfig config;
    Recorder rec;
    std::unique_ptr<core::InstalledGameMgr> mgr;
};

TEST_F(WatchTest, EachKindOfSourcePostsAfterAChangeAndOtherFilesDoNot) {
    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> quiet;  // watchers that see it and must not post; empty: a post
        std::function<void()> check;
    };
    const std::string steamapps = root + "data/Steam/steamapps/";
    const std::vector<Step> steps = {
        {"a file of another name in a prefix",
         [&] { replace_file(root, home + ".wine/userdef.reg", "x"); },
         {kMachine, kUser},
         nullptr},
        {"Wine saves system.reg through a temporary file",
         [&] {
             write_file(home + ".wine/system.reg.tmp", uninstall_reg("Alpha", "Alpha"));
             std::filesystem::rename(home + ".wine/system.reg.tmp", home + ".wine/system.reg");
         },
         {},
         [&] { EXPECT_EQ(installed().count("Alpha"), 1u); }},
        {"a file of another name in steamapps",
         [&] { replace_file(root, steamapps + "downloading.txt", "x"); },
         {kSteam},
         nullptr},
        {"Steam writes an app manifest",
         [&] { replace_file(root, steamapps + "appmanifest_730.acf", manifest(730, "Counter")); },
         {},
         [&] { EXPECT_EQ(installed().at("Counter"), "steam://rungameid/730"); }},
        {"the library list names a library that does not exist yet",
         [&] {
             replace_file(root, steamapps + "libraryfolders.vdf",
                          "\"libraryfolders\"\n{\n\"1\"\n{\n\"path\" \"" + root + "lib2\"\n}\n}\n");
         },
         {},
         nullptr},
        {"the library appears with a manifest",
         [&] { write_file(root + "lib2/steamapps/appmanifest_440.acf", manifest(440, "Delta")); },
         {},
         [&] { EXPECT_EQ(installed().count("Delta"), 1u); }},
        {"a new Proton prefix in compatdata (the folder did not exist)",
         [&] {
             write_file(steamapps + "compatdata/999/pfx/system.reg",
                        uninstall_reg("Proton", "Proton"));
         },
         {},
         [&] { EXPECT_EQ(installed().count("Proton"), 1u); }},
        {"the prefix named in the setting is made later, user.reg written in place",
         [&] { write_file(root + "later/pfx/user.reg", uninstall_reg("Beta", "Beta")); },
         {},
         [&] {
             EXPECT_EQ(installed().at("Beta"), root + "share/applications/beta.desktop")
                 << "by the DisplayName's shortcut";
         }},
        {"the desktop folder is made (empty)",
         [&] { std::filesystem::create_directories(home + "Desktop"); },
         {kShortcuts},
         nullptr},
        {"a shortcut put on the new desktop",
         [&] { replace_file(root, home + "Desktop/alpha.desktop", "[Desktop Entry]\nExec=a\n"); },
         {},
         [&] { EXPECT_EQ(installed().at("Alpha"), home + "Desktop/alpha.desktop"); }},
        {"a file of another name in the applications folder",
         [&] { replace_file(root, root + "share/applications/readme.txt", "x"); },
         {kShortcuts},
         nullptr},
        {"a shortcut removed from the applications folder",
         [&] { std::filesystem::remove(root + "share/applications/beta.desktop"); },
         {},
         [&] { EXPECT_EQ(installed().at("Beta"), ""); }},
    };

    mgr->start_uninstall_reg_watch(&rec);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const int posts = rec.post_count();
        const auto batches = rec.batch_counts();
        step.act();
        if (step.quiet.empty()) {
            ASSERT_TRUE(rec.wait_posts_above(posts));
        } else {
            ASSERT_TRUE(rec.wait_batches(batches, step.quiet));
            EXPECT_EQ(rec.post_count(), posts);
        }
        if (step.check)
            step.check();
    }
}

TEST_F(WatchTest, StopEndsTheThreadsAndClosesTheirDescriptors) {
    mgr->update_installed_game();  // what a rescan sets up once (the log) is there before
    // A sanitizer may start a helper thread of its own with the first thread.
    std::thread([] {}).join();
    const std::size_t fds = entries_of("/proc/self/fd");
    const std::size_t tasks = entries_of("/proc/self/task");

    mgr->start_uninstall_reg_watch(&rec);
    EXPECT_EQ(entries_of("/proc/self/task"), tasks + 4);
    EXPECT_EQ(entries_of("/proc/self/fd"), fds + 5) << "four inotify instances and the stop event";
    mgr->start_uninstall_reg_watch(&rec);
    EXPECT_EQ(entries_of("/proc/self/task"), tasks + 4) << "a second start adds nothing";

    mgr->stop_uninstall_reg_watch();
    EXPECT_EQ(entries_of("/proc/self/task"), tasks);
    EXPECT_EQ(entries_of("/proc/self/fd"), fds);
    mgr->stop_uninstall_reg_watch();

    // Started again, they work again; the manager's end stops them too.
    mgr->start_uninstall_reg_watch(&rec);
    const int posts = rec.post_count();
    replace_file(root, home + ".wine/user.reg", uninstall_reg("Beta", "Beta"));
    ASSERT_TRUE(rec.wait_posts_above(posts));
    mgr.reset();
    EXPECT_EQ(entries_of("/proc/self/task"), tasks);
    EXPECT_EQ(entries_of("/proc/self/fd"), fds);
}

}  // namespace
