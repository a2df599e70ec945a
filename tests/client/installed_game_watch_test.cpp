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
#include <optional>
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
    std::map<std::string, int> changes;  // batches that rescanned and posted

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
    void batch(const std::string& watcher, bool changed) {
        std::lock_guard<std::mutex> lock(mu);
        ++batches[watcher];
        changes[watcher] += changed ? 1 : 0;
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
    std::map<std::string, int> change_counts() {
        std::lock_guard<std::mutex> lock(mu);
        return changes;
    }
    bool wait_posts_above(int n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, kWait, [&] { return posts > n; });
    }
    // Until `holds`, checked now and after each post. A file written in
    // place may be scanned half written: the rescan its last write brings
    // is a post of its own.
    bool wait_until(const std::function<bool()>& holds) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            const int seen = post_count();
            if (holds())
                return true;
            std::unique_lock<std::mutex> lock(mu);
            if (!cv.wait_until(lock, deadline, [&] { return posts > seen; }))
                return false;
        }
    }
    // Until each watcher named has counted more than in `before`: handled a
    // batch (of `batches`) or posted after one (of `changes`).
    bool wait_grown(std::map<std::string, int> Recorder::*counts,
                    const std::map<std::string, int>& before,
                    const std::vector<std::string>& watchers) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, kWait, [&] {
            for (const std::string& w : watchers) {
                const auto was = before.find(w);
                if ((this->*counts)[w] <= (was == before.end() ? 0 : was->second))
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

// The threads of this process once `n` of them are left (or 10 s have
// passed). A join returns when the thread has let go of its stack, a moment
// before the kernel takes it out of /proc/self/task.
std::size_t tasks_once(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t now = entries_of("/proc/self/task");
    while (now != n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = entries_of("/proc/self/task");
    }
    return now;
}

// The threads of this process once the count has held for 100 ms.
std::size_t tasks_settled() {
    std::size_t n = entries_of("/proc/self/task");
    for (int same = 0; same < 20;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::size_t now = entries_of("/proc/self/task");
        same = now == n ? same + 1 : 0;
        n = now;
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
        std::vector<std::string> watchers;  // those that see it
        bool posts;                         // they rescan and post, or only look
        std::string game = {};              // after the rescan: installed, with this start text
        std::optional<std::string> start = {};
    };
    const std::string steamapps = root + "data/Steam/steamapps/";
    const std::vector<Step> steps = {
        {"a file of another name in a prefix",
         [&] { replace_file(root, home + ".wine/userdef.reg", "x"); },
         {kMachine, kUser},
         false},
        {"Wine saves system.reg through a temporary file",
         [&] {
             write_file(home + ".wine/system.reg.tmp", uninstall_reg("Alpha", "Alpha"));
             std::filesystem::rename(home + ".wine/system.reg.tmp", home + ".wine/system.reg");
         },
         {kMachine},
         true,
         "Alpha"},
        {"a file of another name in steamapps",
         [&] { replace_file(root, steamapps + "downloading.txt", "x"); },
         {kSteam},
         false},
        {"Steam writes an app manifest",
         [&] { replace_file(root, steamapps + "appmanifest_730.acf", manifest(730, "Counter")); },
         {kSteam},
         true,
         "Counter",
         "steam://rungameid/730"},
        {"the library list names a library that does not exist yet",
         [&] {
             replace_file(root, steamapps + "libraryfolders.vdf",
                          "\"libraryfolders\"\n{\n\"1\"\n{\n\"path\" \"" + root + "lib2\"\n}\n}\n");
         },
         {kSteam},
         true},
        {"the library appears with a manifest",
         [&] { write_file(root + "lib2/steamapps/appmanifest_440.acf", manifest(440, "Delta")); },
         {kSteam},
         true,
         "Delta"},
        {"a new Proton prefix in compatdata (the folder did not exist)",
         [&] {
             write_file(steamapps + "compatdata/999/pfx/system.reg",
                        uninstall_reg("Proton", "Proton"));
         },
         {kMachine},
         true,
         "Proton"},
        {"the prefix named in the setting is made later, user.reg written in place",
         [&] { write_file(root + "later/pfx/user.reg", uninstall_reg("Beta", "Beta")); },
         {kUser},
         true,
         "Beta",
         root + "share/applications/beta.desktop"},  // by the DisplayName's shortcut
        {"the desktop folder is made (empty)",
         [&] { std::filesystem::create_directories(home + "Desktop"); },
         {kShortcuts},
         false},
        {"a shortcut put on the new desktop",
         [&] { replace_file(root, home + "Desktop/alpha.desktop", "[Desktop Entry]\nExec=a\n"); },
         {kShortcuts},
         true,
         "Alpha",
         home + "Desktop/alpha.desktop"},
        {"a file of another name in the applications folder",
         [&] { replace_file(root, root + "share/applications/readme.txt", "x"); },
         {kShortcuts},
         false},
        {"a shortcut removed from the applications folder",
         [&] { std::filesystem::remove(root + "share/applications/beta.desktop"); },
         {kShortcuts},
         true,
         "Beta",
         ""},
    };

    mgr->start_uninstall_reg_watch(&rec);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // A late rescan of an earlier step may post meanwhile (a file
        // written in place can bring two): what counts is what the watchers
        // that see this step do.
        const auto batches = rec.batch_counts();
        const auto changes = rec.change_counts();
        step.act();
        if (!step.posts) {
            ASSERT_TRUE(rec.wait_grown(&Recorder::batches, batches, step.watchers));
            const auto after = rec.change_counts();
            for (const std::string& w : step.watchers)
                EXPECT_EQ(after.count(w) ? after.at(w) : 0, changes.count(w) ? changes.at(w) : 0)
                    << w << " posted";
            continue;
        }
        ASSERT_TRUE(rec.wait_grown(&Recorder::changes, changes, step.watchers));
        if (step.game.empty())
            continue;
        const auto shows = [&] {
            const auto now = installed();
            const auto it = now.find(step.game);
            return it != now.end() && (!step.start || it->second == *step.start);
        };
        EXPECT_TRUE(rec.wait_until(shows))
            << step.game << " installed with start " << step.start.value_or("(any)")
            << "; installed: " << testing::PrintToString(installed());
    }
}

TEST_F(WatchTest, StopEndsTheThreadsAndClosesTheirDescriptors) {
    mgr->update_installed_game();  // what a rescan sets up once (the log) is there before
    // A sanitizer may start a helper thread of its own with the first thread.
    std::thread([] {}).join();
    const std::size_t fds = entries_of("/proc/self/fd");
    const std::size_t tasks = tasks_settled();

    mgr->start_uninstall_reg_watch(&rec);
    EXPECT_EQ(tasks_once(tasks + 4), tasks + 4);
    EXPECT_EQ(entries_of("/proc/self/fd"), fds + 5) << "four inotify instances and the stop event";
    mgr->start_uninstall_reg_watch(&rec);
    EXPECT_EQ(tasks_once(tasks + 4), tasks + 4) << "a second start adds nothing";

    mgr->stop_uninstall_reg_watch();
    EXPECT_EQ(tasks_once(tasks), tasks);
    EXPECT_EQ(entries_of("/proc/self/fd"), fds);
    mgr->stop_uninstall_reg_watch();

    // Started again, they work again; the manager's end stops them too.
    mgr->start_uninstall_reg_watch(&rec);
    const int posts = rec.post_count();
    replace_file(root, home + ".wine/user.reg", uninstall_reg("Beta", "Beta"));
    ASSERT_TRUE(rec.wait_posts_above(posts));
    mgr.reset();
    EXPECT_EQ(tasks_once(tasks), tasks);
    EXPECT_EQ(entries_of("/proc/self/fd"), fds);
}

}  // namespace
